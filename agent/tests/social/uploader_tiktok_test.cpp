// The TikTok uploader against the fake platforms: the chunk plan that INIT
// announces and the chunks that follow it, the caption and privacy level,
// the status fetches, the progress of the post, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

using Step = FakePlatforms::Step;
namespace fs = std::filesystem;

// Gives null unless exactly one INIT was recorded. The callers index a non-const value, which the
// JSON library allows on null, so a wrong count shows up as failed expectations and not as a
// crash. A test that reuses its rig must clear the recorded requests between uploads.
nlohmann::json init_body(const UploaderRig& rig) {
  const auto inits = rig.fake.requests(Step::tiktok_init);
  if (inits.size() != 1) return nullptr;
  return nlohmann::json::parse(inits[0].body);
}

// The chunk count is the size divided by 5 MiB, rounded down but at least one, and the last chunk
// takes the remainder. 12 MiB therefore makes two chunks, of 5 and 7 MiB, and 5 MiB plus one byte
// still goes up as one. A file below 5 MiB announces its own size as the chunk size.
TEST(TiktokUpload, ChunkPlansFollowTikToksRule) {
  struct Case {
    std::uint64_t size;
    std::uint64_t chunk_size;
    std::vector<std::string> ranges;
    std::vector<std::string> progress;
  };
  // The upload part of the progress starts at 2 before INIT and then reports 5 + 80 * i / count
  // ahead of chunk i, counting chunks and not bytes. Three chunks give 5, 31.67 and 58.33; the two
  // uneven chunks of the 12 MiB file give 5 and 45.
  const std::vector<Case> cases = {
      {5 * kMiB, 5 * kMiB, {"bytes 0-5242879/5242880"}, {"uploading 2.00", "uploading 5.00"}},
      {5 * kMiB + 1, 5 * kMiB, {"bytes 0-5242880/5242881"}, {"uploading 2.00", "uploading 5.00"}},
      {15 * kMiB,
       5 * kMiB,
       {"bytes 0-5242879/15728640", "bytes 5242880-10485759/15728640", "bytes 10485760-15728639/15728640"},
       {"uploading 2.00", "uploading 5.00", "uploading 31.67", "uploading 58.33"}},
      {15 * kMiB + 1,
       5 * kMiB,
       {"bytes 0-5242879/15728641", "bytes 5242880-10485759/15728641", "bytes 10485760-15728640/15728641"},
       {"uploading 2.00", "uploading 5.00", "uploading 31.67", "uploading 58.33"}},
      {12 * kMiB,
       5 * kMiB,
       {"bytes 0-5242879/12582912", "bytes 5242880-12582911/12582912"},
       {"uploading 2.00", "uploading 5.00", "uploading 45.00"}},
      {1000, 1000, {"bytes 0-999/1000"}, {"uploading 2.00", "uploading 5.00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    UploaderRig rig("tiktok");
    const std::string path = rig.video("reel.mp4", c.size, c.size);
    auto run = rig.upload(&social::publish_tiktok_video, path);
    ASSERT_TRUE(run.result) << run.error();
    // The publish id serves as the post id. A finished TikTok upload has no address to show, so
    // success comes with an empty url.
    EXPECT_EQ(run.result->post_id, "v_pub_file~v2-1.7300000000000000001");
    EXPECT_EQ(run.result->url, "");

    auto body = init_body(rig);
    EXPECT_EQ(body["source_info"]["video_size"], c.size);
    EXPECT_EQ(body["source_info"]["chunk_size"], c.chunk_size);
    EXPECT_EQ(body["source_info"]["total_chunk_count"], c.ranges.size());

    const auto uploads = rig.fake.tiktok_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    std::vector<std::string> ranges;
    // The ranges are collected in the order the fake holds them, so the comparison below covers
    // the order of the chunks as well as their borders.
    for (const auto& chunk : uploads[0].chunks) ranges.push_back(chunk.content_range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(uploads[0].complete);
    EXPECT_EQ(uploads[0].sha256, file_sha256(path)) << "the bytes that arrived are the file";
    for (const auto& put : rig.fake.requests(Step::tiktok_chunk)) {
      EXPECT_EQ(put.header("content-type"), "video/mp4");
      EXPECT_EQ(put.header("authorization"), std::nullopt) << "the upload address carries its own grant";
    }

    // Two status fetches by default: still processing, then complete.
    auto expected = c.progress;
    // The first 88.00 is reported once the chunks are through; after that fetch n, counted from 0,
    // reports 88 + 10 * n / 120. The second fetch has n = 1 and gives 88.08.
    for (const char* tail : {"processing 88.00", "processing 88.00", "processing 88.08"}) expected.push_back(tail);
    EXPECT_EQ(UploaderRig::steps(run.events), expected);
    EXPECT_EQ(rig.post_column("status"), "processing") << "the final state is the publish task's";

    const std::string n = std::to_string(c.ranges.size());
    EXPECT_EQ(rig.log.count("[tiktok] uploading video " + path + " (" + std::to_string(c.size) + " bytes, " + n +
                            " chunks, chunk_size=" + std::to_string(c.chunk_size) + ")"),
              1u)
        << rig.log.dump();
    EXPECT_EQ(rig.log.count("[tiktok] INIT OK publish_id=v_pub_file~v2-1.7300000000000000001"), 1u);
    // These log lines number chunks from 1, while the error messages number them from 0. With a
    // single chunk this expectation and the next look for the same line, "chunk 1/1 OK", which
    // must still occur just once.
    EXPECT_EQ(rig.log.count("[tiktok] UPLOAD chunk 1/" + n + " OK"), 1u);
    EXPECT_EQ(rig.log.count("[tiktok] UPLOAD chunk " + n + "/" + n + " OK"), 1u);
    EXPECT_EQ(rig.log.count("[tiktok] STATUS poll 0 status=PROCESSING_UPLOAD"), 1u);
    EXPECT_EQ(rig.log.count("[tiktok] STATUS poll 1 status=PUBLISH_COMPLETE"), 1u);
    EXPECT_EQ(rig.log.count("[tiktok] publish complete publish_id=v_pub_file~v2-1.7300000000000000001"), 1u);
  }
}

TEST(TiktokUpload, InitAnnouncesThePostInItsOwnOrder) {
  UploaderRig rig("tiktok");
  model::PlatformContent content;
  content.description = "Big win";
  content.hashtags = {"fyp", "#gaming", ""};
  content.visibility = "friends";
  content.title = "not sent";
  content.text = "not sent either";
  auto run = rig.upload(&social::publish_tiktok_video, rig.video("reel.mp4", 12 * kMiB), content);
  ASSERT_TRUE(run.result) << run.error();
  const auto inits = rig.fake.requests(Step::tiktok_init);
  ASSERT_EQ(inits.size(), 1u);
  // The raw body is compared because parsing would lose what is tested here: nlohmann::json sorts
  // object keys by default. The title and text of the content must not appear; the caption is made
  // of the description and the hashtags alone.
  EXPECT_EQ(inits[0].body, R"({"post_info":{"title":"Big win #fyp #gaming #","privacy_level":"MUTUAL_FOLLOW_FRIENDS",)"
                           R"("disable_duet":false,"disable_stitch":false,"disable_comment":false},)"
                           R"("source_info":{"source":"FILE_UPLOAD","video_size":12582912,"chunk_size":5242880,)"
                           R"("total_chunk_count":2}})");
  EXPECT_EQ(inits[0].header("authorization"), "Bearer " + rig.token());
  EXPECT_EQ(inits[0].header("content-type"), "application/json; charset=UTF-8");
  const auto fetches = rig.fake.requests(Step::tiktok_status);
  ASSERT_EQ(fetches.size(), 2u);
  // Both status fetches carry the bearer token and name the post by the publish id from INIT,
  // unlike the chunk requests, which go out without an authorization header.
  for (const auto& f : fetches) {
    EXPECT_EQ(f.body, R"({"publish_id":"v_pub_file~v2-1.7300000000000000001"})");
    EXPECT_EQ(f.header("authorization"), "Bearer " + rig.token());
    EXPECT_EQ(f.header("content-type"), "application/json; charset=UTF-8");
  }
}

// Description and hashtags are joined by one space, and an absent or empty description leaves no
// space in front of the tags. Visibility is matched exactly: "public", "followers" and "friends"
// have their own level, and the other values tried here, including "Public", an empty text and
// none at all, end as SELF_ONLY.
TEST(TiktokUpload, CaptionAndPrivacyLevel) {
  const std::string e = "\xC3\xA9";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::optional<std::string> description;
    std::vector<std::string> hashtags;
    std::optional<std::string> visibility;
    std::string title;
    std::string privacy;
  };
  // The 2,200 character limit applies to the joined caption, not to the description. 2,195 letters
  // plus " #tag" make exactly 2,200 and fit. With 2,196 the sum is 2,201, so the first 2,197
  // characters stay, which are the letters and the space, and the dots follow.
  const std::vector<Case> cases = {
      {"Big win", {"fyp", "#gaming", ""}, "public", "Big win #fyp #gaming #", "PUBLIC_TO_EVERYONE"},
      {std::nullopt, {"fyp", "#gaming", ""}, "followers", "#fyp #gaming #", "FOLLOWER_OF_CREATOR"},
      {"", {"fyp"}, "friends", "#fyp", "MUTUAL_FOLLOW_FRIENDS"},
      {"Just this", {}, std::nullopt, "Just this", "SELF_ONLY"},
      {std::nullopt, {}, "private", "", "SELF_ONLY"},
      {"x", {}, "Public", "x", "SELF_ONLY"},
      {"x", {}, "", "x", "SELF_ONLY"},
      {times(e, 2201), {}, std::nullopt, times(e, 2197) + "...", "SELF_ONLY"},
      {times(e, 2200), {}, std::nullopt, times(e, 2200), "SELF_ONLY"},
      {times("a", 2195), {"tag"}, std::nullopt, times("a", 2195) + " #tag", "SELF_ONLY"},
      {times("a", 2196), {"tag"}, std::nullopt, times("a", 2196) + " ...", "SELF_ONLY"},
  };
  UploaderRig rig("tiktok");
  // A status list of one entry lets every case finish at its first fetch, which keeps the shared
  // rig quick.
  rig.fake.script([](FakePlatforms::Script& s) { s.tiktok_statuses = {"PUBLISH_COMPLETE"}; });
  const std::string path = rig.video("reel.mp4", 64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.substr(0, 40));
    // All cases share one rig, so the INIT of the case before has to be forgotten; with two on
    // record init_body would return null.
    rig.fake.server().clear_requests();
    model::PlatformContent content;
    content.description = c.description;
    content.hashtags = c.hashtags;
    content.visibility = c.visibility;
    auto run = rig.upload(&social::publish_tiktok_video, path, content);
    ASSERT_TRUE(run.result) << run.error();
    auto body = init_body(rig);
    EXPECT_EQ(body["post_info"]["title"], c.title);
    EXPECT_EQ(body["post_info"]["privacy_level"], c.privacy);
  }
}

TEST(TiktokUpload, StatusFetchesEndTheWait) {
  struct Case {
    std::string name;
    std::function<void(FakePlatforms&)> setup;
    std::string error;  // empty: published
    std::size_t fetches;
    std::string last_progress;
  };
  // An answer set for one fetch does not use up a scripted status. In the case without a status,
  // fetch 0 is overridden and the two default ones still follow, which makes three fetches and a
  // last progress of 88 + 10 * 2 / 120 = 88.17. A wait that never ends stops after 120 fetches,
  // the last of them with n = 119 and so 97.92.
  const std::vector<Case> cases = {
      {"complete at once",
       [](FakePlatforms& f) { f.script([](FakePlatforms::Script& s) { s.tiktok_statuses = {"PUBLISH_COMPLETE"}; }); },
       "", 1, "processing 88.00"},
      {"failed with a reason",
       [](FakePlatforms& f) {
         f.script([](FakePlatforms::Script& s) { s.tiktok_statuses = {"PROCESSING_UPLOAD", "FAILED"}; });
       },
       "TikTok publish failed: file_format_check_failed", 2, "processing 88.08"},
      {"failed without a reason",
       [](FakePlatforms& f) {
         // The reason is a number here, and a reason that is not a text is reported as "unknown".
         f.answer(Step::tiktok_status, FakeResponse::json(200, R"({"data":{"status":"FAILED","fail_reason":7}})"));
       },
       "TikTok publish failed: unknown", 1, "processing 88.00"},
      {"no status is unknown and the wait goes on",
       [](FakePlatforms& f) { f.answer_nth(Step::tiktok_status, 0, FakeResponse::json(200, R"({"data":{}})")); }, "", 3,
       "processing 88.17"},
      {"never done",
       [](FakePlatforms& f) { f.script([](FakePlatforms::Script& s) { s.tiktok_statuses = {"PROCESSING_UPLOAD"}; }); },
       "TikTok publish processing timed out", 120, "processing 97.92"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("tiktok");
    c.setup(rig.fake);
    auto run = rig.upload(&social::publish_tiktok_video, rig.video("reel.mp4", 1000));
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::tiktok_status), c.fetches);
    ASSERT_FALSE(run.events.empty());
    EXPECT_EQ(UploaderRig::steps({run.events.back()}), std::vector<std::string>{c.last_progress});
    // One "processing" report after the chunks, then one per fetch.
    std::size_t processing = 0;
    for (const auto& ev : run.events) processing += ev.status == "processing" ? 1 : 0;
    EXPECT_EQ(processing, c.fetches + 1);
    // Each fetch logs one line with " status=". The timeout warning does not contain that text, so
    // the count stays at 120 in the case that never finishes.
    EXPECT_EQ(rig.log.count(" status="), c.fetches);
    EXPECT_EQ(rig.log.count_at("warn", "[tiktok] STATUS poll timed out after 120 attempts"),
              c.fetches == 120 ? 1u : 0u);
  }
  // A status of null is treated like an absent one: it is logged as "unknown" and the wait goes on
  // to success. This runs outside the table because it checks the log line.
  UploaderRig rig("tiktok");
  rig.fake.answer_nth(Step::tiktok_status, 0, FakeResponse::json(200, R"({"data":{"status":null}})"));
  auto run = rig.upload(&social::publish_tiktok_video, rig.video("reel.mp4", 10));
  EXPECT_TRUE(run.result) << run.error();
  EXPECT_TRUE(rig.log.contains("[tiktok] STATUS poll 0 status=unknown"));
}

// An upload stops at the first step that fails, and the two counts show where. chunks_sent
// includes the refused chunk itself, and fetches stays 0 unless all chunks were accepted.
TEST(TiktokUpload, RefusalsEndTheUploadWithTheirMessage) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::function<void(FakePlatforms&)> setup;
    std::string error;  // the whole message, or its beginning when it ends in "..."
    std::size_t chunks_sent;
    std::size_t fetches;
  };
  // INIT only succeeds with an error code of "ok", so an answer with both a publish id and an
  // address is still refused when the code is absent. None of these three answers leads to a chunk
  // request, so nothing has to listen at their address.
  const std::string no_code = R"({"data":{"publish_id":"p","upload_url":"http://127.0.0.1:1/u"}})";
  const std::string no_id = R"({"data":{"upload_url":"http://127.0.0.1:1/u"},"error":{"code":"ok"}})";
  const std::string no_url = R"({"data":{"publish_id":"p","upload_url":5},"error":{"code":"ok"}})";
  // Files of 100 bytes go up in one chunk; the cases at 15 MiB need three, so that a first, a
  // middle and a last chunk can be refused. The INIT error code is checked before the publish id
  // and the address: an answer that holds only a bad code is reported as an INIT error.
  const std::vector<Case> cases = {
      {"INIT refused", 100,
       [](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::json(400, R"({"error":"bad"})")); },
       R"(TikTok INIT failed (400 Bad Request): {"error":"bad"})", 0, 0},
      {"INIT with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::tiktok_init, broken_answer()); },
       "TikTok INIT failed: ...", 0, 0},
      {"INIT not JSON", 100, [](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::html(200, "<html>")); },
       "INIT parse error: ...", 0, 0},
      {"INIT error with a message", 100,
       [](FakePlatforms& f) {
         f.answer(
             Step::tiktok_init,
             FakeResponse::json(200, R"({"error":{"code":"spam_risk_too_many_posts","message":"Too many posts"}})"));
       },
       "TikTok INIT error: Too many posts", 0, 0},
      {"INIT error without a message", 100,
       [](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::json(200, R"({"error":{"code":"bad"}})")); },
       R"(TikTok INIT error: {"error":{"code":"bad"}})", 0, 0},
      {"INIT without an error code", 100,
       [no_code](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::json(200, no_code)); },
       "TikTok INIT error: " + no_code, 0, 0},
      {"INIT without a publish id", 100,
       [no_id](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::json(200, no_id)); },
       "no publish_id in INIT response: " + no_id, 0, 0},
      {"INIT without an upload address", 100,
       [no_url](FakePlatforms& f) { f.answer(Step::tiktok_init, FakeResponse::json(200, no_url)); },
       "no upload_url in INIT response: " + no_url, 0, 0},
      {"first chunk refused", 15 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::tiktok_chunk, 0, FakeResponse::text(500, "nope")); },
       "TikTok UPLOAD chunk 0 failed (500 Internal Server Error): nope", 1, 0},
      {"second chunk refused", 15 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::tiktok_chunk, 1, FakeResponse::text(413, "big")); },
       "TikTok UPLOAD chunk 1 failed (413 Payload Too Large): big", 2, 0},
      {"last chunk refused", 15 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::tiktok_chunk, 2, FakeResponse::text(500, "nope")); },
       "TikTok UPLOAD chunk 2 failed (500 Internal Server Error): nope", 3, 0},
      {"a chunk with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::tiktok_chunk, broken_answer()); },
       "TikTok UPLOAD chunk 0 failed: ...", 1, 0},
      {"status refused", 100, [](FakePlatforms& f) { f.answer(Step::tiktok_status, FakeResponse::text(500, "down")); },
       "TikTok STATUS failed (500 Internal Server Error): down", 1, 1},
      {"status not JSON", 100,
       [](FakePlatforms& f) { f.answer(Step::tiktok_status, FakeResponse::text(200, "maybe")); },
       "STATUS parse error: ...", 1, 1},
      {"status with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::tiktok_status, broken_answer()); },
       "TikTok STATUS poll failed: ...", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("tiktok");
    c.setup(rig.fake);
    auto run = rig.upload(&social::publish_tiktok_video, rig.video("reel.mp4", c.size));
    ASSERT_FALSE(run.result);
    // The dots mark errors that end in the wording of the JSON parser or the HTTP client, which
    // these tests do not pin down. Only the part before the dots is compared.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(run.error().starts_with(c.error.substr(0, c.error.size() - 3))) << run.error();
    else
      EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::tiktok_chunk), c.chunks_sent);
    EXPECT_EQ(rig.fake.count(Step::tiktok_status), c.fetches);
    // Every chunk before a refused one was logged as accepted.
    const bool refused_chunk = c.fetches == 0 && c.chunks_sent > 0;
    // Chunks sent without any status fetch mean that the last one was refused and has no line of
    // its own. With the second chunk refused, two were sent and one is logged; with the status
    // refused, one was sent and one is logged.
    EXPECT_EQ(rig.log.count("[tiktok] UPLOAD chunk "), refused_chunk ? c.chunks_sent - 1 : c.chunks_sent);
  }
}

// The parser's own message stands between the prefix and the body, so both ends are checked
// separately. The single event shows that 2.00 is reported before INIT is answered, and 5.00 only
// after its answer has been accepted.
TEST(TiktokUpload, ANonJsonInitNamesTheBody) {
  UploaderRig rig("tiktok");
  rig.fake.answer(Step::tiktok_init, FakeResponse::html(200, "<html>busy</html>"));
  auto run = rig.upload(&social::publish_tiktok_video, rig.video("reel.mp4", 100));
  EXPECT_TRUE(run.error().starts_with("INIT parse error: ")) << run.error();
  EXPECT_TRUE(run.error().ends_with(" body=<html>busy</html>")) << run.error();
  EXPECT_EQ(UploaderRig::steps(run.events), std::vector<std::string>{"uploading 2.00"});
}

// An empty file opens and reads without a system error, so it has a cause of its own in the
// message. The request count at the end covers both uploads, since nothing is cleared between
// them.
TEST(TiktokUpload, FileProblemsAreRefusedBeforeAnyRequest) {
  UploaderRig rig("tiktok");
  const std::string missing = (rig.dir / "gone.mp4").string();
  const std::string empty = rig.video("empty.mp4", 0);
  EXPECT_EQ(rig.upload(&social::publish_tiktok_video, missing).error(),
            "failed to read video file " + missing + ": No such file or directory");
  auto run = rig.upload(&social::publish_tiktok_video, empty);
  EXPECT_EQ(run.error(), "failed to read video file " + empty + ": the file is empty");
  EXPECT_TRUE(run.events.empty());
  EXPECT_EQ(rig.fake.requests().size(), 0u);
}

// The plan is made from the size found before INIT, so a file cut afterwards runs out while a
// chunk is being read. The offset in the error is where that chunk begins, not where the data
// ends: 1 MiB is still there in the first case, yet it says offset 0.
TEST(TiktokUpload, AFileThatShrinksFailsAsAReadError) {
  struct Case {
    Step when;
    std::size_t nth;
    std::string cause;
    std::size_t chunks_sent;
  };
  // Cutting the file at INIT stops the upload before any chunk request. Cutting it when chunk 0
  // arrives lets that one through, and chunk 1 then fails at its start, 5242880.
  const std::vector<Case> cases = {
      {Step::tiktok_init, 0, "early eof at offset 0", 0},
      {Step::tiktok_chunk, 0, "early eof at offset 5242880", 1},
  };
  for (const auto& c : cases) {
    UploaderRig rig("tiktok");
    const std::string path = rig.video("reel.mp4", 15 * kMiB);
    // The cut has to be made before the fake answers, or the uploader could already be reading the
    // next chunk from the full file. The references captured here stay valid because the upload
    // ends within the same turn of the loop.
    rig.fake.observe([&](Step step, std::size_t n, const FakeRequest&) {
      if (step == c.when && n == c.nth) fs::resize_file(path, kMiB);
    });
    auto run = rig.upload(&social::publish_tiktok_video, path);
    EXPECT_EQ(run.error(), "failed to read video file " + path + ": " + c.cause);
    EXPECT_EQ(rig.fake.count(Step::tiktok_chunk), c.chunks_sent);
  }
}

}  // namespace
}  // namespace vantorel::test
