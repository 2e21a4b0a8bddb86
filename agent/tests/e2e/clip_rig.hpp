#pragma once
// The agent binary with a growing recording, a fake broadcaster reporting
// it and a fake Twitch chat: the rig of the tests that need the clip engine
// live on a real recording (real ffmpeg, the broadcaster's file-name pattern
// in local time).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clip/media_support.hpp"
#include "db/sqlite.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test::clip_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

inline constexpr auto kConnectLimit = 25s;
inline constexpr auto kClipLimit = 30s;
// Recording made before the trigger: more than the longest pre-roll below.
inline constexpr auto kPreRoll = 5s;
inline constexpr const char* kZone = "Europe/Berlin";

inline std::int64_t now_ms() {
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
  // A recorder that holds `lag` of its picture in its buffers writes the
  // file that much behind the time its name gives.
  ::testing::AssertionResult go_live(std::chrono::milliseconds lag = std::chrono::milliseconds(0)) {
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
    std::this_thread::sleep_for(lag);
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

}  // namespace vantorel::test::clip_e2e
