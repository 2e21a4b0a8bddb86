// Settings traced end to end on the running agent binary: a value written
// through the settings routes is the one the running parts use at once,
// with no restart, as the fakes on 127.0.0.1, the files on disk and the
// agent's own answers show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "clip/recording_agent.hpp"
#include "fakes/fake_obs.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/fake_twitch.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(RoomOnTheRunningAgent, ANewClipsFolderTakesEveryCutAndTrim) {
  RecordingAgent rig;
  ASSERT_TRUE(rig.start_recording(3));
  const json before = rig.cut_range(0, 1.5);
  ASSERT_TRUE(before.contains("id")) << before;
  EXPECT_EQ(fs::path(before["path"].get<std::string>()).parent_path(), rig.first_clips);

  const fs::path moved = rig.agent.dir / "clips-moved";
  ASSERT_TRUE(rig.put_config({{"clips_dir", moved.string()}}));
  EXPECT_TRUE(fs::is_directory(moved)) << "the new folder is made at once";

  // A new cut goes to the new folder.
  const json after = rig.cut_range(0.5, 2);
  ASSERT_TRUE(after.contains("id")) << after;
  EXPECT_EQ(fs::path(after["path"].get<std::string>()).parent_path(), moved);

  // A trim of the clip cut before the change is written there too.
  const std::string id = std::to_string(before["id"].get<std::int64_t>());
  auto r = rig.agent.request("POST", "/api/clips/" + id + "/accept-trim", R"({"start":0.2,"end":1.2})");
  ASSERT_EQ(r.status, 200u) << r.body << "\n" << rig.agent.log();
  const auto trimmed = rig.agent.text("SELECT clip_path FROM clips WHERE id = " + id);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(fs::path(*trimmed).parent_path(), moved);
  EXPECT_TRUE(fs::exists(*trimmed));

  // And the clip cut into the new folder is served from there.
  r = rig.agent.request("GET", "/api/clips/" + std::to_string(after["id"].get<std::int64_t>()) + "/file");
  EXPECT_EQ(r.status, 200u);
}

TEST(RoomOnTheRunningAgent, ANewClipWindowShapesTheNextClip) {
  RecordingAgent rig;
  rig.agent.env["VANTOREL_CLIP_PRE_SECONDS"] = "6";
  rig.agent.env["VANTOREL_CLIP_POST_SECONDS"] = "2";
  ASSERT_TRUE(rig.start_recording(4));
  ASSERT_TRUE(rig.put_config({{"clip_pre_seconds", "2"}, {"clip_post_seconds", "1"}}));
  EXPECT_EQ(rig.agent.get_json("/api/config").value("clip_pre_seconds", ""), "2");

  auto r = rig.agent.request("POST", "/api/clip", R"({"label":"window"})");
  ASSERT_EQ(r.status, 200u) << r.body << "\n" << rig.agent.log();
  const std::string id = std::to_string(json::parse(r.body)["id"].get<std::int64_t>());
  // Two seconds before the press and one after: three, where the start-up
  // window would have cut eight.
  const auto span = rig.agent.text("SELECT CAST(end_seconds - start_seconds AS TEXT) FROM clips WHERE id = " + id);
  ASSERT_TRUE(span);
  EXPECT_NEAR(std::stod(*span), 3.0, 0.6) << rig.agent.log();
}

TEST(RoomOnTheRunningAgent, ANewRelayAddressAndCodeMoveTheLink) {
  FakeRelay first, second;
  second.set_credentials("SECOND-CODE", first.token());
  RunningAgent agent;
  for (const auto& [k, v] : first.agent_env()) agent.env[k] = v;
  agent.env["VANTOREL_RELAY_RECONNECT_MS"] = "200";
  ASSERT_TRUE(agent.start());
  auto link = first.accept(30s);
  ASSERT_TRUE(link) << agent.log();

  auto r =
      agent.request("PUT", "/api/config", json({{"relay_url", second.url()}, {"relay_code", second.code()}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  // The old link is given up and the new one opened with the new code.
  EXPECT_TRUE(link->ws().wait_closed(20s)) << agent.log();
  auto moved = second.accept(30s);
  ASSERT_TRUE(moved) << agent.log();
  EXPECT_EQ(moved->ws().target(), "/ws/relay/SECOND-CODE");
  EXPECT_EQ(moved->ws().header("authorization"), "Bearer " + first.token());
  // The code every relay request uses is the new one.
  EXPECT_EQ(agent.get_json("/api/relay-credentials").value("relay_code", ""), "SECOND-CODE");
  EXPECT_EQ(first.link_count(), 1u);
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

// The README's settings, each written through the route on one running
// agent and its effect checked on that agent.
TEST(RoomOnTheRunningAgent, EverySettingTakesEffectWithoutARestart) {
  RunningAgent agent;
  const fs::path rec_first = agent.dir / "rec-first";
  agent.env["VANTOREL_RECORDING_DIR"] = rec_first.string();
  ASSERT_TRUE(agent.start());
  const fs::path data = agent.dir / "data";

  struct Case {
    const char* name;
    json body;
    std::function<bool()> in_effect;
  };
  const fs::path rec_moved = agent.dir / "rec-moved";
  const fs::path engine = data / "engines" / "faster-whisper-own";
  fs::create_directories(engine.parent_path());
  std::ofstream(engine) << "#!/bin/sh\n";
  fs::permissions(engine, fs::perms::owner_all);
  auto growing = [&](const fs::path& file) {
    // The watcher adopts a file once it has seen it grow.
    std::ofstream(file, std::ios::app) << std::string(4096, 'x');
    agent.request("POST", "/api/clip/poll", "");
    std::ofstream(file, std::ios::app) << std::string(4096, 'y');
    agent.request("POST", "/api/clip/poll", "");
    return agent.get_json("/api/clip/status").value("active_recording", json(nullptr)) == json(file.string());
  };
  const std::vector<Case> cases = {
      {"the recording folder the watcher scans",
       {{"recording_dir", rec_moved.string()}},
       [&] {
         fs::create_directories(rec_moved);
         return growing(rec_moved / "2026-01-01 10-00-00.mkv");
       }},
      {"the speech engine's path",
       {{"whisper_cli_path", engine.string()}},
       [&] {
         const json s = agent.get_json("/api/stt-engine/status");
         return s.value("installed", false) && s.value("path", "") == engine.string();
       }},
      {"the clip window",
       {{"clip_pre_seconds", "12"}, {"clip_post_seconds", "4"}},
       [&] {
         const json c = agent.get_json("/api/config");
         return c.value("clip_pre_seconds", "") == "12" && c.value("clip_post_seconds", "") == "4";
       }},
      {"the relay code",
       {{"relay_code", "NEW-CODE"}},
       [&] { return agent.get_json("/api/relay-credentials").value("relay_code", "") == "NEW-CODE"; }},
      {"the backup settings",
       {{"backup_enabled", "false"},
        {"backup_cloud_enabled", "true"},
        {"backup_cloud_destination", "offsite"},
        {"backup_local_retention", "+3"}},
       [&] {
         const json b = agent.get_json("/api/backup");
         return b.is_object() && !b.value("backup_enabled", true) && b.value("cloud_enabled", false) &&
                b.value("cloud_destination", "") == "offsite" && b.value("local_retention", 0) == 3;
       }},
      {"the speech engine archive's digest",
       {{"stt_engine_archive_sha256", "not-a-digest"}},
       [&] {
         // Without the setting the install is refused for a digest that is not set.
         auto r = agent.request("POST", "/api/stt-engine/download");
         const json e = json::parse(r.body, nullptr, false);
         return r.status == 500u && e.is_object() &&
                e.value("error", "").starts_with("stt_engine_archive_sha256 is not a SHA-256 digest");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = agent.request("PUT", "/api/config", c.body.dump());
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(agent.poll(c.in_effect)) << agent.log();
  }
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

// The Twitch token of the environment can be cleared and given back: a
// stored empty token logs in without one, a deleted one lets the
// environment's apply again; each reaches the running connector.
TEST(RoomOnTheRunningAgent, TheEnvironmentsTwitchTokenCanBeClearedAndComesBack) {
  FakeTwitch twitch;
  auto& irc = twitch.irc;
  RunningAgent agent;
  twitch.serve(agent, "somechan", "tokenfromenvone");
  ASSERT_TRUE(agent.start());

  // The login line that carries the credential (PASS, or NICK for an anonymous login).
  auto login = [&](std::shared_ptr<FakeWsConnection> conn) {
    for (int i = 0; i < 4; ++i) {
      auto line = conn->recv(10s);
      if (!line) return std::string("no line");
      if (line->starts_with("PASS ") || line->starts_with("NICK ")) return *line;
    }
    return std::string("no login");
  };
  auto first = irc.accept(25s);
  ASSERT_TRUE(first) << agent.log();
  EXPECT_EQ(login(first), "PASS oauth:tokenfromenvone");

  struct Step {
    const char* name;
    const char* method;
    const char* path;
    const char* body;
    std::string starts;  // how the next login begins
  };
  const Step steps[] = {
      {"a stored empty token clears the environment's", "PUT", "/api/secrets", R"({"twitch_token":""})",
       "NICK justinfan"},
      {"the deleted row lets the environment's apply again", "DELETE", "/api/secrets/twitch_token", "",
       "PASS oauth:tokenfromenvone"},
  };
  auto conn = first;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto r = agent.request(s.method, s.path, s.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_TRUE(conn->wait_closed(10s)) << agent.log();
    conn = irc.accept(25s);
    ASSERT_TRUE(conn) << agent.log();
    EXPECT_TRUE(login(conn).starts_with(s.starts)) << agent.log();
  }
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  EXPECT_EQ(agent.log().find("tokenfromenvone"), std::string::npos) << "the token reached the log";
}

}  // namespace
}  // namespace vantorel::test
