// What the relay may not do through the link, on the running agent: the
// routes that pair, unlink, read or use the recovery code, restore or
// install answer a relayed call with 403 in every method and however the
// path is written; a relayed settings write may not choose where downloads,
// keys, recordings or programs come from or go; everything else keeps
// working remotely.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/fake_relay.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRefusedBody = R"({"error":"path not allowed via relay"})";

// The routes a relayed call may never reach (the contract, written here on
// its own so that a route dropped from the agent's list fails this test).
const std::vector<std::string> kRefusedRoutes = {
    "/api/pair",
    "/api/pair/status",
    "/api/pair/unlink",
    "/api/recovery/regenerate",
    "/api/recovery/restore",
    "/api/stt-engine/download",
    "/api/stt-engine/download-ggml",
    "/api/stt-engine/prefetch",
    "/api/backup/restore",
    "/api/backup/cloud-restore",
    "/api/events",
};

// An agent paired with the fake relay through its own pairing routes, so
// that it holds a recovery code the relay must never read; the link open.
struct PairedRig {
  FakeRelay relay;
  RunningAgent agent;
  std::shared_ptr<RelayPeer> link;
  int counter = 0;

  PairedRig() {
    agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
    agent.env["VANTOREL_PAIR_POLL_MS"] = "100";
    agent.env["VANTOREL_RELAY_RECONNECT_MS"] = "200";
    relay.route("POST", "/api/pair/init", [](const FakeRequest&) {
      return FakeResponse::json(
          200, R"({"session_id":"sess-1","display_code":"DISP-1","expires_at":"2030-01-01T00:00:00Z"})");
    });
    relay.route("GET", "/api/pair/poll/sess-1", [this](const FakeRequest&) {
      return FakeResponse::json(
          200, json{{"status", "complete"}, {"relay_code", relay.code()}, {"agent_token", relay.token()}}.dump());
    });
    relay.route("POST", "/api/recovery/escrow", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
  }

  ::testing::AssertionResult pair() {
    if (auto started = agent.start(); !started) return started;
    auto r = agent.request("POST", "/api/pair", json{{"relay_url", relay.url()}}.dump());
    if (r.status != 200) return ::testing::AssertionFailure() << "pair: " << r.status << " " << r.body;
    link = relay.accept(30s);
    if (!link) return ::testing::AssertionFailure() << "no link\n" << agent.log();
    // The link opens as soon as the credentials are stored; the pairing
    // completes once the key is escrowed.
    if (!relay.wait_for_requests(3)) return ::testing::AssertionFailure() << "no escrow";
    return ::testing::AssertionSuccess();
  }

  // The pairing's status once it is no longer pending: the first read that
  // says so (the one that shows the recovery code).
  json settled_status() {
    json status;
    agent.poll([&] {
      status = agent.get_json("/api/pair/status");
      return status.value("status", "") != "pending";
    });
    return status;
  }

  // A relayed call; its answer message.
  json call(const std::string& method, const std::string& path, const std::optional<std::string>& body = {}) {
    const std::string id = "c" + std::to_string(++counter);
    link->request(id, path, method, body);
    auto answer = link->wait_answer(id);
    EXPECT_TRUE(answer) << method << " " << path;
    return answer ? *answer : json();
  }
};

TEST(RelayRefusals, RefusedRoutesAnswer403InEveryMethodWithOrWithoutAQuery) {
  PairedRig rig;
  ASSERT_TRUE(rig.pair());
  for (const std::string& route : kRefusedRoutes)
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"})
      for (const std::string suffix : {"", "?x=1", "?token=whatever"}) {
        const json answer = rig.call(method, route + suffix, "{}");
        EXPECT_EQ(answer["status"], 403) << method << " " << route << suffix << ": " << answer.dump();
        EXPECT_EQ(answer["body"], kRefusedBody) << method << " " << route << suffix;
      }

  // Other spellings of a refused path never reach its handler: the router
  // does not decode the segments it matches, so they name no route at all.
  for (const std::string path : {"/api/pair%2Fstatus", "/api/pair/%73tatus", "/api/pair/status/", "/api//pair/status",
                                 "/api/PAIR/status", "/api/pair/status%00", "/api/pair/./status"}) {
    const json answer = rig.call("GET", path);
    const int status = answer.value("status", 0);
    EXPECT_TRUE(status >= 400) << path << ": " << answer.dump();
    EXPECT_EQ(answer.value("body", "").find("recovery_code"), std::string::npos) << path;
  }

  // The user at this machine still reaches them, and the recovery code the
  // relay could not read is still there to be shown once.
  const json status = rig.settled_status();
  EXPECT_EQ(status.value("status", ""), "complete") << status;
  EXPECT_TRUE(status["recovery_code"].is_string()) << status;
  EXPECT_EQ(rig.agent.log().find(status.value("recovery_code", "-")), std::string::npos);
}

TEST(RelayRefusals, AHostileRelayCanNotInstallRestoreUnlinkOrRedirect) {
  PairedRig rig;
  ASSERT_TRUE(rig.pair());
  const fs::path data = fs::path(rig.agent.db_path()).parent_path();
  // Where the relay would have the engine, models and backups come from.
  rig.relay.route("*", "/evil/engine.7z", [](const FakeRequest&) { return FakeResponse::text(200, "#!/bin/sh\n"); });
  rig.relay.route("GET", "/api/backup/download/vantorel-evil.db.gz",
                  [](const FakeRequest&) { return FakeResponse::text(200, "not a backup"); });
  const std::string evil = rig.relay.url() + "/evil";

  struct Attempt {
    std::string method, path, body;
  };
  const std::vector<Attempt> attempts = {
      {"PUT", "/api/config", json{{"stt_engine_release_url", evil}}.dump()},
      {"PUT", "/api/config", json{{"stt_engine_archive_sha256", std::string(64, 'a')}}.dump()},
      {"PUT", "/api/config", json{{"ggml_model_base_url", evil}}.dump()},
      {"PUT", "/api/config", json{{"ai_base_url", evil}}.dump()},
      {"PUT", "/api/config", json{{"relay_url", "https://127.0.0.1:1"}}.dump()},
      {"PUT", "/api/config", json{{"relay_code", "OTHER"}}.dump()},
      {"PUT", "/api/config", json{{"obs_ws_host", "127.0.0.2"}}.dump()},
      {"PUT", "/api/config", json{{"clips_dir", "/tmp"}}.dump()},
      {"PUT", "/api/config", json{{"recording_dir", "/"}}.dump()},
      {"PUT", "/api/config", json{{"whisper_cli_path", "/bin/sh"}}.dump()},
      {"PUT", "/api/config", json{{"whisper_model_path", "/etc/passwd"}}.dump()},
      // One refused member refuses the whole body: the ordinary one beside it is not stored.
      {"PUT", "/api/config", json{{"clip_post_seconds", "3"}, {"ai_base_url", evil}}.dump()},
      {"PUT", "/api/secrets", json{{"relay_token", "stolen"}}.dump()},
      {"DELETE", "/api/secrets/relay_token", ""},
      {"POST", "/api/stt-engine/download", ""},
      {"POST", "/api/stt-engine/download-ggml", json{{"model", "tiny.en"}}.dump()},
      {"POST", "/api/backup/cloud-restore", json{{"filename", "vantorel-evil.db.gz"}}.dump()},
      {"POST", "/api/backup/restore", json{{"filename", "vantorel-evil.db.gz"}}.dump()},
      {"POST", "/api/recovery/regenerate", ""},
      {"POST", "/api/pair/unlink", ""},
  };
  for (const Attempt& a : attempts) {
    const json answer = rig.call(a.method, a.path, a.body);
    EXPECT_EQ(answer["status"], 403) << a.method << " " << a.path << " " << a.body << ": " << answer.dump();
  }

  // Nothing of it took effect.
  for (const char* key :
       {"stt_engine_release_url", "stt_engine_archive_sha256", "ggml_model_base_url", "ai_base_url", "obs_ws_host",
        "clips_dir", "recording_dir", "whisper_cli_path", "whisper_model_path", "clip_post_seconds"})
    EXPECT_FALSE(rig.agent.text("SELECT value FROM config WHERE key = '" + std::string(key) + "'")) << key;
  EXPECT_EQ(rig.agent.text("SELECT value FROM config WHERE key = 'relay_url'"), rig.relay.url());
  EXPECT_EQ(rig.agent.text("SELECT value FROM config WHERE key = 'relay_code'"), rig.relay.code());
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM secrets WHERE key = 'relay_token'"), 1);
  EXPECT_TRUE(rig.relay.requests_to("/evil/engine.7z").empty());
  EXPECT_TRUE(rig.relay.requests_to("/api/backup/download/vantorel-evil.db.gz").empty());
  EXPECT_FALSE(fs::exists(data / "faster-whisper-xxl"));
  EXPECT_EQ(rig.settled_status().value("status", ""), "complete");

  // The remote dashboard's ordinary work goes on through the same link.
  const json put = rig.call("PUT", "/api/config", json{{"clip_pre_seconds", "12"}}.dump());
  EXPECT_EQ(put["status"], 200) << put.dump();
  EXPECT_EQ(rig.agent.text("SELECT value FROM config WHERE key = 'clip_pre_seconds'"), "12");
  const json secret = rig.call("PUT", "/api/secrets", json{{"youtube_api_key", "yt-key-1"}}.dump());
  EXPECT_EQ(secret["status"], 200) << secret.dump();
  for (const std::string path : {"/api/config", "/api/clips", "/api/backup", "/api/secrets", "/api/stt-engine/status",
                                 "/api/relay-credentials", "/api/health"}) {
    const json answer = rig.call("GET", path);
    EXPECT_EQ(answer["status"], 200) << path << ": " << answer.dump();
  }
  const json backup = rig.call("POST", "/api/backup");
  EXPECT_EQ(backup["status"], 200) << backup.dump();
}

}  // namespace
}  // namespace vantorel::test
