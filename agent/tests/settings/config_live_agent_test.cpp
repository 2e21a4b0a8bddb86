// The settings routes on the running agent binary: a channel, a token or a
// broadcaster address changed through the API reaches the running
// connectors at once, without a restart, as the fakes on 127.0.0.1 see.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/fake_obs.hpp"
#include "fakes/fake_twitch.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kLiveConnectLimit = 25s;
constexpr auto kLiveMessageLimit = 10s;
constexpr const char* kLiveTwitchCap = "CAP REQ :twitch.tv/membership twitch.tv/tags twitch.tv/commands";

// The IRC lines a Twitch login sends, the PONG aside.
std::vector<std::string> twitch_login(std::shared_ptr<FakeWsConnection> conn, std::size_t n = 4) {
  std::vector<std::string> lines;
  while (lines.size() < n) {
    auto line = conn->recv(kLiveMessageLimit);
    if (!line) break;
    lines.push_back(*line);
  }
  return lines;
}

TEST(SettingsOnTheRunningAgent, ChannelAndTokenChangesReconnectTwitchChat) {
  FakeTwitch twitch("somechan");
  auto& irc = twitch.irc;
  RunningAgent agent;
  twitch.serve(agent, "FirstChan", "tokenfromenvone");
  ASSERT_TRUE(agent.start());

  auto first = irc.accept(kLiveConnectLimit);
  ASSERT_TRUE(first) << agent.log();
  EXPECT_EQ(twitch_login(first), (std::vector<std::string>{kLiveTwitchCap, "PASS oauth:tokenfromenvone",
                                                           "NICK streamer", "JOIN #firstchan"}));

  // A new channel: the connection is given up and the new channel joined.
  auto r = agent.request("PUT", "/api/config", R"({"twitch_channel":"SecondChan"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(first->wait_closed(kLiveMessageLimit));
  auto second = irc.accept(kLiveConnectLimit);
  ASSERT_TRUE(second) << agent.log();
  EXPECT_EQ(twitch_login(second), (std::vector<std::string>{kLiveTwitchCap, "PASS oauth:tokenfromenvone",
                                                            "NICK streamer", "JOIN #secondchan"}));

  // A new token: the same channel, logged in with the stored token.
  r = agent.request("PUT", "/api/secrets", R"({"twitch_token":"tokenfromapitwo"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_TRUE(second->wait_closed(kLiveMessageLimit));
  auto third = irc.accept(kLiveConnectLimit);
  ASSERT_TRUE(third) << agent.log();
  EXPECT_EQ(twitch_login(third), (std::vector<std::string>{kLiveTwitchCap, "PASS oauth:tokenfromapitwo",
                                                           "NICK streamer", "JOIN #secondchan"}));

  // The configuration read shows the new channel; no token reached the log.
  EXPECT_EQ(agent.get_json("/api/config").value("twitch_channel", ""), "SecondChan");
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  const std::string log = agent.log();
  EXPECT_NE(log.find("secrets updated via API"), std::string::npos) << log;
  EXPECT_EQ(log.find("tokenfromapitwo"), std::string::npos) << "the token reached the log";
  EXPECT_EQ(log.find("tokenfromenvone"), std::string::npos) << "the token reached the log";
}

TEST(SettingsOnTheRunningAgent, BroadcasterAddressChangeReconnectsTheObsClient) {
  FakeObs first, second;
  RunningAgent agent;
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(first.port());
  ASSERT_TRUE(agent.start());
  ASSERT_TRUE(first.accept_session()) << agent.log();
  EXPECT_TRUE(agent.poll([&] { return agent.get_json("/api/obs/status").value("connected", false); })) << agent.log();

  auto r = agent.request("PUT", "/api/config",
                         json({{"obs_ws_host", "127.0.0.1"}, {"obs_ws_port", std::to_string(second.port())}}).dump());
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(second.accept_session()) << agent.log();
  EXPECT_EQ(agent.get_json("/api/config").value("obs_ws_port", ""), std::to_string(second.port()));

  // A port that does not read keeps the connection where it is, though the
  // client is woken and connects again to the same address.
  r = agent.request("PUT", "/api/config", R"({"obs_ws_port":"70000"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  ASSERT_TRUE(second.accept_session()) << agent.log();
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

// A channel name that would add an IRC command never reaches the chat
// server: the one from the environment is left out at start-up with a
// warning, the ones sent to the settings route are refused, and the first
// connection the fake sees is the login to the name that passes.
TEST(SettingsOnTheRunningAgent, ChannelNamesThatWouldAddACommandNeverReachTwitch) {
  FakeTwitch twitch("goodchan");
  auto& irc = twitch.irc;
  RunningAgent agent;
  twitch.serve(agent, "firstchan\r\nPRIVMSG #victim :from the environment", "tokenfromenvone");
  ASSERT_TRUE(agent.start());
  EXPECT_TRUE(agent.poll([&] { return agent.log().find("twitch_channel") != std::string::npos; })) << agent.log();

  const std::vector<std::string> refused = {
      R"({"twitch_channel":"goodchan\r\nPRIVMSG #victim :from the route"})",
      R"({"twitch_channel":"goodchan\nJOIN #victim"})",
      R"({"twitch_channel":"goodchan\rPART #goodchan"})",
      R"({"twitch_channel":"goodchan\u0000JOIN #victim"})",
      R"({"twitch_channel":"good chan"})",
      R"({"twitch_channel":"#goodchan"})",
      R"({"twitch_channel":"goodchan,victim"})",
  };
  for (const std::string& body : refused) {
    auto r = agent.request("PUT", "/api/config", body);
    EXPECT_EQ(r.status, 400u) << body << " -> " << r.body;
    EXPECT_EQ(r.body.find("victim"), std::string::npos) << r.body;
  }
  // None of them was stored.
  EXPECT_FALSE(agent.get_json("/api/config").contains("twitch_channel"));

  auto r = agent.request("PUT", "/api/config", R"({"twitch_channel":"GoodChan"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto conn = irc.accept(kLiveConnectLimit);
  ASSERT_TRUE(conn) << agent.log();
  EXPECT_EQ(twitch_login(conn), (std::vector<std::string>{kLiveTwitchCap, "PASS oauth:tokenfromenvone", "NICK streamer",
                                                          "JOIN #goodchan"}));
  EXPECT_EQ(irc.connection_count(), 1u);

  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  const std::string log = agent.log();
  EXPECT_NE(log.find("leaving out a channel setting the agent cannot use"), std::string::npos) << log;
  EXPECT_EQ(log.find("victim"), std::string::npos) << log;
}

}  // namespace
}  // namespace vantorel::test
