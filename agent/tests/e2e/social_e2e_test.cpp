// Social publishing through the agent binary: accounts connected by the
// direct OAuth flow against fake platforms, a reel rendered by the agent from
// a streamer's recording, and posts to YouTube, X and TikTok made at once and
// on a schedule, with their progress on the event stream and their bytes
// checked where they arrive. A reel of 300 MB goes out to all three without
// the agent's memory growing with it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.hpp"
#include "e2e/publishing_rig.hpp"
#include "fakes/streamer_media.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const char* kThreePlatforms = R"({"platforms": {
  "youtube": {"title": "Clutch round", "description": "What a finish", "hashtags": ["gaming", "#fps"], "visibility": "unlisted"},
  "twitter": {"text": "Clutch!", "hashtags": ["gg"]},
  "tiktok": {"description": "Big win", "hashtags": ["fyp"], "visibility": "public"}
}, "thumbnail_time": 0.5})";

TEST(SocialPublishing, AReelRenderedByTheAgentGoesToEachPlatformAtOnceAndOnASchedule) {
  PublishingAgent p;
  const auto media = streamer_media_table()[0];
  p.add_clip(streamer_recording(media), 4);
  ASSERT_TRUE(p.agent.start());
  EventStreamReader events(p.agent.port, p.agent.token);
  ASSERT_EQ(events.status, 200u);

  // The YouTube login gives a token with a minute left, so the post refreshes it first.
  p.fake.script([](FakePlatforms::Script& s) { s.google_expires_in = 60; });
  for (const char* platform : {"youtube", "twitter", "tiktok"}) p.connect(platform);
  auto accounts = p.agent.get_json("/api/social-accounts");
  ASSERT_EQ(accounts.size(), 3u) << accounts.dump();
  for (const auto& a : accounts) {
    EXPECT_EQ(a.size(), 7u) << "no token leaves the agent: " << a.dump();
    if (a["platform"] == "twitter") {
      EXPECT_EQ(a["username"], p.fake.settings().x_username);
    } else if (a["platform"] == "tiktok") {
      EXPECT_EQ(a["username"], p.fake.settings().tiktok_display_name);
    }
  }

  auto [reel, file] = p.rendered_reel();
  ASSERT_FALSE(file.empty());
  const std::string digest = sha256_of_file(file);
  const auto size = fs::file_size(file);

  auto answer = p.agent.request("POST", "/api/social-reels/" + std::to_string(reel) + "/publish", kThreePlatforms);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  std::vector<std::int64_t> ids = json::parse(answer.body)["post_ids"];
  ASSERT_EQ(ids.size(), 3u);
  ASSERT_TRUE(p.settled(ids)) << p.agent.log();

  const auto s = p.fake.settings();
  std::map<std::string, json> by_platform;
  for (auto id : ids) {
    auto platform = p.agent.text("SELECT platform FROM social_posts WHERE id = " + std::to_string(id)).value_or("");
    by_platform[platform] = p.post(id);
    by_platform[platform]["id"] = id;
  }
  for (const auto& [platform, row] : by_platform) {
    EXPECT_EQ(row["status"], "published") << platform << ": " << row.dump() << p.agent.log();
    EXPECT_EQ(row["progress"], 100.0) << platform;
    EXPECT_TRUE(row["published_at"].is_string()) << platform;
  }
  EXPECT_EQ(by_platform["youtube"]["platform_post_id"], s.youtube_video_id);
  EXPECT_EQ(by_platform["youtube"]["platform_url"], p.fake.url() + "/shorts/" + s.youtube_video_id);
  EXPECT_EQ(by_platform["twitter"]["platform_post_id"], s.x_tweet_id);
  EXPECT_EQ(by_platform["twitter"]["platform_url"], p.fake.url() + "/i/web/status/" + s.x_tweet_id);
  EXPECT_EQ(by_platform["tiktok"]["platform_post_id"], s.tiktok_publish_id);
  EXPECT_EQ(by_platform["tiktok"]["platform_url"], "");

  // What arrived is the rendered file, whole.
  auto yt = p.fake.youtube_uploads();
  ASSERT_EQ(yt.size(), 1u);
  EXPECT_EQ(yt[0].declared_size, size);
  EXPECT_EQ(yt[0].sha256, digest);
  auto tt = p.fake.tiktok_uploads();
  ASSERT_EQ(tt.size(), 1u);
  EXPECT_EQ(tt[0].sha256, digest);
  auto xm = p.fake.x_media();
  ASSERT_EQ(xm.size(), 1u);
  EXPECT_EQ(xm[0].sha256, digest);
  EXPECT_TRUE(xm[0].finalized);
  auto tweets = p.fake.tweets();
  ASSERT_EQ(tweets.size(), 1u);
  EXPECT_EQ(tweets[0].text, "Clutch! #gg");
  EXPECT_EQ(tweets[0].media_ids, std::vector<std::string>{s.x_media_id});
  // The YouTube post got its custom thumbnail: a JPEG frame of the reel.
  auto thumbs = p.fake.thumbnails();
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_EQ(thumbs[0].video_id, s.youtube_video_id);
  EXPECT_EQ(thumbs[0].content_type, "image/jpeg");
  EXPECT_GT(thumbs[0].size, 0u);
  EXPECT_FALSE(fs::exists(file + ".thumb_500.jpg")) << "the frame file goes after the request";
  // The YouTube account was refreshed before the upload, and its token used.
  ASSERT_GE(p.fake.count(FakePlatforms::Step::google_token), 2u);
  for (const auto& r : p.fake.requests(FakePlatforms::Step::youtube_chunk))
    EXPECT_EQ(r.header("authorization"), "Bearer " + s.google_refreshed_access_token);

  // Each post's progress reached the event stream in order, ending with its final state.
  for (const auto& [platform, row] : by_platform) {
    const auto id = row["id"].get<std::int64_t>();
    ASSERT_TRUE(events.wait_for("social-post-progress", [&](const json& d) {
      return d["post_id"] == id && d["status"] == "published";
    })) << platform;
  }
  events.read_for(300ms);
  for (const auto& [platform, row] : by_platform) {
    const auto id = row["id"].get<std::int64_t>();
    std::vector<json> mine;
    for (const auto& f : events.frames())
      if (f.event == "social-post-progress" && f.data["post_id"] == id) mine.push_back(f.data);
    ASSERT_GE(mine.size(), 3u) << platform;
    EXPECT_EQ(mine.front()["status"], "uploading") << platform;
    EXPECT_EQ(mine.front()["progress"], 0.0) << platform;
    EXPECT_EQ(mine.back()["status"], "published") << platform;
    EXPECT_EQ(mine.back()["progress"], 100.0) << platform;
    for (std::size_t i = 1; i < mine.size(); ++i)
      EXPECT_GE(mine[i]["progress"].get<double>(), mine[i - 1]["progress"].get<double>())
          << platform << " progress went back: " << mine[i - 1].dump() << " then " << mine[i].dump();
  }

  // The same reel on a schedule a moment ahead: the scheduler fires it.
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + 2s);
  char stamp[32];
  std::tm tm{};
  gmtime_r(&when, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  auto scheduled = p.agent.request(
      "POST", "/api/social-reels/" + std::to_string(reel) + "/schedule",
      std::string(R"({"platforms": {"youtube": {"title": "Later", "hashtags": []}}, "scheduled_at": ")") + stamp +
          "\"}");
  ASSERT_EQ(scheduled.status, 200u) << scheduled.body;
  std::vector<std::int64_t> later = json::parse(scheduled.body)["post_ids"];
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(p.agent.get_json("/api/social-posts/scheduled").size(), 1u);
  ASSERT_TRUE(p.settled(later)) << p.agent.log();
  EXPECT_EQ(p.post(later[0])["status"], "published") << p.agent.log();
  EXPECT_EQ(p.fake.youtube_uploads().size(), 2u);
  EXPECT_EQ(p.agent.get_json("/api/social-posts/scheduled").size(), 0u);

  // No token the fake issued appears in the agent's log.
  const std::string log = p.agent.log();
  for (const auto& token :
       {s.google_access_token, s.google_refresh_token, s.google_refreshed_access_token, s.x_access_token,
        s.tiktok_access_token, s.google_client_secret, s.x_client_secret, s.tiktok_client_secret})
    EXPECT_EQ(log.find(token), std::string::npos) << "the log holds a secret";
}

TEST(SocialPublishing, AReelOfThreeHundredMegabytesGoesOutWithoutTheAgentHoldingIt) {
  PublishingAgent p;
  ASSERT_TRUE(make_clip(p.agent.dir / "clip.mp4", 1));
  p.add_clip(p.agent.dir / "clip.mp4", 1);
  // A rendered reel of 300 MB: a real MP4 with a "free" box as long as a
  // long, sharp reel would be, after its movie header.
  const fs::path reels = fs::path(p.agent.env.at("VANTOREL_DATA_DIR")) / "reels";
  fs::create_directories(reels);
  const fs::path big = reels / "reel_1_20261217_180000.mp4";
  fs::copy_file(p.agent.dir / "clip.mp4", big);
  {
    const std::uint64_t total = 300u << 20;
    const std::uint64_t box = total - fs::file_size(big);
    std::ofstream out(big, std::ios::binary | std::ios::app);
    const unsigned char head[8] = {static_cast<unsigned char>(box >> 24),
                                   static_cast<unsigned char>(box >> 16),
                                   static_cast<unsigned char>(box >> 8),
                                   static_cast<unsigned char>(box),
                                   'f',
                                   'r',
                                   'e',
                                   'e'};
    out.write(reinterpret_cast<const char*>(head), 8);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) & 0xff);
    for (std::uint64_t left = box - 8, n = 0; left > 0; ++n) {
      block[0] = static_cast<char>(n);
      const auto piece = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(piece));
      left -= piece;
    }
  }
  ASSERT_EQ(fs::file_size(big), 300u << 20);
  const std::string digest = sha256_of_file(big);
  {
    auto conn = db::Db::open(p.agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO social_reels (clip_id, render_status, output_path) VALUES (?1, 'done', ?2)",
                              p.clip, big.string()));
  }
  ASSERT_TRUE(p.agent.start());
  for (const char* platform : {"youtube", "twitter", "tiktok"}) p.connect(platform);
  const long before = peak_resident_kib(p.agent.proc->pid());
  ASSERT_GT(before, 0);

  auto answer = p.agent.request("POST", "/api/social-reels/1/publish", R"({"platforms": {
    "youtube": {"hashtags": []}, "twitter": {"hashtags": []}, "tiktok": {"hashtags": []}}})");
  ASSERT_EQ(answer.status, 200u) << answer.body;
  std::vector<std::int64_t> ids = json::parse(answer.body)["post_ids"];
  ASSERT_TRUE(p.settled(ids, 240s)) << p.agent.log();
  for (auto id : ids) EXPECT_EQ(p.post(id)["status"], "published") << p.post(id).dump();

  ASSERT_EQ(p.fake.youtube_uploads().size(), 1u);
  EXPECT_EQ(p.fake.youtube_uploads()[0].sha256, digest);
  ASSERT_EQ(p.fake.tiktok_uploads().size(), 1u);
  EXPECT_EQ(p.fake.tiktok_uploads()[0].sha256, digest);
  ASSERT_EQ(p.fake.x_media().size(), 1u);
  EXPECT_EQ(p.fake.x_media()[0].sha256, digest);

  // Three uploads of 300 MB at once moved 900 MB; the agent's peak grew by
  // far less than one copy of the file (each uploader holds a chunk).
  const long after = peak_resident_kib(p.agent.proc->pid());
  if (kPeakMemoryTellsWhatIsHeld) {
    EXPECT_LT(after - before, 64 * 1024) << "peak resident memory grew from " << before << " KiB to " << after
                                         << " KiB";
  }
}

}  // namespace
}  // namespace vantorel::test
