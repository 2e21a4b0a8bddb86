// The Kick connector end to end: a fake curl for the channel documents and a
// Pusher-speaking WSS server on 127.0.0.1 that checks the subscription,
// sends every event kind and a ping, and drops the connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "chat/chat_rig.hpp"
#include "chat/kick.hpp"
#include "fakes/chat_replies.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::ChatRig;
using test::FakeCurl;
using test::FakeWsServer;
using test::LogCapture;

using test::chat_replies::kKickSubscribe12345;
using test::chat_replies::pusher;
constexpr const char* kGreeting = test::chat_replies::kPusherGreeting;

class KickPusher : public ::testing::Test {
protected:
  KickPusher() : trust(test::shared_test_certificate()), server({.tls = true}) {
    curl.body("v1", test::chat_replies::kKickChannelV1);
    curl.body("v2", test::chat_replies::kKickChannelV2);
    options.curl_program = curl.program().string();
    options.api_base = "https://kick.example";
    options.pusher_base = server.url();
    options.timing.reconnect_pause = 100ms;
    options.timing.stats_period = 100ms;
    options.timing.greeting_timeout = 20s;
    options.set_connected = [this](bool up) { connected.store(up); };
  }
  void start(std::optional<std::string> channel = "streamer") {
    rig.state->settings_watches->kick.send(channel);
    rig.spawn(run_kick_chat_task(rig.state->settings_watches->kick.subscribe(), rig.state->shutdown_flag->subscribe(),
                                 rig.hub, rig.state, options));
  }
  // Accepts the next connection, greets it and checks the subscription.
  std::shared_ptr<test::FakeWsConnection> accept_subscribed(bool text_greeting = true) {
    auto conn = server.accept(20s);
    if (!conn) return nullptr;
    if (text_greeting)
      conn->send_text(kGreeting);
    else
      conn->send_binary("\x01\x02");
    auto sub = conn->recv();
    EXPECT_EQ(sub, std::optional<std::string>(kKickSubscribe12345));
    return conn;
  }

  LogCapture logs;
  test::ScopedCertFile trust;
  FakeWsServer server;
  FakeCurl curl;
  KickOptions options;
  std::atomic<bool> connected{false};
  ChatRig rig;
};

TEST_F(KickPusher, SubscribesAndMapsEveryEventKind) {
  start();
  auto conn = accept_subscribed();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->target(), "/app/e5b1d7f02c9a84b63e1f?protocol=7&client=js&version=8.4.0-rc2&flash=false");
  ASSERT_TRUE(logs.wait_for("kick: subscribed to chatrooms.12345.v2", 20s));
  EXPECT_TRUE(logs.contains("kick: pusher handshake: " + std::string(kGreeting)));
  EXPECT_TRUE(ChatRig::wait_until([&] { return connected.load(); }));
  EXPECT_EQ(logs.matching("kick: resolved chatroom").at(0),
            "kick: resolved chatroom channel=streamer chatroom_id=12345");

  conn->send_text(
      pusher("App\\Events\\ChatMessageEvent",
             {{"id", "abc-1"},
              {"content", "hello [emote:37226:KEKW]"},
              {"sender", {{"username", "viewer1"}, {"identity", {{"badges", {{{"type", "moderator"}}}}}}}}}));
  auto chat = rig.next_chat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->platform, Platform::Kick);
  EXPECT_EQ(chat->username, "viewer1");
  EXPECT_EQ(chat->message, "hello [emote:37226:KEKW]");
  EXPECT_TRUE(chat->is_mod);
  EXPECT_FALSE(chat->is_sub);
  EXPECT_EQ(chat->message_id, std::optional<std::string>("abc-1"));

  conn->send_text(pusher("App\\Events\\SubscriptionEvent", {{"username", "subber"}, {"months", 6}}));
  conn->send_text(pusher("App\\Events\\GiftedSubscriptionsEvent",
                         {{"gifter_username", "santa"}, {"gifted_usernames", {"a", "b", "c"}}}));
  conn->send_text(pusher("App\\Events\\StreamHostEvent",
                         {{"host_username", "raider"}, {"number_viewers", 57}, {"optional_message", "hi"}}));
  struct Want {
    EventType type;
    const char* user;
    std::uint32_t amount;
  };
  for (const Want& w : {Want{EventType::Resub, "subber", 6}, Want{EventType::GiftSubBomb, "santa", 3},
                        Want{EventType::Raid, "raider", 57}}) {
    auto ev = rig.next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event_type, w.type);
    EXPECT_EQ(ev->username, w.user);
    EXPECT_EQ(ev->amount, w.amount);
    EXPECT_EQ(ev->platform, Platform::Kick);
  }
  EXPECT_TRUE(logs.contains("kick: subscription event username=subber months=6"));
  EXPECT_TRUE(logs.contains("kick: gifted subscriptions event gifter=santa count=3"));
  EXPECT_TRUE(logs.contains("kick: stream host (raid) event host=raider viewers=57"));

  // A ping gets a pong with the same payload; control events, text that is
  // not JSON and binary messages get no answer and publish nothing.
  conn->send_ping("abc");
  EXPECT_EQ(conn->recv_pong(), std::optional<std::string>("abc"));
  conn->send_text(R"({"event":"pusher_internal:subscription_succeeded","data":"{}"})");
  conn->send_text("not json");
  conn->send_binary("\x00\x01");
  // "data" as an object: handled as {} (a line with an empty user and text).
  conn->send_text(R"({"event":"App\\Events\\ChatMessageEvent","data":{"content":"x"}})");
  auto empty = rig.next_chat();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->username, "");
  EXPECT_EQ(empty->message, "");
  EXPECT_FALSE(conn->recv(200ms));
  EXPECT_FALSE(rig.next_event(50ms));

  // The statistics poller started with the attempt.
  EXPECT_TRUE(rig.stats_until([](const StreamStats& s) { return s.kick.viewers == 321 && s.kick.is_live; }));
  EXPECT_EQ(rig.stats().kick.followers, 1500u);
}

TEST_F(KickPusher, RecoversFromDroppedConnectionWithOnePoller) {
  // Each poller fetches once and then waits; the first one ends with its
  // connection, before the figures are reset.
  options.timing.stats_period = 10s;
  start();
  auto first = accept_subscribed(/*text_greeting=*/false);  // a binary greeting is passed over
  ASSERT_TRUE(first);
  EXPECT_EQ(logs.count("kick: pusher handshake"), 0u);
  ASSERT_TRUE(rig.stats_until([](const StreamStats& s) { return s.kick.viewers == 321; }));

  // Later fetches fail, so only the reset can bring the figures to zero.
  curl.exit_with("v2", 22);
  first->drop();
  ASSERT_TRUE(logs.wait_for("kick: disconnected, reconnecting...", 20s));
  EXPECT_TRUE(rig.stats_until([](const StreamStats& s) { return s.kick.viewers == 0 && !s.kick.is_live; }));
  EXPECT_GE(rig.stats().kick.peak_viewers, 321u);
  EXPECT_FALSE(connected.load());

  auto second = accept_subscribed();
  ASSERT_TRUE(second);
  EXPECT_TRUE(ChatRig::wait_until([&] { return connected.load(); }));
  second->send_text(pusher("App\\Events\\ChatMessageEvent", {{"content", "again"}, {"sender", {{"username", "u"}}}}));
  auto chat = rig.next_chat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->message, "again");

  // One poller: the first ended with its connection, so a channel change
  // stops exactly one.
  rig.state->settings_watches->kick.send(std::string("streamer"));
  ASSERT_TRUE(logs.wait_for("kick stats: config changed, stopping poller", 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count("kick stats: config changed, stopping poller"), 1u);
}

TEST_F(KickPusher, ChannelChangeAndShutdown) {
  start();
  auto conn = accept_subscribed();
  ASSERT_TRUE(conn);
  // The same name sent again still ends the running attempt.
  rig.state->settings_watches->kick.send(std::string("streamer"));
  ASSERT_TRUE(logs.wait_for("kick: config changed, reconnecting...", 20s));
  EXPECT_TRUE(conn->wait_closed());
  EXPECT_TRUE(logs.wait_for("kick stats: config changed, stopping poller", 20s));
  auto again = accept_subscribed();
  ASSERT_TRUE(again);

  // Clearing the channel: the attempt ends and the task waits.
  rig.state->settings_watches->kick.send(std::nullopt);
  ASSERT_TRUE(logs.wait_for("kick: no channel configured, waiting...", 20s));
  const std::size_t accepted = server.connection_count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.connection_count(), accepted);

  // A channel set while waiting starts an attempt at once.
  rig.state->settings_watches->kick.send(std::string("streamer"));
  auto third = accept_subscribed();
  ASSERT_TRUE(third);
  const auto disconnects = logs.count("kick: disconnected, reconnecting...");
  rig.state->shutdown_flag->send(true);
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }));
  EXPECT_EQ(logs.count("kick: disconnected, reconnecting..."), disconnects + 1);
  EXPECT_TRUE(third->wait_closed());
}

// A Pusher server that stops answering without closing is given up once it
// has been silent for the limit; the next attempt subscribes again.
TEST_F(KickPusher, ASilentServerIsGivenUpAndTheTaskReconnects) {
  options.timing.silence_limit = 3s;
  start();
  auto conn = accept_subscribed();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(ChatRig::wait_until([&] { return connected.load(); }, 20s));
  conn->go_silent();
  EXPECT_TRUE(conn->wait_closed(20s)) << "the client gave the silent link up";
  EXPECT_TRUE(logs.wait_for("kick: ws error: the server stayed silent for 3s (no answer to a ping)", 20s))
      << logs.dump();
  EXPECT_TRUE(logs.wait_for("kick: disconnected, reconnecting...", 20s));
  auto again = accept_subscribed();
  ASSERT_TRUE(again);
}

TEST_F(KickPusher, ConnectFailureIsRetriedEveryPause) {
  options.pusher_base = "wss://127.0.0.1:1";
  start();
  ASSERT_TRUE(logs.wait_for("kick: connection error: ", 20s, 2)) << logs.dump();
  EXPECT_GE(logs.count("kick: connecting channel=streamer"), 2u);
  EXPECT_FALSE(connected.load());
}

TEST_F(KickPusher, AgentWiringUsesEndpointsPathAndFlag) {
  // The spawner's form: curl from the search path, addresses from the
  // endpoint variables, the flag in the shared state.
  const std::string path = curl.program().parent_path().string() + ":" + std::getenv("PATH");
  test::ScopedEnv path_env("PATH", path);
  test::ScopedEnv web("VANTOREL_ENDPOINT_KICK_WEB", "https://kick.example");
  test::ScopedEnv ws("VANTOREL_ENDPOINT_KICK_PUSHER", server.url());
  rig.state->settings_watches->kick.send(std::string("streamer"));
  rig.spawn(run_kick_chat_task(rig.state->settings_watches->kick.subscribe(), rig.state->shutdown_flag->subscribe(),
                               rig.hub, rig.state));
  auto conn = accept_subscribed();
  ASSERT_TRUE(conn);
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.state->is_chat_connected(ChatPlatformIndex::kick); }));
  EXPECT_TRUE(curl.last_args().back().starts_with("https://kick.example/api/v"));
  conn->drop();
  EXPECT_TRUE(ChatRig::wait_until([&] { return !rig.state->is_chat_connected(ChatPlatformIndex::kick); }));
}

}  // namespace
}  // namespace vantorel
