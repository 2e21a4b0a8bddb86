// Chat sending to Twitch through the real chat connection (IRC over
// WebSocket to a fake server): one line per request, the joined channel,
// the answer only once the line was written, and Twitch's send limit.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <string>

#include "chat/twitch.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"
#include "moderation_rig.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The Twitch connector of the server's state, logged in anonymously to the
// fake IRC server and joined to "Chan"; the channel page fake keeps its
// page poller off the network.
struct TwitchSendRig {
  explicit TwitchSendRig(twitch::Timings timings, std::chrono::milliseconds send_timeout = 5000ms)
      : irc_env("VANTOREL_ENDPOINT_TWITCH_IRC", irc.url()),
        web_env("VANTOREL_ENDPOINT_TWITCH_WEB", web.url()),
        rig(setup(send_timeout)) {
    rig.start();
    auto& state = rig.server.state;
    state->settings_watches->twitch.send("Chan");
    timings.reconnect_pause = 100ms;
    asio::co_spawn(asio::make_strand(rig.server.io()),
                   run_twitch_chat_task(state->settings_watches->twitch.subscribe(), state->shutdown_flag->subscribe(),
                                        state->chat_hub, state, timings),
                   asio::detached);
    conn = irc.accept();
    if (!conn) return;
    for (int i = 0; i < 3; ++i) (void)conn->recv();  // CAP, NICK, JOIN
    joined = poll_until([&] { return state->twitch_outbox.get().has_value(); }, 10s);
  }
  static ServerSetup setup(std::chrono::milliseconds send_timeout) {
    ServerSetup s;
    s.options.chat_send_timeout = send_timeout;
    return s;
  }
  Response send(const std::string& text) const {
    return rig.post("/api/chat/send", json({{"message", text}, {"platform", "twitch"}}).dump());
  }
  std::future<Response> send_later(const std::string& text) const {
    return std::async(std::launch::async, [this, text] { return send(text); });
  }

  FakeWsServer irc;
  FakeHttpServer web;
  ScopedEnv irc_env, web_env;
  ModerationServer rig;
  std::shared_ptr<FakeWsConnection> conn;
  bool joined = false;
};

twitch::Timings generous_limit() {
  twitch::Timings t;
  t.send_limit = 100;
  return t;
}

TEST(ModerationTwitchSend, OneLinePerRequestToTheJoinedChannelThenTheEcho) {
  TwitchSendRig t(generous_limit());
  ASSERT_TRUE(t.conn && t.joined);
  // Before the statistics poller has published the channel record: not connected, nothing written.
  auto early = t.send("too early");
  EXPECT_EQ(early.status, 503u);
  EXPECT_EQ(error_of(early), "twitch not connected");

  // The record may carry the channel as typed; the line goes to the joined one.
  t.rig.set_channel_record("Chan");
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"a\r\nb", "PRIVMSG #chan :a  b\r\n"},
      {"one\ntwo\rthree", "PRIVMSG #chan :one two three\r\n"},
      {"", "PRIVMSG #chan :\r\n"},
      {"PRIVMSG #other :x", "PRIVMSG #chan :PRIVMSG #other :x\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    auto r = t.send(c.text);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, R"({"status":"sent"})");
    EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>(c.line));
    auto echo = t.rig.next_chat();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->platform, Platform::Twitch);
    EXPECT_EQ(echo->message, c.text) << "the echo carries the text of the request";
    EXPECT_EQ(echo->username, "Chan");
    EXPECT_EQ(echo->display_name, "Chan");
    EXPECT_TRUE(echo->is_mod);
  }
  EXPECT_FALSE(t.conn->recv(200ms)) << "no further line was written";
}

TEST(ModerationTwitchSend, WithoutAConnectionNothingIsReportedSent) {
  ModerationServer rig;
  rig.set_channel_record("chan");
  rig.start();
  auto r = rig.post("/api/chat/send", R"({"message":"x"})");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(error_of(r), "twitch IRC not connected");

  // A queue whose connection has ended refuses the line.
  auto [tx, rx] = Queue<TwitchChatLine>::make(rig.server.state->executor, 64);
  tx.close();
  rig.server.state->twitch_outbox.set(tx);
  r = rig.post("/api/chat/send", R"({"message":"x"})");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(error_of(r), "failed to send IRC message");
  EXPECT_FALSE(rig.next_chat(100ms));
}

TEST(ModerationTwitchSend, ALinePastTheLimitWaitsForItsTurn) {
  twitch::Timings timings;
  timings.send_limit = 1;
  timings.send_window = 1500ms;
  TwitchSendRig t(timings, 10s);
  ASSERT_TRUE(t.conn && t.joined);
  t.rig.set_channel_record("chan");

  ASSERT_EQ(t.send("first").status, 200u);
  const auto first_written = std::chrono::steady_clock::now();
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :first\r\n"));
  auto second = t.send_later("second");
  EXPECT_FALSE(t.conn->recv(700ms)) << "the second line went out inside the window";
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :second\r\n"));
  auto r = second.get();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_GE(std::chrono::steady_clock::now() - first_written, 1400ms) << "answered before its turn";
}

TEST(ModerationTwitchSend, ALineThatMissesItsTimeIsRefusedAndNeverWritten) {
  twitch::Timings timings;
  timings.send_limit = 2;
  timings.send_window = 2s;
  TwitchSendRig t(timings, 400ms);
  ASSERT_TRUE(t.conn && t.joined);
  t.rig.set_channel_record("chan");

  EXPECT_EQ(t.send("one").status, 200u);
  EXPECT_EQ(t.send("two").status, 200u);
  auto late = t.send("three");
  EXPECT_EQ(late.status, 503u);
  EXPECT_EQ(error_of(late), "twitch IRC send timed out: message not sent");
  EXPECT_EQ(t.conn->recv(2s), std::optional<std::string>("PRIVMSG #chan :one\r\n"));
  EXPECT_EQ(t.conn->recv(2s), std::optional<std::string>("PRIVMSG #chan :two\r\n"));

  // Once the window has passed the next line goes out, and the refused one never does.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(t.send("four").status, 200u);
  EXPECT_EQ(t.conn->recv(2s), std::optional<std::string>("PRIVMSG #chan :four\r\n"));
  EXPECT_FALSE(t.conn->recv(300ms));
  // Echoes: one, two, four.
  for (const char* text : {"one", "two", "four"}) {
    auto echo = t.rig.next_chat();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->message, text);
  }
  EXPECT_FALSE(t.rig.next_chat(100ms));
}

TEST(ModerationTwitchSend, ModeratorStandingRaisesTheLimit) {
  twitch::Timings timings;
  timings.send_limit = 1;
  timings.send_limit_privileged = 3;
  timings.send_window = 10s;
  TwitchSendRig t(timings, 400ms);
  ASSERT_TRUE(t.conn && t.joined);
  t.rig.set_channel_record("chan");

  // The connection's own USERSTATE, then a viewer line to know it was read.
  t.conn->send_text(
      "@badge-info=;badges=moderator/1;color=;display-name=justinfan12345;mod=1;user-type=mod "
      ":tmi.twitch.tv USERSTATE #chan\r\n"
      "@display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #chan :hi\r\n");
  auto viewer = t.rig.next_chat();
  ASSERT_TRUE(viewer);
  ASSERT_EQ(viewer->message, "hi");

  for (const char* text : {"a", "b", "c"}) EXPECT_EQ(t.send(text).status, 200u) << text;
  EXPECT_EQ(t.send("d").status, 503u) << "three lines are the raised limit";

  // Standing lost (a USERSTATE without the badge): back to one line per window, already used.
  t.conn->send_text(
      "@badges=;mod=0 :tmi.twitch.tv USERSTATE #chan\r\n"
      "@display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #chan :again\r\n");
  for (int i = 0; i < 5; ++i) {
    auto m = t.rig.next_chat();
    ASSERT_TRUE(m);
    if (m->message == "again") break;
  }
  EXPECT_EQ(t.send("e").status, 503u);
  for (const char* line : {"PRIVMSG #chan :a\r\n", "PRIVMSG #chan :b\r\n", "PRIVMSG #chan :c\r\n"})
    EXPECT_EQ(t.conn->recv(2s), std::optional<std::string>(line));
  EXPECT_FALSE(t.conn->recv(300ms));
}

TEST(ModerationTwitchSend, ALineWaitingWhenTheConnectionEndsFails) {
  twitch::Timings timings;
  timings.send_limit = 1;
  timings.send_window = 30s;
  TwitchSendRig t(timings, 20s);
  ASSERT_TRUE(t.conn && t.joined);
  t.rig.set_channel_record("chan");
  ASSERT_EQ(t.send("first").status, 200u);
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :first\r\n"));
  auto waiting = t.send_later("second");
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout) << "the second line waits for its turn";
  const auto dropped_at = std::chrono::steady_clock::now();
  t.conn->drop();
  auto r = waiting.get();
  EXPECT_EQ(r.status, 500u) << r.body;
  EXPECT_TRUE(error_of(r).starts_with("failed to send IRC message")) << r.body;
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 10s) << "answered at the end of the connection";
  EXPECT_FALSE(t.conn->recv(200ms)) << "the waiting line was never written";
}

}  // namespace
}  // namespace vantorel::test
