// The live period on the running agent binary, as a streamer's setup makes
// it: a fake broadcaster that drops its connection and comes back idle, a
// microphone that plays generated audio in ffmpeg's place (every other ffmpeg
// run is the real one), a fake relay that answers the cloud speech-to-text
// and a fake model server for the stream summary. The outcome is read back
// through the agent's HTTP API, its log and its database.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <thread>

#include "clip/media_support.hpp"
#include "db/sqlite.hpp"
#include "fakes/audio_fakes.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"

// Its own namespace: the tests of this folder are compiled as one unit.
namespace vantorel::test::live_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kConnectLimit = 25s;
constexpr auto kClipLimit = 40s;

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// The agent with a fake broadcaster and the microphone in ffmpeg's place.
struct LiveRig {
  LiveRig() {
    agent.env["VANTOREL_RECORDING_DIR"] = rec_dir().string();
    agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
    agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
    agent.env["VANTOREL_OBS_RECONNECT_PAUSE_MS"] = "200";
    agent.env["VANTOREL_FFMPEG"] = mic.program().string();
    fs::create_directories(rec_dir());
  }

  fs::path rec_dir() const { return agent.dir / "rec"; }

  // The broadcaster reports `recording`; returns once the engine is live on it.
  ::testing::AssertionResult go_live(const fs::path& recording) {
    obs.record_started(recording.string());
    json status;
    if (!agent.poll([&] {
          status = agent.get_json("/api/clip/status");
          return status.is_object() && status.value("is_live", false) &&
                 status.value("active_recording", json()) == recording.string();
        }))
      return ::testing::AssertionFailure() << "not live: " << status.dump() << "\n" << agent.log();
    return ::testing::AssertionSuccess();
  }

  RunningAgent agent;
  FakeObs obs;
  FakeMicrophone mic{"sine=frequency=440:sample_rate=16000", 120, true};
};

// The broadcaster's connection drops while it records and it comes back with
// nothing running: the live period ends as a stop would have ended it.
TEST(LivePeriod, ABroadcasterBackIdleAfterADropEndsIt) {
  FakeModelServer models;
  LiveRig rig;
  rig.agent.env["VANTOREL_AI_API_KEY"] = "sk-summary";
  rig.agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  rig.agent.env["VANTOREL_AI_MODEL"] = "gpt-4o";
  rig.agent.env["VANTOREL_AI_AUTO_SUMMARY"] = "true";
  ASSERT_TRUE(rig.agent.set_config("stream_anchor", "recording"));
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();
  ASSERT_TRUE(rig.go_live(rig.rec_dir() / "2024-05-01 20-00-00.mkv"));
  EXPECT_EQ(rig.agent.text("SELECT mode FROM streams WHERE id = 1 AND ended_at IS NULL"), "recording");
  // The microphone is captured while live.
  ASSERT_TRUE(rig.agent.poll([&] { return rig.mic.runs().size() == 1; })) << rig.agent.log();

  rig.obs.drop();
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();

  // Not live, no recording, the row ended, the capture stopped, the summary asked for.
  json status;
  EXPECT_TRUE(rig.agent.poll([&] {
    status = rig.agent.get_json("/api/clip/status");
    return status.is_object() && !status.value("is_live", true) && status["active_recording"].is_null();
  })) << status.dump()
      << "\n"
      << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] {
    return rig.agent.scalar("SELECT COUNT(*) FROM streams WHERE id = 1 AND ended_at IS NOT NULL") == 1;
  })) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] {
    return rig.agent.log().find("[transcriber] stopping AudioCapture (not capturing)") != std::string::npos;
  })) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] { return !models.requests_to_chat().empty(); })) << rig.agent.log();
  for (int pid : rig.mic.pids()) EXPECT_TRUE(rig.agent.poll([&] { return !process_alive(pid); })) << pid;
  const auto obs_status = rig.agent.get_json("/api/obs/status");
  EXPECT_TRUE(obs_status.value("connected", false)) << obs_status.dump();
  EXPECT_FALSE(obs_status.value("is_recording", true)) << obs_status.dump();

  // Nothing is captured again while nothing is live.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rig.mic.runs().size(), 1u) << rig.agent.log();
  EXPECT_EQ(occurrences(rig.agent.log(), "[audio_capture] spawning ffmpeg"), 1u) << rig.agent.log();

  // A new recording opens a new row.
  ASSERT_TRUE(rig.go_live(rig.rec_dir() / "2024-05-01 21-00-00.mkv"));
  EXPECT_EQ(rig.agent.text("SELECT mode FROM streams WHERE id = 2 AND ended_at IS NULL"), "recording");
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

// The cloud speech backend hears laughter: the running agent cuts an
// audio-event clip from the growing recording and stores it.
TEST(CloudAudioEvents, LaughterFromTheSpeechBackendBecomesAClip) {
  FakeHttpServer relay;
  relay.route("POST", "/api/transcribe", [](const FakeRequest&) {
    return FakeResponse::json(200, R"j({"text":"ha ha ha","words":[
        {"type":"word","text":"ha","start":0.1,"end":0.3,"speaker_id":"spk_0"},
        {"type":"audio_event","text":"(laughter)","start":0.4,"end":1.6}]})j");
  });
  LiveRig rig;
  rig.agent.env["VANTOREL_RELAY_URL"] = relay.url();
  rig.agent.env["VANTOREL_RELAY_CODE"] = "PAIR-1";
  rig.agent.env["VANTOREL_RELAY_TOKEN"] = "relay-token";
  ASSERT_TRUE(rig.agent.set_config("cloud_audio_event_clip_pre_s", "2"));
  ASSERT_TRUE(rig.agent.set_config("cloud_audio_event_clip_post_s", "1"));
  {
    auto conn = db::open_db(rig.agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec_batch("INSERT INTO transcriber_config (chunk_seconds) SELECT 3 WHERE NOT EXISTS "
                         "(SELECT 1 FROM transcriber_config);"
                         "UPDATE transcriber_config SET enabled = 1, chunk_seconds = 3, "
                         "stt_backend = 'elevenlabs', cloud_audio_events = 1, cloud_trigger_laughter = 1;"));
  }
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();

  // No time in the name: the anchor is when the broadcaster reported it.
  const fs::path recording = rig.rec_dir() / "stream.mkv";
  GrowingRecording writer(recording, 90);
  ASSERT_TRUE(rig.agent.poll([&] { return fs::exists(recording) && fs::file_size(recording) > 0; }));
  ASSERT_TRUE(rig.go_live(recording));

  ASSERT_TRUE(rig.agent.poll(
      [&] { return rig.agent.scalar("SELECT COUNT(*) FROM clips WHERE trigger_type = 'cloud_audio_event'") >= 1; },
      kClipLimit))
      << rig.agent.log();
  EXPECT_EQ(rig.agent.text("SELECT label FROM clips WHERE trigger_type = 'cloud_audio_event' ORDER BY id LIMIT 1"),
            "laughter detected");
  EXPECT_EQ(rig.agent.text("SELECT recording_path FROM clips WHERE trigger_type = 'cloud_audio_event' LIMIT 1"),
            recording.string());
  auto meta = rig.agent.text("SELECT metadata FROM clips WHERE trigger_type = 'cloud_audio_event' LIMIT 1");
  ASSERT_TRUE(meta);
  const json m = json::parse(*meta, nullptr, false);
  EXPECT_EQ(m.value("event_type", ""), "laughter") << *meta;
  EXPECT_EQ(m.value("source", ""), "elevenlabs") << *meta;
  const fs::path file =
      rig.agent.text("SELECT clip_path FROM clips WHERE trigger_type = 'cloud_audio_event' LIMIT 1").value_or("");
  ASSERT_TRUE(fs::exists(file)) << file;
  const Probed p = probe(file);
  EXPECT_EQ(p.streams, "video,audio");
  EXPECT_GE(p.duration, 3.0 - 0.3) << file;
  EXPECT_LE(p.duration, 3.0 + 1.1) << file;
  EXPECT_EQ(rig.agent.log().find("clip jobs not available"), std::string::npos);
  EXPECT_FALSE(relay.requests_to("/api/transcribe").empty());
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test::live_e2e
