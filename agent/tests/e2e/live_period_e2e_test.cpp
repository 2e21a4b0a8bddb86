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
#include <fstream>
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

// Adds `n` bytes at the end of `file`, as a broadcaster writing its recording.
void append(const fs::path& file, std::size_t n) {
  std::ofstream(file, std::ios::binary | std::ios::app) << std::string(n, 'x');
}

constexpr const char* kGoneEnd = "[obs] still unreachable and no recording growing, ending the live period";
constexpr const char* kStillGrows = "[obs] unreachable but the recording still grows, staying live";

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

  bool stream_ended(std::int64_t id) {
    return agent.scalar("SELECT COUNT(*) FROM streams WHERE id = " + std::to_string(id) +
                        " AND ended_at IS NOT NULL") == 1;
  }

  // Live on `recording`, in the open row `id`, and no other row.
  ::testing::AssertionResult live_in(std::int64_t id, const fs::path& recording) {
    const json status = agent.get_json("/api/clip/status");
    if (!status.is_object() || !status.value("is_live", false) ||
        status.value("active_recording", json()) != recording.string())
      return ::testing::AssertionFailure() << "not live on " << recording << ": " << status.dump();
    const json current = agent.get_json("/api/streams/current");
    if (current.value("stream_id", json()) != id) return ::testing::AssertionFailure() << current.dump();
    if (agent.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL") != 1 ||
        agent.scalar("SELECT MAX(id) FROM streams") != id)
      return ::testing::AssertionFailure() << "other rows than " << id;
    return ::testing::AssertionSuccess();
  }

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

// The broadcaster quits for good while its recording no longer grows: once
// it has stayed away for the pause the live period ends as a stop ends it,
// and a broadcaster back later with a recording running starts a new one.
TEST(LivePeriod, ABroadcasterGoneForGoodEndsItAndOneBackRecordingStartsANewOne) {
  LiveRig rig;
  rig.agent.env["VANTOREL_OBS_GONE_MS"] = "1500";
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();
  const fs::path first = rig.rec_dir() / "2024-05-01 20-00-00.mkv";
  append(first, 4096);
  ASSERT_TRUE(rig.go_live(first));
  ASSERT_TRUE(rig.agent.poll([&] { return rig.mic.runs().size() == 1; })) << rig.agent.log();
  EventStreamReader events(rig.agent.port, rig.agent.token);
  ASSERT_EQ(events.status, 200u);

  rig.obs.kill();
  EXPECT_TRUE(rig.agent.poll([&] { return rig.stream_ended(1); }, 30s)) << rig.agent.log();
  EXPECT_TRUE(events.wait_for("status", [](const json& s) {
    return s.is_object() && !s.value("is_live", true) && s["active_recording"].is_null();
  })) << rig.agent.log();
  EXPECT_TRUE(rig.agent.get_json("/api/streams/current")["stream_id"].is_null());
  EXPECT_EQ(occurrences(rig.agent.log(), kGoneEnd), 1u) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] {
    return rig.agent.log().find("[transcriber] stopping AudioCapture (not capturing)") != std::string::npos;
  })) << rig.agent.log();

  // Back, recording into a new file.
  const fs::path second = rig.rec_dir() / "2024-05-01 21-00-00.mkv";
  append(second, 4096);
  rig.obs.restart();
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit, rig.rec_dir().string())) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] { return rig.live_in(2, second); })) << rig.live_in(2, second) << rig.agent.log();
  EXPECT_EQ(rig.agent.text("SELECT mode FROM streams WHERE id = 2"), "recording");
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

// The broadcaster's connection is gone but its recording keeps growing, as
// when only its WebSocket server went down: the period stays live for as
// long as the file grows, and ends once it stops.
TEST(LivePeriod, ARecordingThatStillGrowsKeepsItLiveWhileTheBroadcasterIsAway) {
  LiveRig rig;
  rig.agent.env["VANTOREL_OBS_GONE_MS"] = "1500";
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();
  const fs::path recording = rig.rec_dir() / "2024-05-01 20-00-00.mkv";
  append(recording, 4096);
  ASSERT_TRUE(rig.go_live(recording));

  rig.obs.kill();
  // Two looks past the pause found it grown.
  EXPECT_TRUE(rig.agent.poll(
      [&] {
        append(recording, 1024);
        return occurrences(rig.agent.log(), kStillGrows) >= 2;
      },
      60s))
      << rig.agent.log();
  EXPECT_TRUE(rig.live_in(1, recording)) << rig.agent.log();
  EXPECT_EQ(rig.agent.log().find(kGoneEnd), std::string::npos) << rig.agent.log();

  // The file stops growing.
  EXPECT_TRUE(rig.agent.poll([&] { return rig.stream_ended(1); }, 30s)) << rig.agent.log();
  EXPECT_FALSE(rig.agent.get_json("/api/clip/status").value("is_live", true));
  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
}

// The broadcaster comes back, still recording, before the pause is over:
// the same period goes on, also once the pause would have passed.
TEST(LivePeriod, ABroadcasterBackBeforeThePauseKeepsTheSamePeriod) {
  LiveRig rig;
  rig.agent.env["VANTOREL_OBS_GONE_MS"] = "6000";
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit)) << rig.agent.log();
  const fs::path recording = rig.rec_dir() / "2024-05-01 20-00-00.mkv";
  append(recording, 4096);
  ASSERT_TRUE(rig.go_live(recording));

  const std::string failed = "[obs] connection error";
  const std::size_t failed_before = occurrences(rig.agent.log(), failed);
  rig.obs.kill();
  ASSERT_TRUE(rig.agent.poll([&] { return occurrences(rig.agent.log(), failed) > failed_before; })) << rig.agent.log();
  rig.obs.restart();
  ASSERT_TRUE(rig.obs.accept_session(kConnectLimit, rig.rec_dir().string())) << rig.agent.log();
  ASSERT_TRUE(rig.agent.poll([&] { return occurrences(rig.agent.log(), "[obs] initial state query complete") == 2; }))
      << rig.agent.log();

  // Well past the pause, with the file unchanged since the drop.
  std::this_thread::sleep_for(9s);
  EXPECT_TRUE(rig.live_in(1, recording)) << rig.agent.log();
  EXPECT_EQ(rig.agent.log().find(kGoneEnd), std::string::npos) << rig.agent.log();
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
