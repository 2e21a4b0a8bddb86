// The clip engine on the running agent binary: a recording grows while the
// test runs (real ffmpeg, the broadcaster's file-name pattern in local time),
// a fake broadcaster reports it and sends its level meters, a fake Twitch
// chat sends the lines and the raids. Each trigger gives one clip row and one
// file of its own window, checked with ffprobe; the outcome is read back
// through the agent's HTTP API, its event stream and its database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/clip_rig.hpp"

// Its own namespace: the tests of this folder are compiled as one unit.
namespace vantorel::test::clip_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::vector<std::string> numbered(const std::string& text, int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(text + " " + std::to_string(i));
  return out;
}

struct TriggerCase {
  const char* name;
  const char* setup;  // the trigger's window and detector settings
  std::function<void(ClipRig&)> fire;
  const char* trigger;
  double pre = 0, post = 0;
  const char* metadata;  // the stored metadata
};

const TriggerCase kCases[] = {
    {"Keyword",
     "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '3'), ('keyword_clip_post_s', '1');",
     [](ClipRig& r) {
       r.chat({"clip it!", "CLIP IT", "omg clip it"});
     },
     "keyword", 3, 1, R"({"count":3,"keyword":"CLIP IT","window_s":10})"},
    // Twenty lines in a moment against a 120 s baseline: 4/s against 0.17/s.
    {"ChatSpike", "UPDATE chat_spike_config SET clip_pre_s = 2, clip_post_s = 3;",
     [](ClipRig& r) { r.chat(numbered("hello there", 20)); }, "chat_spike", 2, 3,
     R"({"baseline":0.2,"rate":4.0,"ratio":24.0})"},
    // One emote from every viewer over a 5 s window: the score reaches 0.7
    // at the thirteenth line (velocity 0.26, emote and diversity 1); too few
    // lines for a rate spike, no keyword among them.
    {"HypeBurst", "UPDATE chat_analysis_config SET window_seconds = 5, clip_pre_s = 4, clip_post_s = 1;",
     [](ClipRig& r) { r.chat(numbered("Kreygasm", 15)); }, "chat_hype", 4, 1,
     R"({"diversity":1.0,"emote_factor":1.0,"hype_score":0.7,"top_emote":"Kreygasm","total_messages":13,)"
     R"("unique_users":13,"velocity":0.26})"},
    // 200 quiet meter readings, then (well past the 2 s current window, even
    // if the quiet ones are read late) a loud one: 0.8 against the minute's
    // RMS of 0.057.
    {"AudioSpike", "UPDATE audio_rules SET clip_pre_s = 3, clip_post_s = 2;",
     [](ClipRig& r) {
       for (int i = 0; i < 200; ++i) r.obs.meters("Mic/Aux", 0.01f);
       std::this_thread::sleep_for(4s);
       for (int i = 0; i < 3; ++i) r.obs.meters("Mic/Aux", 0.8f);
       r.fired_ms = now_ms();
       // The reading reaches the event stream with the next meters a second on.
       std::this_thread::sleep_for(1200ms);
       r.obs.meters("Mic/Aux", 0.8f);
       auto reading = r.events->wait_for("audio-analysis", [](const json& a) {
         return a.value("spike_ratio", 0.0) >= 2.5 && a.value("current_energy", 0.0) > 0.7;
       });
       EXPECT_TRUE(reading) << r.agent.log();
     },
     "audio_spike", 3, 2, R"({"energy_ratio":14.0})"},
    {"RaidOf50", "UPDATE event_rules SET clip_pre_s = 2, clip_post_s = 1 WHERE event_type = 'raid';",
     [](ClipRig& r) { r.raid(50); }, "raid", 2, 1,
     R"({"amount":50,"clip_post_s":1,"clip_pre_s":2,"username":"Raider"})"},
    // Below the rule's 50: the row and the event, no clip. A raid clip job
    // would have been started before the row was written and would hold the
    // global cooldown, so the keyword clip after it shows there was none.
    {"RaidOf49",
     "UPDATE event_rules SET clip_pre_s = 2, clip_post_s = 1 WHERE event_type = 'raid';"
     "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '3'), ('keyword_clip_post_s', '1');",
     [](ClipRig& r) {
       r.raid(49);
       r.chat({"clip it", "clip it", "clip it"});
     },
     "keyword", 3, 1, R"({"count":3,"keyword":"CLIP IT","window_s":10})"},
};

class ClipTriggerE2E : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(ClipTriggerE2E, GivesOneClipOfItsWindowFromTheGrowingRecording) {
  const TriggerCase& c = GetParam();
  ClipRig rig;
  ASSERT_TRUE(rig.configure(c.setup));
  ASSERT_TRUE(rig.go_live());
  EXPECT_EQ(rig.agent.text("SELECT mode FROM streams WHERE id = 1 AND ended_at IS NULL"), "recording");

  c.fire(rig);

  auto announced = rig.events->wait_for(
      "new-clip", [&](const json& clip) { return clip.value("trigger_type", "") == c.trigger; }, kClipLimit);
  ASSERT_TRUE(announced) << rig.agent.log();
  ASSERT_TRUE(rig.agent.poll([&] { return rig.agent.scalar("SELECT COUNT(*) FROM clips") >= 1; })) << rig.agent.log();
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM clips"), 1);
  EXPECT_EQ(rig.agent.text("SELECT trigger_type FROM clips"), c.trigger);
  EXPECT_EQ(rig.agent.scalar("SELECT stream_id FROM clips"), 1);
  EXPECT_EQ(rig.agent.text("SELECT recording_path FROM clips"), rig.recording.string());
  auto stored = rig.agent.text("SELECT metadata FROM clips");
  ASSERT_TRUE(stored);
  EXPECT_EQ(json::parse(*stored, nullptr, false), json::parse(c.metadata)) << *stored;

  // The file: in the clips directory, both streams, the trigger's window
  // (a stream copy starts at a key frame before the start; one every 0.5 s).
  const fs::path file = rig.agent.text("SELECT clip_path FROM clips").value_or("");
  ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(file.parent_path(), rig.agent.dir / "data" / "clips");
  const Probed p = probe(file);
  EXPECT_EQ(p.streams, "video,audio");
  EXPECT_GE(p.duration, c.pre + c.post - 0.3) << file;
  EXPECT_LE(p.duration, c.pre + c.post + 1.1) << file;
  // The row holds the length really cut, from the trigger's offset into
  // the recording (its anchor the time in the file name).
  auto start = rig.agent.scalar("SELECT CAST(ROUND(start_seconds * 1000) AS INTEGER) FROM clips");
  auto length = rig.agent.scalar("SELECT CAST(ROUND((end_seconds - start_seconds) * 1000) AS INTEGER) FROM clips");
  ASSERT_TRUE(start && length);
  EXPECT_NEAR(static_cast<double>(*length) / 1000.0, p.duration, 0.05);
  const double expected_start = static_cast<double>(rig.fired_ms - rig.anchor_ms) / 1000.0 - c.pre;
  EXPECT_NEAR(static_cast<double>(*start) / 1000.0, expected_start, 1.5);

  // The engine's status and the chat count.
  const json status = rig.agent.get_json("/api/clip/status");
  EXPECT_EQ(status.value("clips_created", 0u), 1u) << status.dump();
  EXPECT_TRUE(status.value("is_live", false));
  EXPECT_TRUE(rig.agent.poll([&] {
    auto s = rig.agent.get_json("/api/stream-stats");
    return s.is_object() && s["twitch"].value("message_count", std::size_t{0}) == rig.chat_sent;
  })) << rig.agent.get_json("/api/stream-stats").dump();

  // The recording stops: the stream row ends and the engine is no longer live.
  rig.obs.record_stopped(rig.recording.string());
  EXPECT_TRUE(rig.agent.poll([&] {
    return rig.agent.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NOT NULL") == 1 &&
           !rig.agent.get_json("/api/clip/status").value("is_live", true);
  })) << rig.agent.log();
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE stream_id = 1"),
            static_cast<std::int64_t>(rig.chat_sent));
}

// A recorder that writes its file 5 s behind the moment: a keyword clip with
// a 1 s post-roll is due before the file holds its end. The cut waits for the
// recording and holds the whole window, and the row says what was cut.
TEST(ClipNearTheRecordingsEnd, WaitsUntilTheRecordingHoldsItsEnd) {
  ClipRig rig;
  ASSERT_TRUE(rig.configure(
      "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '3'), ('keyword_clip_post_s', '1');"));
  ASSERT_TRUE(rig.go_live(5s));
  rig.chat({"clip it", "clip it", "clip it"});
  ASSERT_TRUE(rig.events->wait_for(
      "new-clip", [](const json& c) { return c.value("trigger_type", "") == "keyword"; }, kClipLimit))
      << rig.agent.log();
  ASSERT_TRUE(rig.agent.poll([&] { return rig.agent.text("SELECT clip_path FROM clips").has_value(); }));
  const fs::path file = *rig.agent.text("SELECT clip_path FROM clips");
  const Probed p = probe(file);
  EXPECT_GE(p.duration, 4.0 - 0.3) << file << "\n" << rig.agent.log();
  EXPECT_LE(p.duration, 4.0 + 1.1) << file;
  auto length = rig.agent.scalar("SELECT CAST(ROUND((end_seconds - start_seconds) * 1000) AS INTEGER) FROM clips");
  ASSERT_TRUE(length);
  EXPECT_NEAR(static_cast<double>(*length) / 1000.0, p.duration, 0.05);
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM clips"), 1);
}

INSTANTIATE_TEST_SUITE_P(Triggers, ClipTriggerE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantorel::test::clip_e2e
