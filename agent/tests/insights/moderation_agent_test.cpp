// The moderation routes on the running agent binary: its Twitch connector
// logged in to a fake IRC server, its statistics poller resolving the
// channel through a fake Helix, and the routes driving both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>

#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(ModerationAgent, TwitchSendReachesTheChatConnectionAndBansReachHelix) {
  FakeWsServer irc({.tls = true});
  FakeHttpServer helix({.tls = true}), oauth({.tls = true}), web({.tls = true});
  helix.route("GET", "/helix/users", [](const FakeRequest& r) {
    if (r.query.empty()) return FakeResponse::json(200, R"({"data":[{"id":"42","login":"mychan"}]})");
    if (r.query_param("login") == std::optional<std::string>("bob"))
      return FakeResponse::json(200, R"({"data":[{"id":"7","login":"bob"}]})");
    if (r.query_param("login") == std::optional<std::string>("nobody"))
      return FakeResponse::json(200, R"({"data":[]})");
    return FakeResponse::json(200, R"({"data":[{"id":"42","login":"mychan"}]})");  // the channel
  });
  helix.route("GET", "/helix/streams", [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[]})"); });
  helix.route("GET", "/helix/channels/followers",
              [](const FakeRequest&) { return FakeResponse::json(200, R"({"total":1,"data":[]})"); });
  helix.route("POST", "/helix/moderation/bans", [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });

  RunningAgent agent;
  agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
  agent.env["VANTOREL_TWITCH_CHANNEL"] = "MyChan";
  agent.env["VANTOREL_TWITCH_TOKEN"] = "modtoken";
  agent.env["VANTOREL_TWITCH_CLIENT_ID"] = "cid";
  point_twitch_at(agent.env, irc.url(), helix.url(), oauth.url(), web.url());
  ASSERT_TRUE(agent.start());

  auto conn = irc.accept(25s);
  ASSERT_TRUE(conn) << agent.log();
  for (int i = 0; i < 4; ++i) (void)conn->recv(10s);  // CAP, PASS, NICK, JOIN

  // Until the connection has set up its send queue the route says so; then the line goes out.
  Response sent;
  ASSERT_TRUE(agent.poll([&] {
    sent = agent.request("POST", "/api/chat/send", R"({"message":"hello\nworld"})");
    return !(sent.status == 503 && sent.body == R"({"error":"twitch IRC not connected"})");
  })) << agent.log();
  EXPECT_EQ(sent.status, 200u) << sent.body;
  EXPECT_EQ(sent.body, R"({"status":"sent"})");
  EXPECT_EQ(conn->recv(10s), std::optional<std::string>("PRIVMSG #mychan :hello world\r\n"));
  // The echo went through the hub into the stored chat like any platform line.
  EXPECT_TRUE(agent.poll([&] {
    return agent.scalar(
               "SELECT COUNT(*) FROM chat_messages WHERE platform = 'twitch' AND message = 'hello' || "
               "char(10) || 'world'") == std::optional<std::int64_t>(1);
  })) << agent.log();

  auto ban = agent.request("POST", "/api/chat/timeout", R"({"username":"bob","duration":60})");
  EXPECT_EQ(ban.status, 200u) << ban.body;
  EXPECT_EQ(ban.body, R"({"status":"timed_out"})");
  auto bans = helix.requests_to("/helix/moderation/bans");
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].query, "broadcaster_id=42&moderator_id=42");
  EXPECT_EQ(bans[0].header("authorization"), "Bearer modtoken");
  EXPECT_EQ(bans[0].header("client-id"), "cid");
  EXPECT_EQ(json::parse(bans[0].body), json::parse(R"({"data":{"duration":60,"user_id":"7"}})"));

  auto unknown = agent.request("POST", "/api/chat/ban", R"({"username":"nobody"})");
  EXPECT_EQ(unknown.status, 502u);
  EXPECT_EQ(unknown.body, R"({"error":"user not found: nobody"})");
  EXPECT_EQ(helix.requests_to("/helix/moderation/bans").size(), 1u);
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test
