// Publish runs that reach the platform, on a running server with a real
// SQLite file against the fake platforms: the published state and address,
// the YouTube token refresh before the upload, the YouTube thumbnail taken
// by the real ffmpeg, and the final state written after every progress
// report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fakes/fake_platforms.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/tls.hpp"
#include "publish_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Step = FakePlatforms::Step;
using namespace std::chrono_literals;

// The real ffmpeg behind a stand-in of the same name first on PATH, which
// writes down the arguments of each run and then hands over to it.
class FfmpegWatch {
public:
  FfmpegWatch() {
    // The search has to come before PATH is changed. Afterwards it would find the script itself,
    // which would then exec itself without end.
    const std::string real = find_real();
    const fs::path script = dir / "ffmpeg";
    // The temporary stream closes at the end of the statement, so the script is complete before it
    // is made executable. Each run appends one argument per line and then "--"; a run with -y -ss
    // 0.06 leaves the lines "-y", "-ss", "0.06", "--". The exec makes ffmpeg's exit status and
    // output those of the script.
    std::ofstream(script) << "#!/bin/sh\n"
                          << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log_.string() << "'\n"
                          << "echo '--' >> '" << log_.string() << "'\n"
                          << "exec '" << real << "' \"$@\"\n";
    ::chmod(script.c_str(), 0755);
    const char* old = std::getenv("PATH");
    // The old search path stays behind the new directory, so other programs are still found.
    path_ = std::make_unique<ScopedEnv>("PATH", dir.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
  }

  // The arguments of each run so far.
  std::vector<std::vector<std::string>> calls() const {
    // Starts with one empty list for the run being read, and each "--" opens the next.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line == "--")
        out.emplace_back();
      else
        out.back().push_back(line);
    }
    // Drops the list opened after the last "--". The lines "-y", "--", "-y", "--" give three
    // lists, of which the empty third goes, leaving two runs. If ffmpeg never ran, there is no
    // file and the single empty list goes, leaving none. A run still being written, without its
    // "--", is left out too.
    out.pop_back();
    return out;
  }

private:
  // Searches PATH in order, as a shell would, and takes the first executable ffmpeg. The fixed
  // path at the end is a fallback that is not checked.
  static std::string find_real() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin");
    for (std::string d; std::getline(dirs, d, ':');)
      if (::access((fs::path(d) / "ffmpeg").c_str(), X_OK) == 0) return (fs::path(d) / "ffmpeg").string();
    return "/usr/bin/ffmpeg";
  }

  // The order of the members matters: log_ is built from dir, and path_, declared last, is
  // destroyed first, while the directory it put on PATH still exists.
  TempDir dir;
  fs::path log_ = dir / "calls.txt";
  std::unique_ptr<ScopedEnv> path_;
};

// Stores an account for each of three platforms with tokens the fake platforms know, publishes
// through the HTTP route, and reads the outcome from the events, the row and the requests the fake
// recorded.
class PublishSuccess : public PublishApiTest {
protected:
  void SetUp() override {
    // The base set-up comes first because the lines below use the running server's state and the
    // row helper.
    PublishApiTest::SetUp();
    (void)tiny_mp4();  // made before any test watches ffmpeg
    const auto s = fake.settings();
    // Only YouTube gets a refresh token, so it is the one platform whose stored login can be
    // renewed here.
    rows->store_account(key(), "youtube", s.google_access_token, s.google_refresh_token, std::string("Streamer"));
    rows->store_account(key(), "tiktok", s.tiktok_access_token);
    rows->store_account(key(), "twitter", s.x_access_token);
  }

  SecretKey key() { return *srv.state->secret_key; }

  // With "youtube" and 0.25 the body is {"platforms":{"youtube":{"title":"Big
  // moment","hashtags":["clip"]}},"thumbnail_time":0.25}; without a time that key is left out
  // altogether. Returns -1 unless the answer lists exactly one post, so a refused request shows up
  // later as a run that never ends.
  std::int64_t publish(std::int64_t reel, const std::string& platform, std::optional<double> thumbnail_time) {
    std::string body = R"({"platforms":{")" + platform + R"(":{"title":"Big moment","hashtags":["clip"]}})";
    if (thumbnail_time) body += R"(,"thumbnail_time":)" + json(*thumbnail_time).dump();
    body += "}";
    auto made = api_json("POST", "/api/social-reels/" + std::to_string(reel) + "/publish", body);
    return made["post_ids"].is_array() && made["post_ids"].size() == 1 ? made["post_ids"][0].get<std::int64_t>() : -1;
  }

  // The run's last frame: its "failed" event, or its "published" one from
  // the task, which follows the uploader's own for YouTube.
  std::optional<json> run_end(EventStreamReader& events, std::int64_t post, const std::string& platform) {
    const std::size_t published_frames = platform == "youtube" ? 2 : 1;
    // Counts the frames collected so far each time one is looked at. For YouTube the uploader's
    // "published" brings the count to 1 and is passed over; the task's brings it to 2 and is
    // returned. Stopping at the first would let the checks run before the final state is written.
    auto f = events.wait_for("social-post-progress", [&](const json& d) {
      if (d["post_id"] != post) return false;
      return d["status"] == "failed" ||
             (d["status"] == "published" && published_count(events, post) == published_frames);
    });
    if (!f) return std::nullopt;
    return f->data;
  }

  // The "published" frames of a post so far.
  static std::size_t published_count(const EventStreamReader& events, std::int64_t post) {
    // The defaults passed to value() keep frames that lack these keys from throwing; they simply
    // do not count.
    std::size_t n = 0;
    for (const auto& f : events.frames())
      n += f.event == "social-post-progress" && f.data.value("post_id", -1LL) == post &&
           f.data.value("status", "") == "published";
    return n;
  }

  // Where each request of a step sits among all requests to the fake.
  std::vector<std::size_t> positions(Step step) {
    // The indexes come from one list of all requests, so those of different steps can be compared:
    // a refresh at 0 and an opening at 1 means the refresh came first.
    std::vector<std::size_t> out;
    auto all = fake.requests();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (platform_step(all[i]) == step) out.push_back(i);
    return out;
  }

  // The environment is pointed at the fake by the member after it, so this order must stay. Both
  // exist before SetUp runs, and the fake is destroyed last.
  FakePlatforms fake;
  FakePlatforms::PointedEnv pointed = fake.point_env();
};

TEST_F(PublishSuccess, AYoutubeRunRefreshesUploadsSetsTheThumbnailAndEndsPublished) {
  FfmpegWatch ffmpeg;
  LogCapture logs;
  EventStreamReader events(srv.port, kToken);
  const auto video = reel_file();
  const auto reel = rows->add_reel("done", video);
  const auto s = fake.settings();
  const std::string url = fake.url() + "/shorts/" + s.youtube_video_id;
  // Each refreshed token has a minute left, so every run finds it due again.
  fake.script([](FakePlatforms::Script& sc) { sc.google_expires_in = 60; });
  // The time goes to ffmpeg with two decimals, while the file name holds whole milliseconds. The
  // halves go to the even neighbour: 0.0625 s is 62.5 ms and becomes 62, 0.1875 s is 187.5 ms and
  // becomes 188.
  struct Case {
    double time;
    const char* ss;
    const char* frame;
  } cases[] = {{0.0, "0.00", ".thumb_0.jpg"}, {0.0625, "0.06", ".thumb_62.jpg"}, {0.1875, "0.19", ".thumb_188.jpg"}};
  // The fake and the ffmpeg record are shared by all cases and keep growing. After the n-th run
  // each list must have n entries, and back() is the one of the current run.
  std::size_t runs = 0;
  for (const auto& c : cases) {
    const auto post = publish(reel, "youtube", c.time);
    auto end = run_end(events, post, "youtube");
    ASSERT_TRUE(end) << logs.dump();
    ++runs;
    EXPECT_EQ(*end, (json{{"error", nullptr},
                          {"platform", "youtube"},
                          {"platform_url", url},
                          {"post_id", post},
                          {"progress", 100.0},
                          {"status", "published"}}));
    // One row read as one text: a NULL error shows as "-", and the last field is 1 once
    // published_at is set.
    EXPECT_EQ(
        rows->text("SELECT status || '|' || coalesce(error, '-') || '|' || progress || '|' || platform_post_id || "
                   "'|' || platform_url || '|' || (published_at IS NOT NULL) FROM social_posts WHERE id = " +
                   std::to_string(post)),
        "published|-|100.0|" + s.youtube_video_id + "|" + url + "|1");
    const auto seen = progress_of(events, post);
    // How many progress reports come between the first and the last is left open, so only a lower
    // bound is checked.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), "uploading");

    // One refresh, before the upload opens, which then carries the new token.
    const auto refreshes = positions(Step::google_token);
    const auto opens = positions(Step::youtube_open);
    ASSERT_EQ(refreshes.size(), runs);
    ASSERT_EQ(opens.size(), runs);
    EXPECT_LT(refreshes.back(), opens.back());
    EXPECT_EQ(fake.requests(Step::google_token).back().form().at("refresh_token"), s.google_refresh_token);
    EXPECT_EQ(fake.requests(Step::youtube_open).back().header("authorization"),
              "Bearer " + s.google_refreshed_access_token);

    // The frame: ffmpeg with exactly these arguments, its file beside the
    // video, sent after the last chunk and removed afterwards.
    const auto calls = ffmpeg.calls();
    // The sample video was made during set-up, so its own ffmpeg run is not in this count.
    ASSERT_EQ(calls.size(), runs);
    EXPECT_EQ(calls.back(), (std::vector<std::string>{"-y", "-ss", c.ss, "-i", video, "-frames:v", "1", "-q:v", "2",
                                                      video + c.frame}));
    EXPECT_FALSE(fs::exists(video + c.frame));
    const auto thumbs = fake.thumbnails();
    ASSERT_EQ(thumbs.size(), runs);
    EXPECT_EQ(thumbs.back().video_id, s.youtube_video_id);
    EXPECT_EQ(thumbs.back().content_type, "image/jpeg");
    // The size of the JPEG depends on the encoder, so the check only rules out an empty or tiny
    // body.
    EXPECT_GT(thumbs.back().size, 100u);
    const auto thumb_request = fake.requests(Step::youtube_thumbnail).back();
    EXPECT_EQ(thumb_request.query, "videoId=" + s.youtube_video_id + "&uploadType=media");
    EXPECT_EQ(thumb_request.header("authorization"), "Bearer " + s.google_refreshed_access_token);
    EXPECT_LT(positions(Step::youtube_chunk).back(), positions(Step::youtube_thumbnail).back());
    EXPECT_EQ(
        logs.count_at("info", "[publish] post_id=" + std::to_string(post) + " platform=youtube published: " + url), 1u);
  }
  EXPECT_EQ(logs.count_at("info", "[youtube] thumbnail set for " + s.youtube_video_id), runs);
  // The stored account carries the refreshed token and keeps its name.
  auto account = db::get_social_account(rows->conn(), "youtube");
  // There are two layers to test: the outer one is the lookup itself, the inner one whether an
  // account was found. Both must hold before the double dereference below.
  ASSERT_TRUE(account && *account);
  EXPECT_EQ((*account)->username, "Streamer");
  EXPECT_EQ(social::decrypt_account_tokens(key(), **account)->access_token, s.google_refreshed_access_token);
  for (const auto& secret :
       {s.google_access_token, s.google_refresh_token, s.google_refreshed_access_token, s.google_client_secret})
    EXPECT_EQ(logs.count(secret), 0u) << "a secret in the log";
}

TEST_F(PublishSuccess, ARefusedRefreshFailsThePostBeforeAnyUpload) {
  LogCapture logs;
  EventStreamReader events(srv.port, kToken);
  // A 400 with invalid_grant is OAuth's way of saying that the refresh token itself is no longer
  // good, so going on with the stored login would be pointless.
  fake.answer(Step::google_token, FakeResponse::json(400, R"({"error":"invalid_grant"})"));
  const auto post = publish(rendered_reel(), "youtube", std::nullopt);
  auto end = run_end(events, post, "youtube");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "failed") << *end;
  // The post carries a message that tells the user what to do, while the service's own answer goes
  // only to the log line checked next.
  EXPECT_EQ((*end)["error"], "YouTube refused the stored login: connect the account again");
  EXPECT_EQ(logs.count_at("warn",
                          "[publish] YouTube token refresh refused: YouTube token "
                          "refresh failed (400 Bad Request): {\"error\":\"invalid_grant\"}"),
            1u)
      << logs.dump();
  EXPECT_EQ(fake.count(Step::youtube_open), 0u) << "no upload with a login the platform refused";
}

TEST_F(PublishSuccess, ARefreshThatFailsOtherwiseStillUploadsWithTheStoredToken) {
  LogCapture logs;
  EventStreamReader events(srv.port, kToken);
  // A 503 says nothing about the login, so this must be told apart from a refusal: the run goes on
  // with the stored access token, which the fake still accepts.
  fake.answer(Step::google_token, FakeResponse::json(503, R"({"error":"backend_error"})"));
  const auto post = publish(rendered_reel(), "youtube", std::nullopt);
  auto end = run_end(events, post, "youtube");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "published") << *end;
  EXPECT_EQ(logs.count_at("warn",
                          "[publish] YouTube token refresh failed, trying with existing token: YouTube token "
                          "refresh failed (503 Service Unavailable): {\"error\":\"backend_error\"}"),
            1u)
      << logs.dump();
  EXPECT_EQ(fake.requests(Step::youtube_open).back().header("authorization"),
            "Bearer " + fake.settings().google_access_token);
  EXPECT_EQ(fake.count(Step::youtube_thumbnail), 0u) << "no thumbnail time, no thumbnail";
}

TEST_F(PublishSuccess, OnlyAYoutubePostWithAThumbnailTimeRunsFfmpeg) {
  FfmpegWatch ffmpeg;
  LogCapture logs;
  EventStreamReader events(srv.port, kToken);
  const auto reel = rendered_reel();
  // Each case lacks one of the two conditions: YouTube without a time, or a time on another
  // platform.
  struct Case {
    const char* platform;
    std::optional<double> time;
    std::string url;  // the stored address
  } cases[] = {
      {"youtube", std::nullopt, fake.url() + "/shorts/" + fake.settings().youtube_video_id},
      {"tiktok", 0.5, ""},  // TikTok gives no address: stored as an empty text
      {"twitter", 0.5, fake.url() + "/i/web/status/" + fake.settings().x_tweet_id},
  };
  for (const auto& c : cases) {
    const auto post = publish(reel, c.platform, c.time);
    auto end = run_end(events, post, c.platform);
    ASSERT_TRUE(end) << c.platform << "\n" << logs.dump();
    EXPECT_EQ((*end)["status"], "published") << c.platform << ": " << *end;
    // quote() tells an empty text from NULL: the first comes out as two quote marks, the second as
    // the word NULL. A plain read could blur the two for TikTok.
    EXPECT_EQ(
        rows->text("SELECT status || '|' || quote(platform_url) FROM social_posts WHERE id = " + std::to_string(post)),
        "published|'" + c.url + "'");
    EXPECT_EQ(logs.count_at("info", "[publish] post_id=" + std::to_string(post) + " platform=" + c.platform +
                                        " published: " + c.url),
              1u)
        << logs.dump();
  }
  EXPECT_TRUE(ffmpeg.calls().empty());
  EXPECT_EQ(fake.count(Step::youtube_thumbnail), 0u);
}

TEST_F(PublishSuccess, ThumbnailTroubleNeverFailsThePost) {
  const auto reel = rendered_reel();
  // An empty directory that becomes the whole PATH in the first case, so starting ffmpeg fails.
  TempDir no_programs;
  struct Case {
    const char* what;
    bool without_ffmpeg;
    std::optional<FakeResponse> thumbnail_answer;
    std::string warning;
    std::size_t thumbnail_requests;
  } cases[] = {
      {"ffmpeg missing", true, std::nullopt,
       "[publish] thumbnail extraction failed: failed to start ffmpeg: No such file or directory", 0},
      {"thumbnail refused", false, FakeResponse::json(400, R"({"error":{"message":"too small"}})"),
       "[youtube] thumbnail upload failed for " + fake.settings().youtube_video_id +
           R"(: {"error":{"message":"too small"}})",
       1},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EventStreamReader events(srv.port, kToken);
    // Lives for one iteration, so the second case runs with the usual PATH and gets a real frame
    // to send.
    std::optional<ScopedEnv> path;
    if (c.without_ffmpeg) path.emplace("PATH", no_programs.path().string());
    if (c.thumbnail_answer) fake.answer(Step::youtube_thumbnail, *c.thumbnail_answer);
    // The fake counts over the whole test, so each case is judged by the difference from here.
    const auto before = fake.count(Step::youtube_thumbnail);
    const auto post = publish(reel, "youtube", 0.25);
    auto end = run_end(events, post, "youtube");
    ASSERT_TRUE(end) << c.what;
    EXPECT_EQ((*end)["status"], "published") << c.what;
    EXPECT_EQ(rows->post_state(post), "published|-|100.0") << c.what;
    EXPECT_EQ(logs.count_at("warn", c.warning), 1u) << c.what << "\n" << logs.dump();
    EXPECT_EQ(fake.count(Step::youtube_thumbnail) - before, c.thumbnail_requests) << c.what;
    // Matters most for the refused thumbnail, where a frame was really written: it must be removed
    // although its upload failed.
    for (const auto& e : fs::directory_iterator(srv.dir / "reels"))
      EXPECT_EQ(e.path().string().find(".thumb_"), std::string::npos) << "a frame left behind: " << e.path();
  }
}

TEST_F(PublishSuccess, TheFinalStateLandsAfterEveryProgressReport) {
  // A long processing phase: one report per status poll, a millisecond apart.
  fake.script([](FakePlatforms::Script& s) {
    // The fake gives 100 processing answers and then the final one, so the run needs 101 polls to
    // finish.
    s.tiktok_statuses.assign(100, "PROCESSING_UPLOAD");
    s.tiktok_statuses.push_back("PUBLISH_COMPLETE");
  });
  EventStreamReader events(srv.port, kToken);
  const auto post = publish(rendered_reel(), "tiktok", std::nullopt);
  // While the processing reports pour in, the database is busy elsewhere for
  // a while, so that their writes pile up behind it.
  ASSERT_TRUE(events.wait_for("social-post-progress",
                              [&](const json& d) { return d["post_id"] == post && d["status"] == "processing"; }));
  {
    // A second connection to the same file, so its transaction competes with the server's writes.
    PublishRows busy(srv.state->db_path);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, whereas a plain BEGIN would take none
    // until its first write. Until the COMMIT, writes from other connections have to wait.
    ASSERT_TRUE(busy.conn().exec_batch("BEGIN IMMEDIATE"));
    // At about a millisecond per poll, 100 reports fit well within this second, so they queue up
    // while the lock is held.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(busy.conn().exec_batch("COMMIT"));
  }
  auto end = run_end(events, post, "tiktok");
  ASSERT_TRUE(end);
  EXPECT_EQ((*end)["status"], "published");
  const auto seen = progress_of(events, post);
  EXPECT_GE(std::count(seen.begin(), seen.end(), "processing"), 100) << "every poll was reported";
  EXPECT_EQ(seen.back(), "published");
  // The row holds the final state, and nothing written later replaces it.
  EXPECT_EQ(rows->post_state(post), "published|-|100.0");
  // Leaves time for a progress write still under way. If one landed after the final state, this
  // second read would show it.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rows->post_state(post), "published|-|100.0");
  EXPECT_EQ(rows->text("SELECT platform_post_id FROM social_posts WHERE id = " + std::to_string(post)),
            fake.settings().tiktok_publish_id);
}

}  // namespace
}  // namespace vantorel::test
