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

#include "clip/media_support.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

// Its own namespace: the tests of this folder are compiled as one unit.
namespace vantorel::test::clip_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr auto kConnectLimit = 25s;
constexpr auto kClipLimit = 30s;
// Recording made before the trigger: more than the longest pre-roll below.
constexpr auto kPreRoll = 5s;
constexpr const char* kZone = "Europe/Berlin";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The agent with a Twitch channel on a fake chat server, a fake broadcaster,
// and a recording growing in its recording directory.
class ClipRig {
public:
  ClipRig() {
    helix_.route("GET", "/helix/users", [](const FakeRequest& r) {
      if (r.query.empty()) return FakeResponse::json(200, R"({"data":[{"id":"1","login":"streamer"}]})");
      return FakeResponse::json(200, R"({"data":[{"id":"42","login":"mychan"}]})");
    });
    helix_.route("GET", "/helix/streams", [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[]})"); });
    agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
    agent.env["TZ"] = kZone;
    agent.env["VANTOREL_RECORDING_DIR"] = rec_dir().string();
    agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
    agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(obs.port());
    agent.env["VANTOREL_TWITCH_CHANNEL"] = "MyChan";
    agent.env["VANTOREL_TWITCH_TOKEN"] = "cliptoken";
    agent.env["VANTOREL_TWITCH_CLIENT_ID"] = "cid";
    agent.env["VANTOREL_ENDPOINT_TWITCH_IRC"] = irc_.url();
    agent.env["VANTOREL_ENDPOINT_TWITCH_HELIX"] = helix_.url();
    agent.env["VANTOREL_ENDPOINT_TWITCH_OAUTH"] = oauth_.url();
    agent.env["VANTOREL_ENDPOINT_TWITCH_WEB"] = web_.url();
    fs::create_directories(rec_dir());
  }

  fs::path rec_dir() const { return agent.dir / "rec"; }

  // Statements run on the agent's database before it starts (the detector
  // settings are read at start-up).
  ::testing::AssertionResult configure(const std::string& sql) {
    auto made = agent.set_config("stream_anchor", "recording");
    if (!made) return made;
    auto conn = db::open_db(agent.db_path());
    if (!conn) return ::testing::AssertionFailure() << conn.error().message;
    if (auto st = conn->exec_batch(sql); !st) return ::testing::AssertionFailure() << st.error().message;
    return ::testing::AssertionSuccess();
  }

  // Starts the agent, its chat and broadcaster sessions and the recording;
  // returns once the engine is live on it and a few seconds are recorded.
  ::testing::AssertionResult go_live() {
    if (auto started = agent.start(); !started) return started;
    events = std::make_unique<EventStreamReader>(agent.port, agent.token);
    if (events->status != 200) return ::testing::AssertionFailure() << "event stream " << events->status;
    chat_ = irc_.accept(kConnectLimit);
    if (!chat_) return ::testing::AssertionFailure() << "no chat connection\n" << agent.log();
    for (int i = 0; i < 4; ++i)  // CAP, PASS, NICK, JOIN
      if (!chat_->recv(kConnectLimit)) return ::testing::AssertionFailure() << "chat login incomplete";
    if (auto session = obs.accept_session(kConnectLimit); !session) return session << "\n" << agent.log();

    // Started just after a whole second, so that the time in the file name
    // (whole seconds) is the start of its picture.
    const std::int64_t second = now_ms() / 1000 + 1;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(second)));
    const std::time_t t = static_cast<std::time_t>(second);
    anchor_ms = second * 1000;
    recording = rec_dir() / (local_stamp(t) + ".mkv");
    writer_ = std::make_unique<GrowingRecording>(recording, 60);
    if (!agent.poll([&] { return fs::exists(recording) && fs::file_size(recording) > 0; }))
      return ::testing::AssertionFailure() << "the recording does not grow";
    obs.record_started(recording.string());
    json status;
    if (!agent.poll([&] {
          status = agent.get_json("/api/clip/status");
          return status.is_object() && status.value("is_live", false) &&
                 status.value("active_recording", json()) == recording.string();
        }))
      return ::testing::AssertionFailure() << "not live: " << status.dump() << "\n" << agent.log();
    std::this_thread::sleep_for(kPreRoll);
    return ::testing::AssertionSuccess();
  }

  // Chat lines from distinct viewers, in one frame.
  void chat(const std::vector<std::string>& lines) {
    std::string frame;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string user = "viewer" + std::to_string(i);
      frame += "@display-name=" + user + " :" + user + "!" + user + "@" + user +
               ".tmi.twitch.tv PRIVMSG #mychan :" + lines[i] + "\r\n";
    }
    chat_->send_text(frame);
    fired_ms = now_ms();
    chat_sent += lines.size();
  }

  // A raid of `viewers`; returns once its events row and its "event" are there.
  void raid(std::uint32_t viewers) {
    chat_->send_text("@display-name=Raider;login=raider;msg-id=raid;msg-param-viewerCount=" + std::to_string(viewers) +
                     " :tmi.twitch.tv USERNOTICE #mychan\r\n");
    fired_ms = now_ms();
    const std::string row = "SELECT COUNT(*) FROM events WHERE event_type = 'raid' AND stream_id = 1 AND amount = " +
                            std::to_string(viewers);
    EXPECT_TRUE(agent.poll([&] { return agent.scalar(row) == 1; })) << agent.log();
    auto published = events->wait_for("event", [&](const json& e) {
      return e.value("event_type", "") == "raid" && e.value("amount", 0u) == viewers && e.contains("id");
    });
    EXPECT_TRUE(published) << agent.log();
    if (published) {
      EXPECT_EQ(published->data.value("display_name", ""), "Raider");
    }
  }

  RunningAgent agent;
  FakeObs obs;
  std::unique_ptr<EventStreamReader> events;
  fs::path recording;
  std::int64_t anchor_ms = 0;  // the recording's start as its name gives it
  std::int64_t fired_ms = 0;   // when the trigger's last line or reading went out
  std::size_t chat_sent = 0;

private:
  ScopedTz tz_{kZone};
  FakeWsServer irc_{{.tls = true}};
  FakeHttpServer helix_{{.tls = true}}, oauth_{{.tls = true}}, web_{{.tls = true}};
  std::shared_ptr<FakeWsConnection> chat_;
  std::unique_ptr<GrowingRecording> writer_;
};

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

INSTANTIATE_TEST_SUITE_P(Triggers, ClipTriggerE2E, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace vantorel::test::clip_e2e
