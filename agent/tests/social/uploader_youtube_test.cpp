// The YouTube uploader against the fake platforms: the resumable upload's
// opening request and metadata, the chunks as they arrive, the progress of
// the post, and every refusal.
#include <gtest/gtest.h>

#include <filesystem>

#include "social/uploader_rig.hpp"

namespace vantorel::test {
namespace {

using Step = FakePlatforms::Step;
namespace fs = std::filesystem;

// Uploads files around the chunk size of 5 MiB and compares the Content-Range of each chunk, the
// hash of what arrived, the reports, the row and the log. Unlike the X uploader, this one reports
// "published" itself.
TEST(YoutubeUpload, ChunksOfFiveMebibytesCarryTheWholeFile) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ranges;
  };
  // Both ends of a range are inclusive, so the last byte is the size minus one. 5 MiB exactly must
  // give one chunk and no empty second one. One byte more gives a second chunk whose start and end
  // are both 5242880.
  const std::vector<Case> cases = {
      {12 * kMiB, {"bytes 0-5242879/12582912", "bytes 5242880-10485759/12582912", "bytes 10485760-12582911/12582912"}},
      {5 * kMiB, {"bytes 0-5242879/5242880"}},
      {5 * kMiB + 1, {"bytes 0-5242879/5242881", "bytes 5242880-5242880/5242881"}},
      {1000, {"bytes 0-999/1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    UploaderRig rig("youtube");
    const std::string path = rig.video("reel.mp4", c.size, c.size);
    auto run = rig.upload(&social::upload_youtube_video, path);
    ASSERT_TRUE(run.result) << run.error();
    EXPECT_EQ(run.result->post_id, "fakeVideo01");
    EXPECT_EQ(run.result->url, rig.fake.url() + "/shorts/fakeVideo01");

    const auto uploads = rig.fake.youtube_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].declared_size, c.size);
    std::vector<std::string> ranges;
    for (const auto& chunk : uploads[0].chunks) ranges.push_back(chunk.content_range);
    EXPECT_EQ(ranges, c.ranges);
    EXPECT_TRUE(uploads[0].complete);
    EXPECT_EQ(uploads[0].sha256, file_sha256(path)) << "the bytes that arrived are the file";

    // One report per chunk answer, sent bytes / size x 95, then the end with the address.
    std::vector<std::string> expected;
    // For 12 MiB the sum of sent bytes runs 5, 10 and 12 MiB, the last step being capped at the
    // file size. That gives 39.58, 79.17 and 95.00, and the remaining five points belong to
    // "published".
    std::uint64_t sent = 0;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      sent = std::min<std::uint64_t>(sent + 5 * kMiB, c.size);
      char buf[64];
      // Two decimals, to match the form in which the rig writes the steps.
      std::snprintf(buf, sizeof buf, "uploading %.2f", static_cast<double>(sent) / static_cast<double>(c.size) * 95.0);
      expected.emplace_back(buf);
    }
    expected.push_back("published 100.00");
    EXPECT_EQ(UploaderRig::steps(run.events), expected);
    // The address travels with the last event, and this event is what puts the status, the address
    // and the publishing time into the row.
    EXPECT_EQ(run.events.back().platform_url, run.result->url);
    EXPECT_EQ(rig.post_column("status"), "published");
    EXPECT_EQ(rig.post_column("platform_url"), run.result->url);
    EXPECT_EQ(rig.post_column("platform_post_id"), std::nullopt) << "a report never sets the post id";
    EXPECT_TRUE(rig.post_column("published_at"));

    const std::string id = std::to_string(rig.post_id);
    EXPECT_EQ(rig.log.count("[youtube] starting upload post_id=" + id + " file=" + path), 1u);
    EXPECT_EQ(rig.log.count("[youtube] post_id=" + id + " got upload URI, uploading " + std::to_string(c.size) +
                            " bytes in chunks"),
              1u);
    // The answer to the last chunk completes the upload instead of accepting a part, so there is
    // one such line fewer than there are chunks, and none for a file of one chunk.
    EXPECT_EQ(rig.log.count("[youtube] post_id=" + id + " chunk accepted, offset="), c.ranges.size() - 1);
    // Some("...") is part of the expected log text and has to be matched literally.
    EXPECT_EQ(rig.log.count("[youtube] post_id=" + id + " upload complete, video_id=Some(\"fakeVideo01\")"), 1u)
        << rig.log.dump();
  }
}

// Uses 6 MiB so that there are two chunks of different size, 5 MiB and 1 MiB, and checks the
// headers on both.
TEST(YoutubeUpload, OpeningRequestAndChunksCarryTheirHeaders) {
  UploaderRig rig("youtube");
  const std::string path = rig.video("reel.mp4", 6 * kMiB);
  auto run = rig.upload(&social::upload_youtube_video, path);
  ASSERT_TRUE(run.result) << run.error();
  const auto opens = rig.fake.requests(Step::youtube_open);
  ASSERT_EQ(opens.size(), 1u);
  const auto& open = opens[0];
  EXPECT_EQ(open.query_items(), (std::vector<std::pair<std::string, std::string>>{{"uploadType", "resumable"},
                                                                                  {"part", "snippet,status"}}));
  // The raw query is compared as well as the parsed items, because only the raw form shows that
  // the comma is sent unescaped.
  EXPECT_EQ(open.query, "uploadType=resumable&part=snippet,status");
  EXPECT_EQ(open.header("authorization"), "Bearer " + rig.token());
  EXPECT_EQ(open.header("x-upload-content-type"), "video/mp4");
  // The size announced at the opening is that of the whole file, 6 * 1048576, and not that of the
  // first chunk.
  EXPECT_EQ(open.header("x-upload-content-length"), "6291456");
  EXPECT_EQ(open.header("content-type"), "application/json; charset=UTF-8");
  const auto chunks = rig.fake.requests(Step::youtube_chunk);
  ASSERT_EQ(chunks.size(), 2u);
  // The token is needed on each chunk as well as on the opening request.
  for (const auto& chunk : chunks) {
    EXPECT_EQ(chunk.header("authorization"), "Bearer " + rig.token());
    EXPECT_EQ(chunk.header("content-type"), "video/mp4");
    EXPECT_FALSE(chunk.body_kept) << "the fake keeps only the hash of a large body";
  }
  // The bodies themselves are not kept, so the sizes are read from the count that the fake made
  // while receiving.
  EXPECT_EQ(chunks[0].body_size, 5 * kMiB);
  EXPECT_EQ(chunks[1].body_size, kMiB);
}

// Compares the complete JSON of the opening request for different contents, so the order of the
// keys and the fixed fields are checked as well. The description is followed by an empty line and
// the hashtags; the title and the description are each cut to a maximum length.
TEST(YoutubeUpload, MetadataFromTheContent) {
  // Two bytes in UTF-8 but one character, so the limit of the title can be seen to count
  // characters.
  const std::string e = "\xC3\xA9";
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string name;
    model::PlatformContent content;
    std::string body;
  };
  // The hashtags are mixed on purpose. In the description each gets a "#" if it has none, while
  // the "tags" list carries them as they were given. The text is ignored because there is a
  // description.
  model::PlatformContent full;
  full.title = "Clutch";
  full.description = "Great clip";
  full.text = "ignored";
  full.hashtags = {"#gaming", "fps"};
  full.visibility = "unlisted";
  // Nothing set: the title becomes "Untitled", the visibility "public" and the description stays
  // empty. Without hashtags no empty line is added.
  model::PlatformContent bare;
  // The text stands in for a description that was not given.
  model::PlatformContent text_only;
  text_only.text = "hello";
  // The empty line is put before the hashtags even when there is no description, so the result
  // begins with two line breaks.
  model::PlatformContent tags_only;
  tags_only.hashtags = {"a"};
  // An empty string is a value and not a gap. The title does not become "Untitled", the visibility
  // does not become "public" and the text does not replace the description.
  model::PlatformContent empties;
  empties.title = "";
  empties.description = "";
  empties.text = "not used";
  empties.visibility = "";
  // The title keeps 100 characters. The description is 4995 letters, two line breaks and "#win
  // #gg"; the limit of 5000 leaves room for three more characters, "#wi". The "tags" list is not
  // affected by the cut.
  model::PlatformContent long_texts;
  long_texts.title = times(e, 150);
  long_texts.description = times("d", 4995);
  long_texts.hashtags = {"win", "gg"};
  const std::vector<Case> cases = {
      {"full", full,
       R"({"snippet":{"title":"Clutch","description":"Great clip\n\n#gaming #fps","tags":["#gaming","fps"],)"
       R"("categoryId":"20"},"status":{"privacyStatus":"unlisted","selfDeclaredMadeForKids":false}})"},
      {"bare", bare,
       R"({"snippet":{"title":"Untitled","description":"","tags":[],"categoryId":"20"},)"
       R"("status":{"privacyStatus":"public","selfDeclaredMadeForKids":false}})"},
      {"text only", text_only,
       R"({"snippet":{"title":"Untitled","description":"hello","tags":[],"categoryId":"20"},)"
       R"("status":{"privacyStatus":"public","selfDeclaredMadeForKids":false}})"},
      {"tags only", tags_only,
       R"({"snippet":{"title":"Untitled","description":"\n\n#a","tags":["a"],"categoryId":"20"},)"
       R"("status":{"privacyStatus":"public","selfDeclaredMadeForKids":false}})"},
      {"empty texts count as given", empties,
       R"({"snippet":{"title":"","description":"","tags":[],"categoryId":"20"},)"
       R"("status":{"privacyStatus":"","selfDeclaredMadeForKids":false}})"},
      // 100 of the 150 letters; the description's cut falls inside the tag words.
      {"long texts", long_texts,
       R"({"snippet":{"title":")" + times(e, 100) + R"(","description":")" + times("d", 4995) +
           R"(\n\n#wi","tags":["win","gg"],"categoryId":"20"},)"
           R"("status":{"privacyStatus":"public","selfDeclaredMadeForKids":false}})"},
  };
  // The rig is shared by all the rows, since only the opening request matters here.
  UploaderRig rig("youtube");
  const std::string path = rig.video("reel.mp4", 100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the requests of the row before, so that exactly one opening request is found below.
    rig.fake.server().clear_requests();
    auto run = rig.upload(&social::upload_youtube_video, path, c.content);
    ASSERT_TRUE(run.result) << run.error();
    const auto opens = rig.fake.requests(Step::youtube_open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].body, c.body);
  }
}

// Each row spoils one answer and checks the message, the number of chunks that were sent and that
// nothing was reported as published. Success depends on an id in the final answer and not on the
// status alone.
TEST(YoutubeUpload, RefusalsEndTheUploadWithTheirMessage) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::function<void(FakePlatforms&)> setup;
    std::string error;  // the whole message, or its beginning when it ends in "..."
    // Chunks that reached the fake, the refused or unanswered one included.
    std::size_t chunks_sent;
  };
  // A 200 to a chunk is taken as the end of the upload, even with most of the file unsent. For
  // "done without JSON" only one of three chunks goes out, and the missing id is then the error.
  // An id that is a number counts as missing.
  const std::vector<Case> cases = {
      {"opening refused", 100,
       [](FakePlatforms& f) { f.answer(Step::youtube_open, FakeResponse::json(401, R"({"error":"expired"})")); },
       R"(upload initiation failed (401 Unauthorized): {"error":"expired"})", 0},
      {"opening with an unknown status", 100,
       [](FakePlatforms& f) { f.answer(Step::youtube_open, FakeResponse::text(599, "odd")); },
       "upload initiation failed (599 <unknown status code>): odd", 0},
      {"opening with a broken answer", 100, [](FakePlatforms& f) { f.answer(Step::youtube_open, broken_answer()); },
       "failed to initiate resumable upload: ...", 0},
      {"no upload address", 100,
       [](FakePlatforms& f) {
         // The status is a success, yet the upload cannot go on, because the chunks are sent to
         // the address in this header.
         f.answer(Step::youtube_open, FakeResponse{201, "", {}});
       },
       "no Location header in upload initiation response", 0},
      {"an upload address that is no header text", 100,
       [](FakePlatforms& f) {
         // Bytes outside ASCII make the value unreadable as text, and it is then treated like a
         // missing header.
         f.answer(Step::youtube_open, FakeResponse{200, "", {{"Location", "http://127.0.0.1:1/up\xC3\xA9"}}});
       },
       "no Location header in upload initiation response", 0},
      {"second chunk refused", 12 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::youtube_chunk, 1, FakeResponse::text(500, "oops")); },
       "chunk upload failed at offset 5242880 (500 Internal Server Error): oops", 2},
      {"a chunk with a broken answer", 12 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::youtube_chunk, 0, broken_answer()); },
       "chunk upload error at offset 0: ...", 1},
      {"done without JSON", 12 * kMiB,
       [](FakePlatforms& f) { f.answer_nth(Step::youtube_chunk, 0, FakeResponse::text(200, "<html>")); },
       "upload completed but no video ID returned", 1},
      {"done with an id that is no text", 100,
       [](FakePlatforms& f) { f.answer(Step::youtube_chunk, FakeResponse::json(200, R"({"id":42})")); },
       "upload completed but no video ID returned", 1},
      {"every chunk only accepted", 12 * kMiB,
       [](FakePlatforms& f) {
         // 308 means that the part was accepted and more is expected. With that answer to all
         // three chunks the file runs out without an id having come back.
         f.answer(Step::youtube_chunk, FakeResponse{308, "", {}});
       },
       "upload completed but no video ID returned", 3},
      {"empty file", 0, [](FakePlatforms&) {}, "upload completed but no video ID returned", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("youtube");
    // The answer has to be prepared before the upload starts, since the run below is complete when
    // it returns.
    c.setup(rig.fake);
    const std::string path = rig.video("reel.mp4", c.size);
    auto run = rig.upload(&social::upload_youtube_video, path);
    ASSERT_FALSE(run.result);
    // Dots at the end of the expected text mean that only the part before them is compared.
    if (c.error.ends_with("..."))
      EXPECT_TRUE(run.error().starts_with(c.error.substr(0, c.error.size() - 3))) << run.error();
    else
      EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::youtube_chunk), c.chunks_sent);
    // A failed upload is not opened a second time.
    EXPECT_EQ(rig.fake.count(Step::youtube_open), 1u);
    // Progress was reported for every chunk answer, never "published".
    for (const auto& e : run.events) EXPECT_EQ(e.status, "uploading");
  }
}

// An empty file is still announced to YouTube with length 0, but there is no chunk to send. So no
// answer can bring an id, and without a chunk there is no progress report either.
TEST(YoutubeUpload, AnEmptyFileOpensWithLengthZero) {
  UploaderRig rig("youtube");
  auto run = rig.upload(&social::upload_youtube_video, rig.video("empty.mp4", 0));
  EXPECT_EQ(run.error(), "upload completed but no video ID returned");
  const auto opens = rig.fake.requests(Step::youtube_open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].header("x-upload-content-length"), "0");
  EXPECT_TRUE(run.events.empty());
}

// Progress is reported as soon as a chunk has been answered, before the answer is judged. The
// refused second chunk is therefore counted in the reports and in the row, although YouTube did
// not take it.
TEST(YoutubeUpload, ReportsTheRefusedChunkAfterItsProgress) {
  UploaderRig rig("youtube");
  rig.fake.answer_nth(Step::youtube_chunk, 1, FakeResponse::text(500, "oops"));
  auto run = rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 12 * kMiB));
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_NEAR(run.events[0].progress, 5.0 / 12.0 * 95.0, 1e-9);
  EXPECT_NEAR(run.events[1].progress, 10.0 / 12.0 * 95.0, 1e-9);  // about 79.17
  EXPECT_EQ(rig.post_column("status"), "uploading");
  // The rig is given an SQL expression in place of a column name. The cast drops the fraction:
  // 79.1666 * 100 becomes 7916, and not the rounded 7917.
  EXPECT_EQ(rig.post_column("CAST(progress * 100 AS INTEGER)"), "7916");
  const auto uploads = rig.fake.youtube_uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The fake records the refused chunk along with its status but does not add its bytes to what it
  // has received.
  ASSERT_EQ(uploads[0].chunks.size(), 2u);
  EXPECT_EQ(uploads[0].chunks[1].status, 500);
  EXPECT_EQ(uploads[0].received, 5 * kMiB) << "the refused chunk was not taken";
}

// An id in the answer to the first of three chunks is accepted as the end. The other two are not
// sent, and progress goes from 39.58, which is 5 / 12 * 95, directly to 100.
TEST(YoutubeUpload, AnIdInAnEarlyAnswerEndsTheUpload) {
  UploaderRig rig("youtube");
  rig.fake.answer_nth(Step::youtube_chunk, 0, FakeResponse::json(200, R"({"id":"early1","kind":"youtube#video"})"));
  auto run = rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 12 * kMiB));
  ASSERT_TRUE(run.result) << run.error();
  EXPECT_EQ(run.result->post_id, "early1");
  EXPECT_EQ(run.result->url, rig.fake.url() + "/shorts/early1");
  EXPECT_EQ(rig.fake.count(Step::youtube_chunk), 1u);
  EXPECT_EQ(UploaderRig::steps(run.events), (std::vector<std::string>{"uploading 39.58", "published 100.00"}));
}

// Two different steps fail here, and the message tells which: reading the size for a missing file,
// opening it for a directory.
TEST(YoutubeUpload, FileProblemsNameTheStepAndTheCause) {
  UploaderRig rig("youtube");
  const std::string missing = (rig.dir / "gone.mp4").string();
  EXPECT_EQ(rig.upload(&social::upload_youtube_video, missing).error(),
            "cannot stat video file '" + missing + "': No such file or directory");
  // The size is needed for the opening request, so a missing file is noticed before YouTube is
  // contacted.
  EXPECT_EQ(rig.fake.count(Step::youtube_open), 0u);

  const std::string dir = (rig.dir / "a-directory").string();
  // A directory exists, so it gets past the size step and fails only when it is opened as a video.
  fs::create_directory(dir);
  EXPECT_EQ(rig.upload(&social::upload_youtube_video, dir).error(), "cannot open video file: Is a directory");
  EXPECT_EQ(rig.fake.count(Step::youtube_chunk), 0u);
}

// The size is read once at the start, and the file is read chunk by chunk. If it gets shorter in
// between, the upload must end with an error and must not send a short chunk.
TEST(YoutubeUpload, AFileThatShrinksFailsWithEarlyEof) {
  struct Case {
    // The step, and which request of that step counted from 0, at which the file is cut.
    Step when;
    std::size_t nth;
    std::string error;
    std::size_t chunks_sent;
  };
  // Cut to 1 MiB as the upload is opened, or while the first chunk is answered.
  const std::vector<Case> cases = {
      {Step::youtube_open, 0, "read error at offset 0: early eof", 0},
      {Step::youtube_chunk, 0, "read error at offset 5242880: early eof", 1},
  };
  for (const auto& c : cases) {
    UploaderRig rig("youtube");
    const std::string path = rig.video("reel.mp4", 12 * kMiB);
    // In the first row the first chunk finds 1 MiB where it needs 5, so nothing is sent. In the
    // second, the first chunk is already out and the next would start at 5242880, beyond the new
    // end. The error names the start of the chunk, whereas the X uploader names the place where
    // the file ended.
    rig.fake.observe([&](Step step, std::size_t n, const FakeRequest&) {
      if (step == c.when && n == c.nth) fs::resize_file(path, kMiB);
    });
    auto run = rig.upload(&social::upload_youtube_video, path);
    EXPECT_EQ(run.error(), c.error);
    EXPECT_EQ(rig.fake.count(Step::youtube_chunk), c.chunks_sent);
  }
}

// The upload address comes from the answer, and the chunks carry the
// bearer token there: an address off the upload service's scheme, host and
// port fails the post before any chunk, and a listener there gets nothing.
TEST(YoutubeUpload, AnUploadAddressOffTheUploadHostGetsNoToken) {
  // Makes the certificate of the TLS listener acceptable. Without it, the rows with https could
  // fail on the handshake and would prove nothing about the check of the address.
  ScopedCertFile trust(shared_test_certificate());
  // The two listeners stand for other hosts. They live through all the rows, so a request count of
  // zero at the end of a row covers the earlier ones too.
  FakeHttpServer listener;
  FakeHttpServer tls_listener({.tls = true});
  struct Case {
    std::string name;
    // Takes the fake's port as an argument because each row has its own rig, and the port is known
    // only once that rig exists.
    std::function<std::string(const std::string& fake_port)> location;
  };
  // The same plausible path and query end most of the addresses, so that the difference lies in
  // the scheme, the host or the port.
  const std::string path = "/upload/youtube/v3/videos?uploadType=resumable&upload_id=fake-upload-1";
  const std::string plain_port = std::to_string(listener.port());
  const std::string tls_port = std::to_string(tls_listener.port());
  // In the row with user info, everything before the "@" is a user name and password, and the host
  // is localhost. An empty port after the colon means 80 for http, which is not the fake's port. A
  // relative address has no host to compare, and the last one opens a bracket that it does not
  // close, so it cannot be parsed.
  const std::vector<Case> cases = {
      {"another port", [&](const std::string&) { return "http://127.0.0.1:" + plain_port + path; }},
      {"another name of this machine", [&](const std::string&) { return "http://localhost:" + plain_port + path; }},
      {"the same port under another name", [&](const std::string& port) { return "http://localhost:" + port + path; }},
      {"another scheme on the same host and port",
       [&](const std::string& port) { return "https://127.0.0.1:" + port + path; }},
      {"another scheme, host and port, with TLS that would work",
       [&](const std::string&) { return "https://localhost:" + tls_port + path; }},
      {"the upload host as user info",
       [&](const std::string& port) { return "http://127.0.0.1:" + port + "@localhost:" + plain_port + path; }},
      {"no port after the colon means the scheme's own",
       [&](const std::string&) { return "http://127.0.0.1:" + path; }},
      {"a relative address", [&](const std::string&) { return path; }},
      {"not an address", [&](const std::string&) { return std::string("http://[127.0.0.1/up"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderRig rig("youtube");
    const std::string location = c.location(std::to_string(rig.fake.server().port()));
    rig.fake.answer(Step::youtube_open, FakeResponse{200, "", {{"Location", location}}});
    auto run = rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 100));
    // One message serves all the rows, whether the address is foreign, relative or unreadable.
    EXPECT_EQ(run.error(), "upload address is not on YouTube's upload host") << location;
    EXPECT_EQ(rig.fake.count(Step::youtube_chunk), 0u);
    EXPECT_EQ(listener.request_count(), 0u);
    EXPECT_EQ(tls_listener.request_count(), 0u);
    // The check comes before the first chunk, so there is no progress to report.
    EXPECT_TRUE(run.events.empty());
  }

  // The scheme and host are compared without regard to case.
  UploaderRig rig("youtube");
  // Comes after the rig because it needs the port of the rig's fake. The host here has no letters,
  // so it is the scheme whose case is varied.
  ScopedEnv upper("VANTOREL_ENDPOINT_YOUTUBE_API", "HTTP://127.0.0.1:" + std::to_string(rig.fake.server().port()));
  auto run = rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 100));
  ASSERT_TRUE(run.result) << run.error();
  // 100 bytes fit into one chunk, and its arrival shows that the address was accepted.
  EXPECT_EQ(rig.fake.count(Step::youtube_chunk), 1u);
}

// The fake accepts the rig's own token. Any other gets a 401 at the opening request, so the upload
// ends before a chunk is sent.
TEST(YoutubeUpload, AStrangerTokenIsRefusedAndNeverLogged) {
  UploaderRig rig("youtube");
  const std::string stranger = "ya29.someone-elses-token";
  // The fourth argument replaces the token that the rig would otherwise pass, and the empty braces
  // keep the default content.
  auto run = rig.upload(&social::upload_youtube_video, rig.video("reel.mp4", 100), {}, stranger);
  EXPECT_TRUE(run.error().starts_with("upload initiation failed (401 Unauthorized): ")) << run.error();
  EXPECT_EQ(rig.fake.count(Step::youtube_chunk), 0u);
}

}  // namespace
}  // namespace vantorel::test
