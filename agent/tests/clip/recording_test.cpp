// The active recording: start times from file names in local time, the
// watcher's adoption and stall rules, discovery, and clips cut by the
// trigger path from a recording that grows while the test runs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clip/trigger.hpp"
#include "clip/watcher.hpp"
#include "db/schema.hpp"
#include "fakes/log_capture.hpp"
#include "infra/atomic_file.hpp"
#include "media_support.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::int64_t utc_ms(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return static_cast<std::int64_t>(::timegm(&tm)) * 1000;
}

TEST(RecordingStart, FileNamesInLocalTime) {
  test::ScopedTz tz("Europe/Berlin");
  struct Case {
    std::string path;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"/rec/2024-05-01 20-00-00.mkv", utc_ms(2024, 5, 1, 18, 0, 0)},   // summer time, UTC+2
      {"/rec/2024-01-15 08-30-05.mp4", utc_ms(2024, 1, 15, 7, 30, 5)},  // winter time, UTC+1
      {"2024-05-01T20h00m00 extra.mkv", utc_ms(2024, 5, 1, 18, 0, 0)},  // separators are not read
      {"/rec/2024-13-01 20-00-00.mkv", std::nullopt},
      {"/rec/2024-05-01 24-00-00.mkv", std::nullopt},
      {"/rec/2023-02-29 10-00-00.mkv", std::nullopt},
      {"/rec/2024-02-29 10-00-00.mkv", utc_ms(2024, 2, 29, 9, 0, 0)},
      {"/rec/2024-05-01 20-00-0.mkv", std::nullopt},  // 18 characters
      {"/rec/Replay 2024-05-01 20-00-00.mkv", std::nullopt},
      {"/rec/\xC3\xA9t\xC3\xA9-05-01 20-00-00 x.mkv", std::nullopt},  // a character across a field
      {"/rec/2024-03-31 02-30-00.mkv", std::nullopt},                 // skipped by the change to summer time
      {"/rec/2024-10-27 02-30-00.mkv", std::nullopt},                 // repeated by the change back
      {"/rec/2024-10-27 03-30-00.mkv", utc_ms(2024, 10, 27, 2, 30, 0)},
      {"/rec/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recording_start(c.path), c.want) << c.path;
}

std::shared_ptr<ClipEngine> engine_for(const fs::path& rec_dir, const fs::path& clips_dir, std::string db = {}) {
  auto e = make_clip_engine(db.empty() ? "/nonexistent/vantorel.db" : db, rec_dir.string(), clips_dir.string(), 30, 10);
  e->tools.ffmpeg = "ffmpeg";
  e->tools.ffprobe = "ffprobe";
  return e;
}

std::optional<std::string> active(const ClipEngine& e) {
  std::shared_lock lk(e.recording_mutex);
  return e.recording.active_recording;
}

TEST(Watcher, AdoptsOnlyAGrowingFileAndDropsItWhenItStalls) {
  test::ScopedTz tz("UTC");
  test::TempDir dir;
  auto e = engine_for(dir.path(), dir / "clips");
  // An old finished recording: it never grows, so it is never adopted.
  auto old = dir / "2024-05-01 20-00-00.mkv";
  test::write_file(dir / "older.mp4", "x");
  test::write_file(old, std::string(100, 'a'));
  for (int i = 0; i < 4; ++i) poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e));
  // It grows: adopted with the start time of its name.
  test::write_file(old, std::string(200, 'a'));
  poll_recording_watcher(*e);
  EXPECT_EQ(active(*e), old.string());
  EXPECT_EQ(e->recording.recording_start_ms, utc_ms(2024, 5, 1, 20, 0, 0));
  // Sizes 200, 300, 300, 300, 300: cleared at the third unchanged size.
  test::write_file(old, std::string(300, 'a'));
  poll_recording_watcher(*e);
  poll_recording_watcher(*e);
  poll_recording_watcher(*e);
  EXPECT_TRUE(active(*e));
  poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e));
  // The stalled file is not taken again until it grows.
  for (int i = 0; i < 3; ++i) poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e));
}

TEST(Watcher, ZeroBytesUpperCaseAndBroadcasterControl) {
  test::TempDir dir;
  auto e = engine_for(dir.path(), dir / "clips");
  test::write_file(dir / "a.MKV", "xxxxxxxx");
  test::write_file(dir / "b.mkv.part", "xxxxxxxx");
  for (int i = 0; i < 2; ++i) poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e)) << "not recording names";
  // A file still at 0 bytes once adopted is never cleared.
  test::write_file(dir / "stream.mkv", "");
  poll_recording_watcher(*e);
  test::write_file(dir / "stream.mkv", "x");
  poll_recording_watcher(*e);
  ASSERT_EQ(active(*e), (dir / "stream.mkv").string());
  {
    std::unique_lock lk(e->recording_mutex);
    e->recording.obs_controlled = true;
    e->recording.active_recording.reset();
  }
  test::write_file(dir / "newer.mkv", "x");
  poll_recording_watcher(*e);
  test::write_file(dir / "newer.mkv", "xx");
  poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e)) << "after the broadcaster reported once, the watcher is idle";
}

TEST(Discovery, FindsTheNewestOrStopsWhenSetElsewhere) {
  test::TempDir dir;
  test::write_file(dir / "notes.txt", "x");
  test::write_file(dir / "clip.MKV", "x");
  auto e = engine_for(dir.path(), dir / "clips");
  DiscoveryTiming quick{20, 10ms};
  test::run_coro(discover_recording(e, quick));
  EXPECT_FALSE(active(*e));

  test::write_file(dir / "a.mkv", "x");
  fs::last_write_time(dir / "a.mkv", fs::file_time_type::clock::now() - 5s);
  {
    test::AppendingFile recorder(dir / "b.mp4");
    test::run_coro(discover_recording(e, quick));
  }
  EXPECT_EQ(active(*e), (dir / "b.mp4").string());
  EXPECT_TRUE(e->recording.recording_start_ms) << "no time in the name: the discovery moment";

  {
    std::unique_lock lk(e->recording_mutex);
    e->recording.active_recording = "/from/obs.mkv";
  }
  test::run_coro(discover_recording(e, quick));
  EXPECT_EQ(active(*e), "/from/obs.mkv");
}

// A name without a start time is anchored when the file was first seen, not
// when a later look adopted it: clips would otherwise start early by the
// time between the two looks.
TEST(Watcher, ANameWithoutATimeIsAnchoredAtFirstSight) {
  test::TempDir dir;
  auto e = engine_for(dir.path(), dir / "clips");
  std::int64_t now = 1'000'000;
  e->clock = [&now] { return now; };
  test::write_file(dir / "stream.mkv", std::string(100, 'a'));
  poll_recording_watcher(*e);
  EXPECT_FALSE(active(*e));
  now += 5000;  // the next tick
  test::write_file(dir / "stream.mkv", std::string(200, 'a'));
  poll_recording_watcher(*e);
  ASSERT_EQ(active(*e), (dir / "stream.mkv").string());
  EXPECT_EQ(e->recording.recording_start_ms, 1'000'000);
}

// Discovery for a recording the broadcaster reported without its path takes
// the file only once it grows, as the watcher does: a finished recording
// that is still the newest file is not the one being written.
TEST(Discovery, TakesOnlyAGrowingFileAnchoredWhenFirstSeen) {
  test::TempDir dir;
  auto e = engine_for(dir.path(), dir / "clips");
  test::LogCapture log;
  test::write_file(dir / "2024-05-01 20-00-00.mkv", std::string(500, 'a'));
  test::run_coro(discover_recording(e, DiscoveryTiming{6, 10ms}));
  EXPECT_FALSE(active(*e)) << "a file that does not grow is an old recording";
  EXPECT_FALSE(log.contains("recording watcher: discovered recording"));

  std::atomic<std::int64_t> now{2'000'000};
  e->clock = [&now] { return now.fetch_add(1000); };
  {
    test::AppendingFile recorder(dir / "stream.mkv");
    test::run_coro(discover_recording(e, DiscoveryTiming{20, 10ms}));
  }
  ASSERT_EQ(active(*e), (dir / "stream.mkv").string());
  EXPECT_EQ(e->recording.recording_start_ms, 2'000'000) << "the clock as the file was first seen";
  EXPECT_TRUE(log.contains("recording path discovered on attempt "));
}

TEST(Trigger, GateCooldownAndWindowsWithoutCutting) {
  test::TempDir dir;
  asio::thread_pool pool(1);
  std::int64_t now = 2'000'000'000'000;
  auto e = engine_for(dir.path(), dir / "clips");
  e->clock = [&now] { return now; };
  // Each refusal comes back with its own kind and text; none of them is a cut.
  using Refusal = std::pair<ErrorKind, std::string>;
  auto refusal = [](const Result<ExtractedClip>& r) {
    return r ? Refusal{ErrorKind::Internal, "a cut"} : Refusal{r.error().kind, r.error().message};
  };
  auto trig = [&](TriggerType t) { return refusal(test::run_coro(trigger_clip(pool, e, ClipRequest{t}))); };
  const Refusal not_live{ErrorKind::NotLive, std::string(kNotLive)};
  const Refusal no_recording{ErrorKind::NoRecording, "no active recording"};
  const Refusal cooldown{ErrorKind::Cooldown, "cooldown active"};
  auto range = [&] {
    return refusal(test::run_coro(trigger_clip_range(e, TriggerType::Manual, std::nullopt, 0.0, 1.0, std::nullopt)));
  };
  EXPECT_EQ(trig(TriggerType::ChatSpike), not_live);
  EXPECT_EQ(range(), not_live);
  // A range that cannot be cut is refused before anything else, and takes no clip number.
  const std::pair<double, double> bad_ranges[] = {{20, 10}, {5, 5}, {-1, 3}};
  for (const auto& [from, to] : bad_ranges) {
    auto r = test::run_coro(trigger_clip_range(e, TriggerType::Manual, std::nullopt, from, to, std::nullopt));
    ASSERT_FALSE(r) << from << " " << to;
    EXPECT_EQ(r.error().kind, ErrorKind::BadInput) << r.error().message;
  }
  EXPECT_EQ(clip_engine_status(*e).clips_created, 0u);
  start_live_state(*e, "recording");
  // No recording yet: the cooldown check comes first and still takes effect.
  EXPECT_EQ(trig(TriggerType::ChatSpike), no_recording);
  EXPECT_EQ(range(), no_recording);
  EXPECT_EQ(last_clip_time_ms(*e), now);
  now += 59999;
  EXPECT_EQ(trig(TriggerType::ChatSpike), cooldown);
  EXPECT_EQ(trig(TriggerType::Keyword), cooldown);
  EXPECT_EQ(trig(TriggerType::Manual), no_recording) << "manual clips skip the cooldown";
  EXPECT_EQ(trig(TriggerType::VocalSpike), no_recording) << "exempt, and restarts it";
  EXPECT_EQ(last_clip_time_ms(*e), now);
  now += 60000;
  EXPECT_EQ(trig(TriggerType::Raid), no_recording);
  {
    std::unique_lock lk(e->recording_mutex);
    e->recording.active_recording = (dir / "rec.mkv").string();
    e->recording.recording_start_ms = now + 1000;  // the clock went back
  }
  EXPECT_EQ(trig(TriggerType::Manual), Refusal(ErrorKind::NoTimestampMapping, "no timestamp mapping"));
  pool.join();
}

TEST(Trigger, WindowsFromTheDatabase) {
  test::TempDir dir;
  auto db_path = dir / "vantorel.db";
  {
    auto conn = db::init_database(db_path);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec_batch("UPDATE chat_spike_config SET clip_pre_s = 12, clip_post_s = 0;"
                         "UPDATE highlight_rules SET clip_pre_s = 7, clip_post_s = 9;"
                         "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '25'),"
                         "('keyword_clip_post_s', 'x'), ('ai_clip_pre_s', '40'), ('ai_clip_post_s', '5');"));
  }
  auto e = engine_for(dir.path(), dir / "clips", db_path.string());
  struct Case {
    TriggerType t;
    double pre, post;
  } cases[] = {
      {TriggerType::ChatSpike, 12, 10},    {TriggerType::Highlight, 7, 9},   {TriggerType::Keyword, 25, 10},
      {TriggerType::VoiceKeyword, 25, 10}, {TriggerType::AiDecision, 40, 5}, {TriggerType::Raid, 30, 10},
      {TriggerType::VocalSpike, 15, 10},  // the seeded configuration keys
  };
  for (const auto& c : cases) {
    auto [pre, post] = clip_window_for_trigger(*e, c.t);
    EXPECT_EQ(pre, c.pre) << as_text(c.t);
    EXPECT_EQ(post, c.post) << as_text(c.t);
  }
  auto none = engine_for(dir.path(), dir / "clips", (dir / "missing" / "x.db").string());
  EXPECT_EQ(clip_window_for_trigger(*none, TriggerType::ChatSpike), (std::pair<double, double>{30, 10}));
}

TEST(Trigger, CutsTheWindowFromAGrowingRecording) {
  test::ScopedTz tz("America/New_York");
  test::TempDir dir;
  const auto started = std::time(nullptr);
  auto rec = dir / (test::local_stamp(started) + ".mkv");
  test::GrowingRecording writer(rec, 60);
  auto e = engine_for(dir.path(), dir / "clips");
  e->post_roll_margin_s = 2.0;
  // The watcher finds the file once it has seen it grow, with its start from the name.
  for (int i = 0; i < 300 && !active(*e); ++i) {
    poll_recording_watcher(*e);
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(active(*e), rec.string());
  EXPECT_EQ(e->recording.recording_start_ms, static_cast<std::int64_t>(started) * 1000);
  start_live_state(*e, "recording");
  // Let a few seconds be recorded before the trigger moment.
  std::this_thread::sleep_for(5s);
  asio::thread_pool pool(1);
  nlohmann::json meta = {{"clip_pre_s", 3}, {"clip_post_s", 1}, {"keyword", "pog"}};
  auto clip =
      test::run_coro(trigger_clip(pool, e, ClipRequest{TriggerType::Keyword, std::nullopt, std::nullopt, meta}));
  ASSERT_TRUE(clip) << clip.error().message;
  EXPECT_EQ(fs::path(clip->path).parent_path(), dir / "clips");
  EXPECT_EQ(fs::path(clip->path).filename().string().rfind("clip_keyword_", 0), 0u);
  EXPECT_EQ(fs::path(clip->path).extension(), ".mkv");
  EXPECT_EQ(clip->metadata, meta);
  EXPECT_EQ(clip->trigger, TriggerType::Keyword);
  EXPECT_DOUBLE_EQ(clip->end_seconds, clip->start_seconds + clip->duration);
  // The cut waits under a hidden partial name beside its own name, which
  // clip creation gives it once the row is written.
  EXPECT_EQ(fs::path(clip->partial_path).parent_path(), dir / "clips");
  EXPECT_TRUE(is_partial_output_name(fs::path(clip->partial_path).filename().string())) << clip->partial_path;
  EXPECT_FALSE(fs::exists(clip->path));
  auto p = test::probe(clip->partial_path);
  EXPECT_NEAR(p.duration, 4.0, 1.0);
  EXPECT_EQ(p.streams, "video,audio");
  // seconds_back 0 starts at the trigger position; a range ignores the cooldown.
  auto range = test::run_coro(trigger_clip_range(e, TriggerType::Manual, std::string("a/b"), 1.0, 3.0, std::nullopt));
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(fs::path(range->path).filename().string().rfind("a_b_manual_", 0), 0u);
  EXPECT_NEAR(test::probe(range->partial_path).duration, 2.0, 0.6);
  EXPECT_EQ(clip_engine_status(*e).clips_created, 2u);
  pool.join();
}

}  // namespace
}  // namespace vantorel
