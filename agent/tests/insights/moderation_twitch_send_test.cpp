// Chat sending to Twitch through the real chat connection (IRC over
// WebSocket to a fake server): one line per request, the joined channel,
// the answer only once the line was written, and Twitch's send limit.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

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

// The Twitch connector of the server's state, logged in to the fake IRC
// server with a user token that may chat (validated by the fake identity
// service as the channel's own account) and joined to "Chan"; without a
// client id the page poller runs, at the channel page fake.
struct TwitchSendRig {
  explicit TwitchSendRig(twitch::Timings timings, std::chrono::milliseconds send_timeout = 5000ms)
      : irc_env("VANTOREL_ENDPOINT_TWITCH_IRC", irc.url()),
        web_env("VANTOREL_ENDPOINT_TWITCH_WEB", web.url()),
        oauth_env("VANTOREL_ENDPOINT_TWITCH_OAUTH", oauth.url()),
        rig(setup(send_timeout)) {
    oauth.route("GET", "/oauth2/validate", [may_chat = may_chat](const FakeRequest&) {
      const std::string scopes = *may_chat ? R"(["chat:read","chat:edit"])" : R"(["chat:read"])";
      return FakeResponse::json(200, R"({"client_id":"cid-9","login":"chan","user_id":"42","scopes":)" + scopes + "}");
    });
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
    for (int i = 0; i < 4; ++i) (void)conn->recv();  // CAP, PASS, NICK, JOIN
    joined = poll_until([&] { return state->twitch_outbox.get().has_value(); }, 10s);
  }
  static ServerSetup setup(std::chrono::milliseconds send_timeout) {
    ServerSetup s;
    s.options.chat_send_timeout = send_timeout;
    s.configure = [](Config& c) {
      c.twitch_channel = "Chan";
      c.twitch_client_id.reset();
      c.twitch_token = "chat-token";
    };
    return s;
  }
  Response send(const std::string& text) const {
    return rig.post("/api/chat/send", json({{"message", text}, {"platform", "twitch"}}).dump());
  }
  std::future<Response> send_later(const std::string& text) const {
    return std::async(std::launch::async, [this, text] { return send(text); });
  }

  // Whether the validation grants chat:edit.
  std::shared_ptr<std::atomic<bool>> may_chat = std::make_shared<std::atomic<bool>>(true);
  FakeWsServer irc{{.receive_buffer = 64 * 1024}};
  FakeHttpServer web, oauth;
  ScopedEnv irc_env, web_env, oauth_env;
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
  // Chatting needs the joined connection, not the Helix identity of the
  // channel: the echo names the channel as configured, the line goes to the joined one.
  t.rig.server.state->twitch_connection.set(std::nullopt);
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

TEST(ModerationTwitchSend, ALinePastTheLimitIsRefusedAtOnceWithItsWait) {
  twitch::Timings timings;
  timings.send_limit = 1;
  timings.send_window = 30s;
  TwitchSendRig t(timings, 20s);
  ASSERT_TRUE(t.conn && t.joined);

  ASSERT_EQ(t.send("first").status, 200u);
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :first\r\n"));
  // Refused without waiting for the window: the answer names the limit and the wait.
  auto second = t.send("second");
  EXPECT_EQ(second.status, 429u) << second.body;
  const std::string prefix = "twitch send limit reached: 1 lines in 30 s; try again in ";
  const std::string error = error_of(second);
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  const int wait = std::stoi(error.substr(prefix.size()));
  EXPECT_TRUE(wait >= 1 && wait <= 30) << error;
  EXPECT_TRUE(error.ends_with(" s")) << error;
  EXPECT_FALSE(t.conn->recv(300ms)) << "the refused line was written";
  auto echo = t.rig.next_chat();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->message, "first");
  EXPECT_FALSE(t.rig.next_chat(100ms)) << "a refused line is not echoed";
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
  EXPECT_EQ(late.status, 429u);
  EXPECT_TRUE(error_of(late).starts_with("twitch send limit reached: 2 lines in 2 s")) << late.body;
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
  EXPECT_EQ(t.send("d").status, 429u) << "three lines are the raised limit";

  // Standing lost (a USERSTATE without the badge): back to one line per window, already used.
  t.conn->send_text(
      "@badges=;mod=0 :tmi.twitch.tv USERSTATE #chan\r\n"
      "@display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #chan :again\r\n");
  for (int i = 0; i < 5; ++i) {
    auto m = t.rig.next_chat();
    ASSERT_TRUE(m);
    if (m->message == "again") break;
  }
  EXPECT_EQ(t.send("e").status, 429u);
  for (const char* line : {"PRIVMSG #chan :a\r\n", "PRIVMSG #chan :b\r\n", "PRIVMSG #chan :c\r\n"})
    EXPECT_EQ(t.conn->recv(2s), std::optional<std::string>(line));
  EXPECT_FALSE(t.conn->recv(300ms));
}

TEST(ModerationTwitchSend, ATokenThatLosesChatEditOnRevalidationGoesReadOnly) {
  twitch::Timings timings = generous_limit();
  timings.validate_period = 100ms;
  TwitchSendRig t(timings);
  ASSERT_TRUE(t.conn && t.joined);
  ASSERT_EQ(t.send("while allowed").status, 200u);
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :while allowed\r\n"));

  *t.may_chat = false;
  const std::size_t asked = t.oauth.requests_to("/oauth2/validate").size();
  ASSERT_TRUE(poll_until([&] { return t.oauth.requests_to("/oauth2/validate").size() >= asked + 2; }, 10s));
  auto r = t.send("now read-only");
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(error_of(r), "twitch chat is read-only: connect a Twitch account that may chat");
  EXPECT_FALSE(t.conn->recv(300ms)) << "a refused line was written";

  // Granted again: the next validation lifts it.
  *t.may_chat = true;
  const std::size_t again = t.oauth.requests_to("/oauth2/validate").size();
  ASSERT_TRUE(poll_until([&] { return t.oauth.requests_to("/oauth2/validate").size() >= again + 2; }, 10s));
  EXPECT_EQ(t.send("allowed again").status, 200u);
  EXPECT_EQ(t.conn->recv(5s), std::optional<std::string>("PRIVMSG #chan :allowed again\r\n"));
}

TEST(ModerationTwitchSend, ALineWaitingWhenTheConnectionEndsFails) {
  TwitchSendRig t(generous_limit(), 20s);
  ASSERT_TRUE(t.conn && t.joined);
  // A server that stops reading: the big lines back up in the socket, the
  // ones behind them wait in the queue.
  t.conn->freeze();
  const std::string big(1500 * 1024, 'x');
  std::vector<std::future<Response>> waiting;
  for (int i = 0; i < 6; ++i) waiting.push_back(t.send_later(big));
  // The big lines first: generous, so that they are in the socket and the
  // queue before the last one comes, also on a slow machine.
  std::this_thread::sleep_for(3s);
  waiting.push_back(t.send_later("small"));
  EXPECT_EQ(waiting.back().wait_for(1s), std::future_status::timeout) << "the last line waits";
  const auto dropped_at = std::chrono::steady_clock::now();
  t.conn->drop();
  // The lines the socket took before it backed up count as sent; every
  // other one, the last line among them, failed: in the connection, or at
  // the route when it came in after the end (a slow machine).
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    SCOPED_TRACE(i);
    auto r = waiting[i].get();
    if (i + 1 < waiting.size() && r.status == 200u) continue;
    if (r.status == 503u) {
      EXPECT_EQ(error_of(r), "twitch IRC not connected");
      continue;
    }
    EXPECT_EQ(r.status, 500u) << r.body.substr(0, 200);
    EXPECT_TRUE(error_of(r).starts_with("failed to send IRC message")) << r.body.substr(0, 200);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - dropped_at, 15s) << "answered at the end of the connection";
}

}  // namespace
}  // namespace vantorel::test
