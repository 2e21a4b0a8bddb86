// The relay link of the running agent against the fake relay: the
// handshake, proxied requests and files, forwarded events, OAuth logins that
// end at the relay, and reconnecting.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "fakes/fake_platforms.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kClipId = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// An agent whose relay link goes to a fake relay, with a short reconnect pause.
struct RelayRig {
  FakeRelay relay;
  RunningAgent agent;
  fs::path clips;

  RelayRig() {
    for (const auto& [k, v] : relay.agent_env()) agent.env[k] = v;
    agent.env["VANTOREL_RELAY_RECONNECT_MS"] = "200";
    clips = agent.dir / "clips";
    fs::create_directories(clips);
    agent.env["VANTOREL_CLIPS_DIR"] = clips.string();
  }

  std::shared_ptr<RelayPeer> start() {
    if (!agent.start()) return nullptr;
    return relay.accept(30s);
  }

  // A clip row whose file holds `bytes`; its id.
  std::int64_t plant_clip(const std::string& name, const std::string& bytes) {
    const fs::path file = clips / name;
    std::ofstream(file, std::ios::binary) << bytes;
    auto conn = db::open_db(agent.db_path());
    EXPECT_TRUE(conn);
    auto done = conn->execute(
        "INSERT INTO clips (recording_path, clip_path, start_seconds, end_seconds, trigger_type) "
        "VALUES ('/rec.mkv', ?1, 0, 1, 'manual')",
        file.string());
    EXPECT_TRUE(done) << done.error().message;
    return agent.scalar("SELECT MAX(id) FROM clips").value_or(0);
  }
};

TEST(RelayLinkAgent, OpensWithTheRelayTokenAndAnswersProxiedRequests) {
  RelayRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  EXPECT_EQ(link->ws().target(), "/ws/relay/" + rig.relay.code());
  EXPECT_EQ(link->ws().header("authorization"), "Bearer " + rig.relay.token());
  EXPECT_EQ(link->ws().header("host"), "localhost:" + std::to_string(rig.relay.port()));

  link->request("a", "/api/health");
  auto a = link->wait_answer("a");
  ASSERT_TRUE(a) << rig.agent.log();
  EXPECT_EQ((*a)["status"], 200);
  EXPECT_TRUE(link->last_raw().starts_with(R"({"body":")")) << link->last_raw();
  EXPECT_TRUE(link->last_raw().ends_with(R"(","id":"a","status":200})")) << link->last_raw();
  const json health = json::parse((*a)["body"].get<std::string>());
  EXPECT_EQ(health["status"], "ok");

  // Methods: POST and PUT keep theirs, DELETE too, anything else is a GET.
  struct Method {
    std::string method;
    bool get;
  };
  for (const Method& m :
       std::vector<Method>{{"post", true}, {"PATCH", true}, {"HEAD", true}, {"POST", false}, {"DELETE", false}}) {
    link->request("m-" + m.method, "/api/health", m.method);
    auto r = link->wait_answer("m-" + m.method);
    ASSERT_TRUE(r) << m.method;
    if (m.get)
      EXPECT_EQ((*r)["status"], 200) << m.method;
    else
      EXPECT_NE((*r)["status"], 200) << m.method;
  }
  link->request("missing", "/api/no-such-route");
  auto missing = link->wait_answer("missing");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["status"], 404);

  // Refused paths, and a message without a path or an id.
  const std::vector<std::string> refused = {"/api/../secrets", "/api/%2e%2e/x",     "/api/.%2E/x",
                                            "/api%2F..%2Fx",   "/api/%252e%252e/x", "/",
                                            "/health",         "/overlay/chat"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string id = "r" + std::to_string(i);
    link->request(id, refused[i]);
    auto r = link->wait_answer(id);
    ASSERT_TRUE(r) << refused[i];
    EXPECT_EQ(link->last_raw(), R"({"body":"path not allowed via relay","id":")" + id + R"(","status":403})");
  }
  link->send_json({{"type", "ping"}});
  ASSERT_TRUE(link->wait_answer(""));
  EXPECT_EQ(link->last_raw(), R"({"body":"path not allowed via relay","id":"","status":403})");

  // What the agent ignores: a stray binary frame, text that is not JSON,
  // "oauth_refreshed". A ping gets its pong; the next request is answered.
  link->ws().send_binary("\x01\x02\x03");
  link->ws().send_text("not json {");
  link->send_json({{"type", "oauth_refreshed"}});
  link->ws().send_ping("are you there");
  EXPECT_EQ(link->ws().recv_pong(), "are you there");
  link->request("after", "/api/health");
  ASSERT_TRUE(link->wait_answer("after"));
  for (const auto& s : link->skipped()) EXPECT_FALSE(s.is_object() && s.contains("status")) << s.dump();
  EXPECT_EQ(rig.agent.log().find(rig.relay.token()), std::string::npos);
}

TEST(RelayLinkAgent, FilesAreStreamedAsKeyedBinaryFrames) {
  RelayRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  const std::string bytes = random_bytes(3 * 1024 * 1024 + 17, 7);
  const auto id = rig.plant_clip("big.mp4", bytes);
  const std::string key = uuid_bytes(kClipId);
  const std::string path = "/api/clips/" + std::to_string(id) + "/file";

  for (const std::string& p : {path, path + "?x=1"}) {
    SCOPED_TRACE(p);
    link->request(kClipId, p);
    auto file = link->recv_file(kClipId, key);
    ASSERT_TRUE(file) << rig.agent.log();
    EXPECT_EQ(file->header["status"], 200);
    EXPECT_EQ(file->header["body"], "");
    EXPECT_EQ(file->header["headers"]["content-length"], std::to_string(bytes.size()));
    EXPECT_EQ(file->header["headers"]["content-type"], "video/mp4");
    EXPECT_TRUE(file->ended);
    EXPECT_FALSE(file->error);
    EXPECT_TRUE(file->faults.empty()) << file->faults.front();
    EXPECT_GT(file->chunks, 1u);
    EXPECT_TRUE(file->bytes == bytes) << file->bytes.size();
  }

  // A range is passed on and its 206 streamed alike; the relay may not set the host.
  link->request(kClipId, path, "GET", std::nullopt, json{{"range", "bytes=10-109"}, {"Host", "elsewhere"}});
  auto part = link->recv_file(kClipId, key);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->header["status"], 206);
  EXPECT_TRUE(part->ended);
  EXPECT_TRUE(part->bytes == bytes.substr(10, 100));

  // A POST to a file route is a GET.
  link->request(kClipId, path, "POST", "{}");
  auto posted = link->recv_file(kClipId, key);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->header["status"], 200);
  EXPECT_EQ(posted->bytes.size(), bytes.size());

  // An empty file: the header message and the end frame.
  const auto empty = rig.plant_clip("empty.mp4", "");
  link->request(kClipId, "/api/clips/" + std::to_string(empty) + "/file");
  auto none = link->recv_file(kClipId, key);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->header["status"], 200);
  EXPECT_TRUE(none->ended);
  EXPECT_EQ(none->chunks, 0u);

  // A missing clip: one message with the status, the headers and the error body.
  link->request("gone", "/api/clips/999999/file");
  auto gone = link->wait_answer("gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["status"], 404);
  EXPECT_TRUE((*gone)["headers"].is_object());
  EXPECT_EQ(json::parse((*gone)["body"].get<std::string>())["error"], "not found: Clip not found");
}

TEST(RelayLinkAgent, EventsAreForwardedAndPostsKeepTheirBody) {
  RelayRig rig;
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  const json featured = {{"display_name", "Viewer \"One\""}, {"message", "hello\nthere"}, {"nested", {1, {2, 3}}}};
  link->request("f", "/api/overlay/feature", "POST", featured.dump());
  // The event and the answer of the request that published it may come in either order.
  auto event = link->wait_json(
      [](const json& j) { return j.value("type", "") == "sse" && j.value("event", "") == "featured-chat"; });
  ASSERT_TRUE(event) << rig.agent.log();
  EXPECT_EQ(json::parse((*event)["data"].get<std::string>()), featured);
  EXPECT_TRUE(link->last_raw().starts_with(R"({"data":")"));
  EXPECT_TRUE(link->last_raw().ends_with(R"(","event":"featured-chat","type":"sse"})"));
  std::optional<json> answer;
  for (const auto& j : link->skipped())
    if (j.is_object() && j.contains("status") && j.value("id", "") == "f") answer = j;
  if (!answer) answer = link->wait_answer("f");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], 200) << (*answer)["body"];

  // The same event on the local event stream carries the same data text.
  EventStreamReader stream(rig.agent.port, rig.agent.token);
  ASSERT_EQ(stream.status, 200u);
  ASSERT_EQ(rig.agent.request("POST", "/api/overlay/feature", featured.dump()).status, 200u);
  auto local = stream.wait_for("featured-chat", [](const json&) { return true; });
  ASSERT_TRUE(local);
  auto relayed = link->wait_json(
      [](const json& j) { return j.value("type", "") == "sse" && j.value("event", "") == "featured-chat"; });
  ASSERT_TRUE(relayed);
  EXPECT_EQ(json::parse((*relayed)["data"].get<std::string>()), local->data);
}

TEST(RelayLinkAgent, OAuthLoginsCompleteThroughTheRelayForTheirOwnPlatformOnly) {
  FakePlatforms platforms;
  RelayRig rig;
  for (const auto& [k, v] : platforms.env()) rig.agent.env[k] = v;
  rig.agent.env.erase("TIKTOK_CLIENT_SECRET");  // the login ends at the relay
  auto link = rig.start();
  ASSERT_TRUE(link) << rig.agent.log();
  // Logins through the relay need the link up on the agent's side too.
  ASSERT_TRUE(rig.agent.poll([&] { return rig.agent.log().find("[relay] connected") != std::string::npos; }));

  auto start_login = [&]() -> std::string {
    auto r = rig.agent.request("POST", "/api/social-accounts/connect/tiktok");
    EXPECT_EQ(r.status, 200u) << r.body;
    auto reg = link->wait_json([](const json& j) { return j.value("type", "") == "oauth_register"; });
    if (!reg) return {};
    EXPECT_EQ((*reg)["platform"], "tiktok");
    EXPECT_TRUE((*reg)["code_verifier"].is_string());
    return (*reg)["state"].get<std::string>();
  };
  auto outcome = [&](const std::string& state) {
    return link->wait_json(
        [&](const json& j) { return j.value("type", "") == "oauth_complete" && j["state"] == state; });
  };
  const auto s = platforms.settings();

  // Tokens named for another platform store nothing and are reported as failed.
  const std::string first = start_login();
  ASSERT_FALSE(first.empty());
  link->send_json(
      {{"type", "oauth_tokens"}, {"platform", "facebook"}, {"state", first}, {"access_token", s.tiktok_access_token}});
  auto refused = outcome(first);
  ASSERT_TRUE(refused) << rig.agent.log();
  EXPECT_EQ(*refused,
            (json{{"platform", "facebook"}, {"state", first}, {"success", false}, {"type", "oauth_complete"}}));
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM social_accounts"), 0);

  // The right platform completes (the login stayed pending for it).
  link->send_json({{"type", "oauth_tokens"},
                   {"platform", "tiktok"},
                   {"state", first},
                   {"access_token", s.tiktok_access_token},
                   {"refresh_token", s.tiktok_refresh_token},
                   {"open_id", "relay-open-id"},
                   {"expires_in", 3600}});
  auto done = outcome(first);
  ASSERT_TRUE(done) << rig.agent.log();
  EXPECT_EQ((*done)["success"], true);
  EXPECT_EQ(rig.agent.text("SELECT username FROM social_accounts WHERE platform = 'tiktok'"), s.tiktok_display_name);
  EXPECT_EQ(rig.agent.text("SELECT platform_user_id FROM social_accounts WHERE platform = 'tiktok'"), s.tiktok_open_id);
  EXPECT_EQ(
      rig.agent.scalar("SELECT COUNT(*) FROM social_accounts WHERE token_expires_at > datetime('now', '+50 minutes')"
                       " AND token_expires_at < datetime('now', '+70 minutes')"),
      1);
  // The announcement went out before the outcome, or comes after it.
  auto is_connected = [](const json& j) { return j.is_object() && j.value("event", "") == "social-account-connected"; };
  std::optional<json> connected;
  for (const auto& j : link->skipped())
    if (is_connected(j)) connected = j;
  if (!connected) connected = link->wait_json(is_connected);
  ASSERT_TRUE(connected);
  EXPECT_EQ(json::parse((*connected)["data"].get<std::string>())["username"], s.tiktok_display_name);

  // The same state again, and one never issued: failures.
  link->send_json({{"type", "oauth_tokens"}, {"platform", "tiktok"}, {"state", first}, {"access_token", "x"}});
  auto again = outcome(first);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["success"], false);
  EXPECT_TRUE(
      rig.agent.poll([&] { return rig.agent.log().find("unknown or expired OAuth state") != std::string::npos; }));
  EXPECT_EQ(rig.agent.log().find(s.tiktok_access_token), std::string::npos);
  EXPECT_EQ(rig.agent.log().find(first), std::string::npos);
}

TEST(RelayLinkAgent, ReconnectsAfterTheRelayDropsTheLinkAndRetriesARefusedToken) {
  RelayRig rig;
  const std::string good = rig.relay.token();
  rig.relay.set_credentials(rig.relay.code(), "another-token");
  ASSERT_TRUE(rig.agent.start());
  ASSERT_TRUE(rig.agent.poll([&] { return rig.relay.refused_count() >= 2; })) << rig.agent.log();
  EXPECT_TRUE(rig.agent.poll([&] {
    return rig.agent.log().find("[relay] connection error: websocket handshake: HTTP 401") != std::string::npos;
  }));
  rig.relay.set_credentials(rig.relay.code(), good);
  auto link = rig.relay.accept(30s);
  ASSERT_TRUE(link) << rig.agent.log();

  link->ws().close();
  auto second = rig.relay.accept(30s);
  ASSERT_TRUE(second) << rig.agent.log();
  second->ws().drop();
  auto third = rig.relay.accept(30s);
  ASSERT_TRUE(third) << rig.agent.log();
  third->request("a", "/api/health");
  ASSERT_TRUE(third->wait_answer("a"));
  EXPECT_TRUE(rig.agent.poll(
      [&] { return rig.agent.log().find("[relay] disconnected, reconnecting...") != std::string::npos; }));
  EXPECT_EQ(rig.agent.log().find(good), std::string::npos);
  EXPECT_EQ(rig.agent.log().find("another-token"), std::string::npos);
}

TEST(RelayLinkAgent, APlainRelayUrlToAnotherHostIsRefused) {
  RunningAgent agent;
  agent.env["VANTOREL_RELAY_URL"] = "http://relay.invalid";
  agent.env["VANTOREL_RELAY_CODE"] = "C1";
  agent.env["VANTOREL_RELAY_TOKEN"] = "secret-token-value";
  agent.env["VANTOREL_RELAY_RECONNECT_MS"] = "200";
  ASSERT_TRUE(agent.start());
  EXPECT_TRUE(agent.poll([&] { return agent.log().find("refusing a relay URL without TLS") != std::string::npos; }))
      << agent.log();
  EXPECT_EQ(agent.log().find("secret-token-value"), std::string::npos);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// An address with a user name and password in it: the link never opens and
// never logs the password however often it tries again, and neither pairing
// nor the config route takes such an address or answers it back.
TEST(RelayLinkAgent, AnAddressWithAPasswordInItIsNeitherUsedNorLogged) {
  RelayRig rig;
  const std::string host = rig.relay.url().substr(std::string("https://").size());
  rig.agent.env["VANTOREL_RELAY_URL"] = "https://relayuser:hunter2pw@" + host;
  ASSERT_TRUE(rig.agent.start());
  EXPECT_TRUE(rig.agent.poll([&] {
    return occurrences(rig.agent.log(), "relay URL must not hold user credentials") >= 2;
  })) << rig.agent.log();

  for (const std::string& url : {"https://relayuser:hunter2pw@" + host, "https://hunter2pw@" + host + "/",
                                 "http://relayuser:hunter2pw@127.0.0.1:" + std::to_string(rig.relay.port())}) {
    SCOPED_TRACE(url);
    auto paired = rig.agent.request("POST", "/api/pair", json{{"relay_url", url}}.dump());
    EXPECT_EQ(paired.status, 400u) << paired.body;
    EXPECT_EQ(paired.body.find("hunter2pw"), std::string::npos) << paired.body;
    auto configured = rig.agent.request("PUT", "/api/config", json{{"relay_url", url}}.dump());
    EXPECT_EQ(configured.status, 400u) << configured.body;
    EXPECT_EQ(configured.body.find("hunter2pw"), std::string::npos) << configured.body;
  }
  EXPECT_EQ(rig.agent.scalar("SELECT COUNT(*) FROM config WHERE key = 'relay_url'"), std::optional<std::int64_t>(0));

  EXPECT_EQ(rig.agent.stop(), std::optional<int>(0));
  EXPECT_EQ(rig.relay.link_count(), 0u);
  const std::string log = rig.agent.log();
  EXPECT_NE(log.find("localhost:" + std::to_string(rig.relay.port())), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2pw"), std::string::npos) << log;
  EXPECT_EQ(log.find("relayuser"), std::string::npos) << log;
  EXPECT_EQ(log.find(rig.relay.token()), std::string::npos);
}

}  // namespace
}  // namespace vantorel::test
