// The X uploader against the fake platforms: INIT, the APPENDed segments,
// FINALIZE and the STATUS polls, the post and its text, the progress of the
// post, and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

using Step = FakePlatforms::Step;
using XState = FakePlatforms::XState;
namespace fs = std::filesystem;

// The id the fake gives out at INIT. It is kept as text because the tests look for it inside
// paths, query items and JSON bodies.
const std::string kFakeXMediaId = "1880000000000000001";

// Runs the whole upload for 2.5 MiB, exactly 1 MiB and an empty file. It checks the same run from
// four sides: what the fake received, the progress events, the row in the database and the log. A
// change to any message or percentage has to be made here too.
TEST(XUpload, SegmentsOfOneMebibyteCarryTheWholeFile) {
  struct Case {
    std::uint64_t size;
    std::vector<std::uint64_t> segments;
    std::vector<std::string> progress;  // up to "finalizing"
  };
  // Progress is 2 at the start, then one report per segment at 5 + 80 * i / n with i counted from
  // 0, then 88 for FINALIZE. With three segments that gives 5.00, 31.67 and 58.33. An empty file
  // has no segment, so its reports go straight from 2 to 88.
  const std::vector<Case> cases = {
      {2621440,
       {1048576, 1048576, 524288},
       {"uploading 2.00", "uploading 5.00", "uploading 31.67", "uploading 58.33", "finalizing 88.00"}},
      {1048576, {1048576}, {"uploading 2.00", "uploading 5.00", "finalizing 88.00"}},
      {0, {}, {"uploading 2.00", "finalizing 88.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    UploaderRig rig("twitter");
    const std::string path = rig.video("reel.mp4", c.size, c.size + 3);
    auto run = rig.upload(&social::publish_twitter_video, path);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->post_id, "1880000000000000099");
    EXPECT_EQ(run.result->url, rig.fake.url() + "/i/web/status/1880000000000000099");

    const auto inits = rig.fake.requests(Step::x_init);
    ASSERT_EQ(inits.size(), 1u);
    // The body is compared as text, so the order of the keys counts, and total_bytes must be a
    // JSON number rather than a string.
    EXPECT_EQ(inits[0].body, R"({"media_type":"video/mp4","total_bytes":)" + std::to_string(c.size) +
                                 R"(,"media_category":"tweet_video"})");
    EXPECT_EQ(inits[0].header("content-type"), "application/json");

    const auto media = rig.fake.x_media();
    ASSERT_EQ(media.size(), 1u);
    std::vector<std::uint64_t> sizes;
    // Segment indexes start at 0 and travel as form text, hence the comparison with to_string(i).
    for (std::size_t i = 0; i < media[0].segments.size(); ++i) {
      const auto& seg = media[0].segments[i];
      sizes.push_back(seg.size);
      EXPECT_EQ(seg.segment_index, std::to_string(i));
      EXPECT_EQ(seg.filename, "chunk");
      EXPECT_EQ(seg.content_type, "application/octet-stream");
    }
    // 2621440 bytes are two full segments of 1048576 and a rest of 524288. A file of exactly 1 MiB
    // must not be followed by an empty segment.
    EXPECT_EQ(sizes, c.segments);
    EXPECT_EQ(media[0].sha256, file_sha256(path)) << "the bytes that arrived are the file";
    EXPECT_TRUE(media[0].finalized);
    // The media id belongs in the path of each APPEND. For the empty file the loop has nothing to
    // check, and the comparison of sizes above already covers that case.
    for (const auto& append : rig.fake.requests(Step::x_append))
      EXPECT_EQ(append.path, "/2/media/upload/" + kFakeXMediaId + "/append");

    // The fake processes in two polls: 40 %, then done.
    auto expected = c.progress;
    // Processing fills the span from 88 to 95: 88 + 7 * 0.40 = 90.80, then 88 + 7 * 1.00 = 95.00.
    // The post itself is reported at the same 95.
    for (const char* tail : {"processing 90.80", "processing 95.00", "posting 95.00"}) expected.push_back(tail);
    EXPECT_EQ(UploaderRig::steps(run.events), expected);
    // The row still says "posting" after a successful run. The uploader hands back the id and the
    // address in its result and sends no "published" report, unlike the YouTube uploader.
    EXPECT_EQ(rig.post_column("status"), "posting");

    const auto tweets = rig.fake.requests(Step::x_tweet);
    ASSERT_EQ(tweets.size(), 1u);
    // The rig's default content gives no text, and the "text" key is still sent, as an empty
    // string.
    EXPECT_EQ(tweets[0].body, R"({"text":"","media":{"media_ids":[")" + kFakeXMediaId + R"("]}})");
    EXPECT_EQ(tweets[0].header("content-type"), "application/json");
    for (const auto& r : rig.fake.requests()) EXPECT_EQ(r.header("authorization"), "Bearer " + rig.token()) << r.path;

    // The log counts segments from 1, so the last line reads "3/3" for three of them. The error
    // messages count from 0: a refused second segment is called "chunk 1".
    const std::string n = std::to_string(c.segments.size());
    EXPECT_EQ(rig.log.count("[twitter] uploading video " + path + " (" + std::to_string(c.size) + " bytes)"), 1u);
    EXPECT_EQ(rig.log.count("[twitter] INIT OK media_id=" + kFakeXMediaId), 1u);
    EXPECT_EQ(rig.log.count("[twitter] APPEND chunk "), c.segments.size());
    // Without segments there is no closing "n/n" line to look for.
    if (!c.segments.empty()) {
      EXPECT_EQ(rig.log.count("[twitter] APPEND chunk " + n + "/" + n + " OK"), 1u);
    }
    // The log shows the processing info from the FINALIZE answer as compact JSON, before the first
    // poll.
    EXPECT_EQ(rig.log.count(R"([twitter] media processing: {"check_after_secs":1,"state":"pending"})"), 1u)
        << rig.log.dump();
    // Polls are numbered from 0, and the percentage is written without decimals.
    EXPECT_EQ(rig.log.count("[twitter] STATUS poll 0 state=in_progress progress=40%"), 1u);
    EXPECT_EQ(rig.log.count("[twitter] STATUS poll 1 state=succeeded progress=100%"), 1u);
    EXPECT_EQ(rig.log.count("[twitter] media upload complete media_id=" + kFakeXMediaId), 1u);
    EXPECT_EQ(rig.log.count("[twitter] tweet created id=1880000000000000099"), 1u);
  }
}

// Scripts the states that the fake goes through after FINALIZE and checks how many polls follow,
// what is reported for each and whether the post is made. A poll's progress is 88 + 7 * percent /
// 100, and a missing percent counts as 0.
TEST(XUpload, StatusPollsUntilProcessingEnds) {
  struct Case {
    std::string name;
    std::vector<XState> states;
    std::string error;  // empty: posted
    std::size_t polls;
    // Left empty in the timeout row, where only the number of reports is checked.
    std::vector<std::string> processing;  // the "processing" reports
  };
  // The state does not influence the progress: "succeeded" at 25 percent gives 89.75, although the
  // poll before it gave 91.50, so the value may go down. A failed poll is still reported before
  // the upload ends, as 90.10 for 30 percent shows. The last row relies on its single state being
  // answered again at each poll.
  const std::vector<Case> cases = {
      {"nothing to process", {}, "", 0, {}},
      {"done at the first poll", {{"succeeded", 100.0, std::nullopt}}, "", 1, {"processing 95.00"}},
      {"no percent, then half",
       {{"pending", std::nullopt, std::nullopt},
        {"in_progress", 50.0, std::nullopt},
        {"succeeded", 25.0, std::nullopt}},
       "",
       3,
       {"processing 88.00", "processing 91.50", "processing 89.75"}},
      {"failed with a message",
       {{"failed", 30.0, "InvalidMedia: bad codec"}},
       "Twitter media processing failed: InvalidMedia: bad codec",
       1,
       {"processing 90.10"}},
      {"failed without a message",
       {{"failed", std::nullopt, std::nullopt}},
       "Twitter media processing failed: unknown error",
       1,
       {"processing 88.00"}},
      {"never done", {{"in_progress", 10.0, std::nullopt}}, "Twitter media processing timed out", 60, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("twitter");
    // With an empty list the FINALIZE answer brings nothing to wait for, and the post follows
    // without a poll.
    rig.fake.script([&](FakePlatforms::Script& s) { s.x_processing = c.states; });
    auto run = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", 10));
    // The error is an empty string after a success, so this one comparison covers both outcomes.
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::x_status), c.polls);
    std::vector<std::string> processing;
    for (const auto& s : UploaderRig::steps(run.events))
      if (s.starts_with("processing")) processing.push_back(s);
    // Only the timeout row has 60 polls, which is the limit, so the number serves to pick that row
    // out.
    if (c.polls == 60) {
      EXPECT_EQ(processing.size(), 60u);
      EXPECT_EQ(rig.log.count_at("warn", "[twitter] STATUS poll timed out after 60 attempts"), 1u);
      // Poll 59 is the sixtieth, since the numbering starts at 0.
      EXPECT_EQ(rig.log.count("[twitter] STATUS poll 59 state=in_progress progress=10%"), 1u);
    } else {
      EXPECT_EQ(processing, c.processing);
      EXPECT_EQ(rig.log.count("timed out"), 0u);
    }
    // The post may go out only after processing has ended well. A failure or a timeout must leave
    // no post behind.
    EXPECT_EQ(rig.fake.count(Step::x_tweet), c.error.empty() ? 1u : 0u);
    // This line comes from the FINALIZE answer and not from the polls, so it appears once however
    // many polls follow.
    EXPECT_EQ(rig.log.count("[twitter] media processing: "), c.states.empty() ? 0u : 1u);
  }
}

// The processing info may stand under "data" or at the top level, and "data" is looked at first.
// The presence of the key decides whether polling starts, whatever its value is.
TEST(XUpload, ProcessingInfoIsFoundAtEitherPlace) {
  struct Case {
    std::string name;
    std::string finalize;
    std::vector<std::string> statuses;  // answers of the polls, in order
    std::size_t polls;
    std::string first_poll_log;
  };
  // In the second row a null still starts the polling, and a missing percent is logged as 0. In
  // the third, the first poll has a numeric state and a percent in quotes under "data", read as
  // "unknown" and 0. Had the top level been used instead, its "failed" would have ended the
  // upload. So polling goes on, and the second answer completes it.
  const std::vector<Case> cases = {
      {"top level",
       R"({"processing_info":{"state":"pending"}})",
       {R"({"processing_info":{"state":"succeeded","progress_percent":100}})"},
       1,
       "[twitter] STATUS poll 0 state=succeeded progress=100%"},
      {"null counts as given",
       R"({"data":{"processing_info":null}})",
       {R"({"data":{"processing_info":{"state":"succeeded"}}})"},
       1,
       "[twitter] STATUS poll 0 state=succeeded progress=0%"},
      // A value of the wrong kind at the first place is not looked up at the second.
      {"wrong kinds",
       R"({"data":{"processing_info":{}}})",
       {R"({"data":{"processing_info":{"state":5,"progress_percent":"9"}},)"
        R"("processing_info":{"state":"failed","progress_percent":9}})",
        R"({"data":{"processing_info":{"state":"succeeded","progress_percent":100.0}}})"},
       2,
       "[twitter] STATUS poll 0 state=unknown progress=0%"},
      {"no processing info", R"({"data":{"id":"1880000000000000001","size":10}})", {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("twitter");
    rig.fake.answer(Step::x_finalize, FakeResponse::json(200, c.finalize));
    // Answers are bound to polls by their position, counted from 0, so each row must list one
    // answer for each poll it expects.
    for (std::size_t i = 0; i < c.statuses.size(); ++i)
      rig.fake.answer_nth(Step::x_status, i, FakeResponse::json(200, c.statuses[i]));
    // The fake lets the post carry the media only once processing has ended.
    rig.fake.answer(Step::x_tweet, FakeResponse::json(201, R"({"data":{"id":"55"}})"));
    auto run = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", 10));
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->post_id, "55");
    EXPECT_EQ(rig.fake.count(Step::x_status), c.polls);
    if (!c.first_poll_log.empty()) {
      EXPECT_EQ(rig.log.count(c.first_poll_log), 1u) << rig.log.dump();
    }
    if (c.polls > 0) {
      const auto polls = rig.fake.requests(Step::x_status);
      // The whole list is compared, so an extra query item or another order fails the test too.
      EXPECT_EQ(polls[0].query_items(),
                (std::vector<std::pair<std::string, std::string>>{{"command", "STATUS"}, {"media_id", kFakeXMediaId}}));
    }
  }
}

// The id is taken from data.id if that is a string, otherwise from media_id_string if that is one.
// Numbers are passed over at both places: 123 gives way to "778", and a row with numbers only is
// refused.
TEST(XUpload, MediaIdFromTheDataElseTheTopLevelString) {
  struct Case {
    std::string init;
    std::string media_id;  // empty: refused
  };
  const std::vector<Case> cases = {
      {R"({"media_id_string":"777"})", "777"},
      {R"({"data":{"id":123},"media_id_string":"778"})", "778"},
      {R"({"data":{"id":"779"},"media_id_string":"780"})", "779"},
      {R"({"media_id":781,"media_id_string":781})", ""},
      {R"({"data":{}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.init);
    UploaderRig rig("twitter");
    // No processing, so the run needs no STATUS poll and only the id matters.
    rig.fake.script([](FakePlatforms::Script& s) { s.x_processing = {}; });
    rig.fake.answer(Step::x_init, FakeResponse::json(200, c.init));
    // 1500000 bytes make two segments, 1048576 and 451424, so the path can also be checked on a
    // segment after the first.
    auto run = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", 1500000));
    if (c.media_id.empty()) {
      // The message repeats the INIT body unchanged. The upload stops there, since without an id
      // there is no address to append to.
      EXPECT_EQ(run.error(), "no media id in INIT response: " + c.init);
      EXPECT_EQ(rig.fake.count(Step::x_append), 0u);
      continue;
    }
    ASSERT_TRUE(run.result) << run.error();
    const auto appends = rig.fake.requests(Step::x_append);
    ASSERT_EQ(appends.size(), 2u);
    // The chosen id has to reach all three places that use it: the APPEND path, the FINALIZE path
    // and the media list of the post.
    EXPECT_EQ(appends[1].path, "/2/media/upload/" + c.media_id + "/append");
    EXPECT_EQ(rig.fake.requests(Step::x_finalize).at(0).path, "/2/media/upload/" + c.media_id + "/finalize");
    EXPECT_EQ(rig.fake.tweets().at(0).media_ids, std::vector<std::string>{c.media_id});
  }
}

// The post is the text, or the description if there is no text, followed by the hashtags, each
// with one leading "#". The limit is 280 characters, counted as characters and not as bytes.
// Anything longer is cut to 277 and gets "...".
TEST(XUpload, PostTextFromTheContent) {
  // One letter in two bytes of UTF-8, which tells a count of characters from a count of bytes.
  const std::string e = "\xC3\xA9";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> description;
    std::vector<std::string> hashtags;
    std::string posted;
  };
  // An empty text counts as given and keeps the description out, and no space is put before the
  // first hashtag. 280 two-byte letters are 560 bytes and stay whole. 273 letters plus " #abcd"
  // make 279 and fit; with " #abcdef" they make 281, so 277 remain, ending in " #ab", and the dots
  // follow.
  const std::vector<Case> cases = {
      {"Nice", std::nullopt, {"gg", "#clip"}, "Nice #gg #clip"},
      {std::nullopt, std::nullopt, {"gg", "#clip"}, "#gg #clip"},
      {std::nullopt, std::nullopt, {}, ""},
      {"Text wins", "not this", {}, "Text wins"},
      {"", "not this either", {"a"}, "#a"},
      {std::nullopt, "From the description", {""}, "From the description #"},
      {times(e, 300), std::nullopt, {}, times(e, 277) + "..."},
      {times(e, 280), std::nullopt, {}, times(e, 280)},
      {times("w", 273), std::nullopt, {"abcd"}, times("w", 273) + " #abcd"},
      {times("w", 273), std::nullopt, {"abcdef"}, times("w", 273) + " #ab..."},
  };
  // One rig serves all the rows, so its posts pile up. Each row therefore compares the count with
  // the one before its own upload and reads the last post.
  UploaderRig rig("twitter");
  rig.fake.script([](FakePlatforms::Script& s) { s.x_processing = {}; });
  const std::string path = rig.video("reel.mp4", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted.substr(0, 40));
    model::PlatformContent content;
    // The title is set in each row so that it would show up in the comparison if it ever got into
    // the post.
    content.title = "never in the post";
    content.visibility = "public";
    content.text = c.text;
    content.description = c.description;
    content.hashtags = c.hashtags;
    auto before = rig.fake.tweets().size();
    auto run = rig.upload(&social::publish_twitter_video, path, content);
    ASSERT_TRUE(run.result) << run.error();
    const auto tweets = rig.fake.tweets();
    ASSERT_EQ(tweets.size(), before + 1);
    EXPECT_EQ(tweets.back().text, c.posted);
  }
}

// Breaks one step at a time and checks that the upload ends there with the right message. The
// number of segments sent and the finalized flag show how far it got.
TEST(XUpload, RefusalsEndTheUploadWithTheirMessage) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::function<void(FakePlatforms&)> setup;
    std::string error;  // the whole message, or its beginning when it ends in "..."
    // Counts the segments that reached the fake, including the refused one.
    std::size_t appends;
    bool finalized;
  };
  // Three kinds of failure have their own wording at each step before the post: a refusing status,
  // an answer that is not JSON and a broken answer. For the refused second APPEND the file has
  // three segments, so a count of 2 proves that the third was not sent. For the post, only a
  // refusing status is reported as a plain failure; an unusable answer leads to the "may have
  // published" text.
  const std::vector<Case> cases = {
      {"INIT refused", 100,
       [](FakePlatforms& f) { f.answer(Step::x_init, FakeResponse::json(403, R"({"title":"Forbidden"})")); },
       R"(Twitter INIT failed (403 Forbidden): {"title":"Forbidden"})", 0, false},
      {"INIT with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::x_init, broken_answer()); },
       "INIT request failed: ...", 0, false},
      {"INIT not JSON", 100, [](FakePlatforms& f) { f.answer(Step::x_init, FakeResponse::text(200, "ok")); },
       "INIT parse error: ...", 0, false},
      {"second APPEND refused", 2621440,
       [](FakePlatforms& f) { f.answer_nth(Step::x_append, 1, FakeResponse::json(400, R"({"errors":[]})")); },
       R"(Twitter APPEND failed chunk 1 (400 Bad Request): {"errors":[]})", 2, false},
      {"APPEND with a broken answer", 2621440,
       [](FakePlatforms& f) { f.answer_nth(Step::x_append, 0, broken_answer()); }, "APPEND request failed chunk 0: ...",
       1, false},
      {"FINALIZE refused", 100,
       [](FakePlatforms& f) { f.answer(Step::x_finalize, FakeResponse::text(400, "size mismatch")); },
       "Twitter FINALIZE failed (400 Bad Request): size mismatch", 1, false},
      {"FINALIZE not JSON", 100, [](FakePlatforms& f) { f.answer(Step::x_finalize, FakeResponse::text(200, "done")); },
       "FINALIZE parse error: ...", 1, false},
      {"FINALIZE with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::x_finalize, broken_answer()); },
       "FINALIZE request failed: ...", 1, false},
      {"STATUS refused", 100, [](FakePlatforms& f) { f.answer(Step::x_status, FakeResponse::text(503, "later")); },
       "Twitter STATUS failed (503 Service Unavailable): later", 1, true},
      {"STATUS not JSON", 100, [](FakePlatforms& f) { f.answer(Step::x_status, FakeResponse::text(200, "hm")); },
       "STATUS parse error: ...", 1, true},
      {"STATUS with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::x_status, broken_answer()); },
       "STATUS poll failed: ...", 1, true},
      {"post refused", 100,
       [](FakePlatforms& f) { f.answer(Step::x_tweet, FakeResponse::json(403, R"({"detail":"duplicate"})")); },
       R"(Twitter tweet creation failed (403 Forbidden): {"detail":"duplicate"})", 1, true},
      // X took these posts and the agent cannot tell their id.
      {"post not JSON", 100, [](FakePlatforms& f) { f.answer(Step::x_tweet, FakeResponse::text(201, "yay")); },
       "X may have published this post: the answer was lost", 1, true},
      {"post without an id", 100,
       [](FakePlatforms& f) { f.answer(Step::x_tweet, FakeResponse::json(201, R"({"data":{"id":99}})")); },
       "X may have published this post: the answer was lost", 1, true},
      {"post with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::x_tweet, broken_answer()); },
       "X may have published this post: the answer was lost", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("twitter");
    c.setup(rig.fake);
    auto run = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", c.size));
    ASSERT_FALSE(run.result);
    // The dots stand for details of the parser or the connection, which are not fixed here. They
    // are cut off and only the beginning is compared.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(run.error().starts_with(c.error.substr(0, c.error.size() - 3))) << run.error();
    else
      EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::x_append), c.appends);
    const auto media = rig.fake.x_media();
    // The media list is empty when the INIT answer was replaced, so it is checked before back() is
    // called. Replacing the FINALIZE answer also leaves the media unfinalized in the fake.
    EXPECT_EQ(!media.empty() && media.back().finalized, c.finalized);
    if (!c.finalized) {
      EXPECT_EQ(rig.fake.count(Step::x_status), 0u);
    }
  }
}

// Sends the same HTML page with status 200 at each of the four steps, to fix which errors quote
// the answer and which do not.
TEST(XUpload, ParseErrorsNameTheBody) {
  struct Case {
    Step step;
    std::string prefix;
    bool names_body;
  };
  const std::vector<Case> cases = {
      {Step::x_init, "INIT parse error: ", true},
      {Step::x_finalize, "FINALIZE parse error: ", true},
      {Step::x_status, "STATUS parse error: ", false},
      // X took the post: the text says so, and the body goes to the log only.
      {Step::x_tweet, "X may have published this post: the answer was lost", false},
  };
  for (const auto& c : cases) {
    UploaderRig rig("twitter");
    rig.fake.answer(c.step, FakeResponse::text(200, "<p>later</p>"));
    const std::string error = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", 5)).error();
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    // Both directions are checked: where names_body is false, an error that ends in the body fails
    // the test.
    EXPECT_EQ(error.ends_with(" body=<p>later</p>"), c.names_body) << error;
  }
}

TEST(XUpload, FileProblemsAreReadErrors) {
  UploaderRig rig("twitter");
  const std::string missing = (rig.dir / "gone.mp4").string();
  EXPECT_EQ(rig.upload(&social::publish_twitter_video, missing).error(),
            "failed to read video file " + missing + ": No such file or directory");
  // The file is looked at before the first request, so a missing one costs no call to X.
  EXPECT_EQ(rig.fake.requests().size(), 0u);

  // Cut to 1.5 MiB once X has announced the upload: the second chunk ends early.
  const std::string path = rig.video("reel.mp4", 2621440);
  // The size is announced as 2621440 and the file is cut afterwards. The first segment is still
  // complete, while the second runs from 1048576 and finds the end at 1572864. The error names
  // that end and not the start of the segment.
  rig.fake.observe([&](Step step, std::size_t, const FakeRequest&) {
    if (step == Step::x_init) fs::resize_file(path, 1572864);
  });
  auto run = rig.upload(&social::publish_twitter_video, path);
  EXPECT_EQ(run.error(), "failed to read video file " + path + ": early eof at offset 1572864");
  // The half-read segment is not sent, and FINALIZE must not follow an incomplete file.
  EXPECT_EQ(rig.fake.count(Step::x_append), 1u);
  EXPECT_EQ(rig.fake.count(Step::x_finalize), 0u);
}

// Takes the arrival time of each request at the fake and checks the gap in front of each STATUS
// poll, including the first one after FINALIZE.
TEST(XUpload, PausesBeforeEveryStatusPoll) {
  UploaderRig rig("twitter");
  // The pause is given in milliseconds and has to be in place before the upload starts.
  ScopedEnv pause("VANTOREL_SOCIAL_POLL_MS", "150");
  std::mutex m;
  std::vector<std::pair<Step, std::chrono::steady_clock::time_point>> seen;
  // The observer writes under the lock, and the test takes the same lock before it reads the list.
  rig.fake.observe([&](Step step, std::size_t, const FakeRequest&) {
    std::lock_guard lk(m);
    seen.emplace_back(step, std::chrono::steady_clock::now());
  });
  auto run = rig.upload(&social::publish_twitter_video, rig.video("reel.mp4", 1000));
  ASSERT_TRUE(run.result) << run.error();
  // The fake answers "still working" once, then "done": two polls, each after a pause.
  std::lock_guard lk(m);
  std::vector<std::chrono::steady_clock::time_point> times;
  // Starts at 1 because each entry is compared with the one before it; the first request is INIT
  // and so needs no check. The gap also contains the time spent answering the previous request, so
  // only a lower bound can be tested.
  for (std::size_t i = 1; i < seen.size(); ++i)
    if (seen[i].first == Step::x_status) {
      EXPECT_GE(seen[i].second - seen[i - 1].second, std::chrono::milliseconds(150)) << i;
      times.push_back(seen[i].second);
    }
  // Without this count the loop would also pass if no poll had been made.
  EXPECT_EQ(times.size(), 2u);
}

}  // namespace
}  // namespace vantorel::test
