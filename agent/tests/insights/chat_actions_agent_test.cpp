// Sending and moderation on the running agent binary, each case against the
// fake Twitch (IRC over TLS, Helix, token validation) or the fake Kick (chat
// API, Pusher feed, channel documents): what the route answered and what
// reached the fake, in the situations where the agent must act on the right
// channel and account or say why it cannot.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/chat_replies.hpp"
#include "fakes/fake_twitch.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Runs the agent binary against fake chat platforms and compares three things: the route's answer,
// what the fake received and what the database holds. For Twitch, each table entry gets its own
// TwitchCase, whose constructor prepares the fakes; the entry may then change the environment,
// start() launches the agent and waits for the chat connection, and the entry's check runs. The
// environment must be settled before start(). The Kick test wires up its own fakes and follows one
// message out through the API and back through the feed.
constexpr auto kConnectLimit = 25s;
constexpr auto kLineLimit = 10s;
// Expected both for an anonymous login and for a token without chat:edit.
constexpr const char* kReadOnly = R"({"error":"twitch chat is read-only: connect a Twitch account that may chat"})";

// The agent joined to the Twitch channel "mychan" at the fake. Helix knows
// "mychan" (42), "baduser" (7) and "otherchan" (99, whose lookup waits for
// `other_lookup` to open); the validation endpoint knows "tok-chat" as
// mychan's own account, allowed to chat, and "tok-read" without chat:edit.
struct TwitchCase {
  // Declared before `agent`, so it is destroyed after it and the fake servers outlast the agent
  // object.
  FakeTwitch twitch;
  // Shared with the route handler below, which holds its own copy of the pointer.
  std::shared_ptr<FakeHold> other_lookup = std::make_shared<FakeHold>();
  RunningAgent agent;
  std::shared_ptr<FakeWsConnection> conn;

  TwitchCase() {
    twitch.helix.route("GET", "/helix/users", [hold = other_lookup](const FakeRequest& r) {
      // A lookup without a login, or with one not listed here, is answered as mychan.
      const std::string login = r.query_param("login").value_or("mychan");
      if (login == "baduser") return FakeResponse::json(200, R"({"data":[{"id":"7","login":"baduser"}]})");
      if (login == "otherchan") {
        FakeResponse answer = FakeResponse::json(200, R"({"data":[{"id":"99","login":"otherchan"}]})");
        answer.hold = hold;
        return answer;
      }
      return FakeResponse::json(200, R"({"data":[{"id":"42","login":"mychan"}]})");
    });
    twitch.helix.route("POST", "/helix/moderation/bans",
                       [](const FakeRequest&) { return FakeResponse::json(200, "{}"); });
    twitch.accept_token("tok-chat", {"mychan", "42", {"chat:read", "chat:edit", "moderator:manage:banned_users"}});
    twitch.accept_token("tok-read", {"mychan", "42", {"chat:read"}});
    twitch.serve(agent, "mychan", "tok-chat");
  }
  // A check may leave at a failed ASSERT before it opens the lookup. Opening it here releases an
  // answer still held before the servers are torn down.
  ~TwitchCase() { other_lookup->open(); }

  // The next connection to the fake IRC server, its login lines read up to the JOIN.
  std::shared_ptr<FakeWsConnection> joined() {
    auto c = twitch.irc.accept(kConnectLimit);
    if (!c) return nullptr;
    // Four lines are enough: with a token, PASS and NICK are the second and third, and JOIN
    // follows. An anonymous login has NICK second. A line that fails to arrive in time ends the
    // wait with null.
    for (int i = 0; i < 4; ++i) {
      auto line = c->recv(kLineLimit);
      if (!line) return nullptr;
      logins.push_back(*line);
      if (line->starts_with("JOIN ")) return c;
    }
    return nullptr;
  }
  ::testing::AssertionResult start() {
    if (auto started = agent.start(); !started) return started;
    // The login lines are taken off the connection here, so later reads in a check begin with what
    // the agent sends after its JOIN.
    conn = joined();
    if (!conn) return ::testing::AssertionFailure() << "no IRC login\n" << agent.log();
    if (!twitch_up()) return ::testing::AssertionFailure() << "the chat connection never came up\n" << agent.log();
    return ::testing::AssertionSuccess();
  }
  // Whether the joined connection has come up (its send queue is in place).
  bool twitch_up() {
    return agent.poll([&] { return agent.get_json("/api/health")["platforms"]["twitch"] == "connected"; });
  }
  Response send(const std::string& text) {
    return agent.request("POST", "/api/chat/send", json({{"message", text}}).dump());
  }
  Response ban(const std::string& body = R"({"username":"baduser"})") {
    return agent.request("POST", "/api/chat/ban", body);
  }
  // Polls the ban until the agent knows the channel's identity.
  Response ban_once_resolved() {
    // Each attempt is a real ban request, repeated while the answer is 503. If the status does not
    // change before the poll gives up, the last 503 is returned, so callers have to check the
    // status themselves.
    Response r;
    agent.poll([&] {
      r = ban();
      return r.status != 503;
    });
    return r;
  }
  std::vector<FakeRequest> bans() const { return twitch.helix.requests_to("/helix/moderation/bans"); }
  std::optional<std::int64_t> stored(const std::string& platform, const std::string& text) const {
    return agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE platform = '" + platform + "' AND message = '" +
                        text + "'");
  }

  // Grows over all connections of a case and is not cleared on a reconnect: indexes 1 and 2 belong
  // to the first login, back() to the latest. These lines are kept without the CR LF that the
  // PRIVMSG lines carry.
  std::vector<std::string> logins;
};

TEST(ChatActionsAgent, TwitchSendAndModerationActOnTheRightChannelAndAccount) {
  struct Case {
    const char* name;
    // May be empty, in which case the loop below skips it.
    std::function<void(TwitchCase&)> before_start;
    std::function<void(TwitchCase&)> check;
  };
  const Case cases[] = {
      {"channel change",
       {},
       [](TwitchCase& t) {
         // The old identity must be known first; otherwise the 503 after the change could simply
         // mean that no lookup had finished yet.
         ASSERT_EQ(t.ban_once_resolved().status, 200u) << t.agent.log();
         ASSERT_EQ(t.bans().size(), 1u);
         EXPECT_EQ(t.bans()[0].query, "broadcaster_id=42&moderator_id=42");
         ASSERT_TRUE(t.agent.set_config("twitch_channel", "otherchan"));
         // The old identity is gone at once; the new one is still being looked up.
         auto r = t.ban();
         EXPECT_EQ(r.status, 503u);
         EXPECT_EQ(r.body, R"({"error":"twitch channel not resolved yet"})");
         EXPECT_EQ(t.bans().size(), 1u) << "a ban reached the old channel";
         // The change of channel is expected to bring a new connection, not a second JOIN on the
         // old one.
         auto fresh = t.joined();
         ASSERT_TRUE(fresh) << t.agent.log();
         EXPECT_EQ(t.logins.back(), "JOIN #otherchan");
         ASSERT_TRUE(t.twitch_up());
         // Opened only now, so the 503 above cannot depend on how fast the lookup is.
         t.other_lookup->open();
         r = t.ban_once_resolved();
         EXPECT_EQ(r.status, 200u) << r.body;
         ASSERT_EQ(t.bans().size(), 2u);
         EXPECT_EQ(t.bans()[1].query, "broadcaster_id=99&moderator_id=99");
         // The line and its echo name the new channel.
         auto sent = t.send("hi there");
         EXPECT_EQ(sent.status, 200u) << sent.body;
         EXPECT_EQ(fresh->recv(kLineLimit), std::optional<std::string>("PRIVMSG #otherchan :hi there\r\n"));
         // Polled, because the row may be written after the send was answered.
         EXPECT_TRUE(t.agent.poll([&] {
           return t.agent.text("SELECT username FROM chat_messages WHERE message = 'hi there'") ==
                  std::optional<std::string>("otherchan");
         }));
       }},
      {"channel off",
       {},
       [](TwitchCase& t) {
         ASSERT_EQ(t.ban_once_resolved().status, 200u) << t.agent.log();
         ASSERT_TRUE(t.agent.set_config("twitch_channel", ""));
         for (const char* route : {"/api/chat/ban", "/api/chat/timeout"}) {
           auto r = t.agent.request("POST", route, R"({"username":"baduser"})");
           EXPECT_EQ(r.status, 503u) << route;
           EXPECT_EQ(r.body, R"({"error":"twitch is not configured"})") << route;
         }
         auto d = t.agent.request("POST", "/api/chat/delete", R"({"messageId":"m-1"})");
         EXPECT_EQ(d.body, R"({"error":"twitch is not configured"})");
         auto s = t.send("anyone?");
         EXPECT_EQ(s.status, 503u);
         EXPECT_EQ(s.body, R"({"error":"twitch is not configured"})");
         // Still the one ban from before the channel was switched off.
         EXPECT_EQ(t.bans().size(), 1u);
         EXPECT_TRUE(t.twitch.helix.requests_to("/helix/moderation/chat").empty());
         // Other lines may arrive when the channel goes; only a chat line is a failure. The
         // message's `*line` is evaluated only when the check fails, and then there is a line.
         auto line = t.conn->recv(500ms);
         EXPECT_FALSE(line && line->starts_with("PRIVMSG")) << *line;
       }},
      {"anonymous login without client id",
       [](TwitchCase& t) {
         t.agent.env.erase("VANTOREL_TWITCH_TOKEN");
         t.agent.env.erase("VANTOREL_TWITCH_CLIENT_ID");
       },
       [](TwitchCase& t) {
         // Without a token there is no PASS line, which moves NICK up to index 1.
         EXPECT_TRUE(t.logins[1].starts_with("NICK justinfan")) << t.logins[1];
         auto s = t.send("hello chat");
         EXPECT_EQ(s.status, 503u);
         EXPECT_EQ(s.body, kReadOnly);
         auto b = t.ban();
         EXPECT_EQ(b.status, 503u);
         // Moderation names its own missing setting instead of the read-only message that sending
         // gives.
         EXPECT_EQ(b.body, R"({"error":"set VANTOREL_TWITCH_CLIENT_ID to moderate"})");
         EXPECT_FALSE(t.conn->recv(500ms)) << "a line reached the chat";
         EXPECT_EQ(t.stored("twitch", "hello chat"), std::optional<std::int64_t>(0));
         EXPECT_TRUE(t.bans().empty());
       }},
      {"token without chat:edit", [](TwitchCase& t) { t.agent.env["VANTOREL_TWITCH_TOKEN"] = "tok-read"; },
       [](TwitchCase& t) {
         // The token still logs in under the account's name; the missing scope shows only when a
         // line is to be sent.
         EXPECT_EQ(t.logins[1], "PASS oauth:tok-read");
         EXPECT_EQ(t.logins[2], "NICK mychan");
         auto validations = t.twitch.oauth.requests_to("/oauth2/validate");
         ASSERT_FALSE(validations.empty());
         // Validation uses the scheme "OAuth", while the ban request further down carries the same
         // kind of token as "Bearer".
         EXPECT_EQ(validations[0].header("authorization"), "OAuth tok-read");
         auto s = t.send("hello chat");
         EXPECT_EQ(s.status, 503u);
         EXPECT_EQ(s.body, kReadOnly);
         EXPECT_FALSE(t.conn->recv(500ms)) << "a line reached the chat";
         EXPECT_EQ(t.stored("twitch", "hello chat"), std::optional<std::int64_t>(0));
       }},
      {"reconnect burst",
       {},
       [](TwitchCase& t) {
         for (int i = 0; i < 20; ++i) {
           auto s = t.send("line " + std::to_string(i));
           ASSERT_EQ(s.status, 200u) << i << " " << s.body;
           // Each line is read before the next is sent, which proves that all twenty really
           // reached the chat and count towards the limit.
           ASSERT_EQ(t.conn->recv(kLineLimit),
                     std::optional<std::string>("PRIVMSG #mychan :line " + std::to_string(i) + "\r\n"));
         }
         t.conn->drop();
         auto again = t.joined();
         ASSERT_TRUE(again) << t.agent.log();
         ASSERT_TRUE(t.twitch_up());
         // The account's twenty lines of the last 30 s count on the new connection.
         auto s = t.send("one more");
         EXPECT_EQ(s.status, 429u) << s.body;
         // Only the start is compared, since the waiting time at the end depends on how long the
         // case has taken.
         EXPECT_TRUE(s.body.starts_with(R"({"error":"twitch send limit reached: 20 lines in 30 s; try again in )"))
             << s.body;
         EXPECT_FALSE(again->recv(500ms)) << "the 21st line was written";
         EXPECT_EQ(t.stored("twitch", "one more"), std::optional<std::int64_t>(0));
       }},
      {"client gone",
       {},
       [](TwitchCase& t) {
         // A server that stops reading: big lines back up in the socket and
         // the next ones wait in the queue.
         t.conn->freeze();
         // 1,536,000 bytes each, about 9 MB for the six lines together. Declared before the
         // futures, whose destructors wait for their threads, so the text outlives the threads
         // that read it.
         const std::string big(1500 * 1024, 'x');
         std::vector<std::future<Response>> big_sends;
         for (int i = 0; i < 6; ++i)
           big_sends.push_back(std::async(std::launch::async, [&t, &big] { return t.send(big); }));
         // Generous: the first big line must be stuck in the socket before
         // the next request comes, also on a slow machine.
         std::this_thread::sleep_for(3s);
         {
           // A dashboard that gives up: the request, then the connection closed.
           Client gone(t.agent.port);
           ASSERT_TRUE(gone.connected());
           const std::string body = json({{"message", "given up"}}).dump();
           gone.send("POST /api/chat/send HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + t.agent.token +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body);
           // Gives the agent time to take the request in before the closing brace drops the
           // connection.
           std::this_thread::sleep_for(500ms);
         }
         // The agent must notice the closed connection while its line is still waiting. Resuming
         // at once could let the line out first.
         std::this_thread::sleep_for(1s);
         t.conn->resume();
         // Collected only after resume(), as the sends may be waiting for the server to read
         // again.
         for (auto& f : big_sends) EXPECT_EQ(f.get().status, 200u);
         // Sent last, so its arrival marks the end of what the loop below has to read.
         auto marker = t.send("after");
         EXPECT_EQ(marker.status, 200u) << marker.body;
         std::vector<std::string> written;
         for (;;) {
           auto line = t.conn->recv(kLineLimit);
           if (!line) break;
           // Cuts the huge lines to 40 characters to keep failure output readable. The marker has
           // 24 and stays whole.
           if (line->starts_with("PRIVMSG")) written.push_back(line->size() > 40 ? line->substr(0, 40) : *line);
           if (*line == "PRIVMSG #mychan :after\r\n") break;
         }
         // Six big lines and the marker; an eighth would be the line whose sender had left.
         ASSERT_EQ(written.size(), 7u);
         EXPECT_EQ(written.back(), "PRIVMSG #mychan :after\r\n");
         EXPECT_EQ(t.stored("twitch", "given up"), std::optional<std::int64_t>(0));
       }},
      {"platform kick",
       {},
       [](TwitchCase& t) {
         ASSERT_EQ(t.ban_once_resolved().status, 200u) << t.agent.log();
         // The lookups made while resolving the channel are dropped here, so that the count of 0
         // at the end covers just the refused requests.
         t.twitch.helix.clear_requests();
         for (const char* route : {"/api/chat/ban", "/api/chat/timeout"}) {
           auto r = t.agent.request("POST", route, R"({"username":"baduser","platform":"kick"})");
           EXPECT_EQ(r.status, 400u) << route;
           EXPECT_EQ(r.body, R"({"error":"moderation is available for Twitch only"})") << route;
         }
         // The name is matched by exact case: "Twitch" is refused just as "kick" is.
         auto d = t.agent.request("POST", "/api/chat/delete", R"({"messageId":"m-1","platform":"Twitch"})");
         EXPECT_EQ(d.status, 400u);
         EXPECT_EQ(d.body, R"({"error":"moderation is available for Twitch only"})");
         EXPECT_EQ(t.twitch.helix.request_count(), 0u) << "a refused request reached Helix";
       }},
      {"no client id",
       [](TwitchCase& t) {
         t.agent.env.erase("VANTOREL_TWITCH_CLIENT_ID");
         // Registers the same token again, now with the client id that its validation reports.
         t.twitch.accept_token("tok-chat", {"mychan", "42", {"chat:edit", "moderator:manage:banned_users"}, "cid-9"});
       },
       [](TwitchCase& t) {
         auto r = t.ban_once_resolved();
         EXPECT_EQ(r.status, 200u) << r.body << t.agent.log();
         ASSERT_EQ(t.bans().size(), 1u);
         // The identity came from the token's own validation.
         EXPECT_EQ(t.bans()[0].query, "broadcaster_id=42&moderator_id=42");
         // With no client id in the environment, the one from the validation has to appear in the
         // request.
         EXPECT_EQ(t.bans()[0].header("client-id"), "cid-9");
         EXPECT_EQ(t.bans()[0].header("authorization"), "Bearer tok-chat");
         auto s = t.send("no app needed");
         EXPECT_EQ(s.status, 200u) << s.body;
         EXPECT_EQ(t.conn->recv(kLineLimit), std::optional<std::string>("PRIVMSG #mychan :no app needed\r\n"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwitchCase t;
    if (c.before_start) c.before_start(t);
    ASSERT_TRUE(t.start());
    // A failed ASSERT inside the check returns from that function alone, so the log is still
    // searched for the token and the agent still stopped.
    c.check(t);
    EXPECT_EQ(t.agent.log().find("tok-chat"), std::string::npos) << "the token reached the log";
    // Exit code 0 is required as well: an agent that crashes or has to be killed on stopping fails
    // the case.
    EXPECT_EQ(t.agent.stop(), std::optional<int>(0));
  }
}

TEST(ChatActionsAgent, TheAgentsOwnKickLineIsStoredOnce) {
  FakeCurl curl;
  curl.body("v1", chat_replies::kKickChannelV1);
  curl.body("v2", chat_replies::kKickChannelV2);
  FakeWsServer pusher({.tls = true});
  FakeHttpServer kick_api({.tls = true});
  kick_api.route("POST", "/public/v1/chat", [](const FakeRequest&) {
    // The feed event below carries the same id, which marks it as the very message sent here and
    // not a second one with equal text.
    return FakeResponse::json(200, R"({"data":{"is_sent":true,"message_id":"kick-own-1"},"message":"OK"})");
  });

  RunningAgent agent;
  // Makes the agent accept the certificate that the TLS fakes present.
  agent.env["SSL_CERT_FILE"] = shared_test_certificate().cert_file;
  // Placed in front of the old PATH, so a lookup by name finds the fake curl before the system's
  // own.
  agent.env["PATH"] = curl.program().parent_path().string() + ":" + agent.env["PATH"];
  agent.env["VANTOREL_KICK_CHANNEL"] = "streamer";
  agent.env["VANTOREL_KICK_TOKEN"] = "kick-tok";
  agent.env["VANTOREL_KICK_BROADCASTER_ID"] = "12345";
  agent.env["VANTOREL_ENDPOINT_KICK_WEB"] = "https://kick.example";
  agent.env["VANTOREL_ENDPOINT_KICK_PUSHER"] = pusher.url();
  agent.env["VANTOREL_ENDPOINT_KICK_API"] = kick_api.url();
  ASSERT_TRUE(agent.start());
  auto conn = pusher.accept(kConnectLimit);
  ASSERT_TRUE(conn) << agent.log();
  // The greeting has to go out first; the subscription for channel 12345 is awaited as the reply
  // to it.
  conn->send_text(chat_replies::kPusherGreeting);
  ASSERT_EQ(conn->recv(kLineLimit), std::optional<std::string>(chat_replies::kKickSubscribe12345));

  auto sent = agent.request("POST", "/api/chat/send", R"({"message":"hello kick","platform":"kick"})");
  EXPECT_EQ(sent.status, 200u) << sent.body;
  ASSERT_EQ(kick_api.requests_to("/public/v1/chat").size(), 1u);
  // Kick's feed brings the same line back, then a viewer's line.
  conn->send_text(
      chat_replies::pusher("App\\Events\\ChatMessageEvent",
                           {{"id", "kick-own-1"}, {"content", "hello kick"}, {"sender", {{"username", "streamer"}}}}));
  conn->send_text(chat_replies::pusher("App\\Events\\ChatMessageEvent",
                                       {{"id", "v-1"}, {"content", "welcome"}, {"sender", {{"username", "viewer"}}}}));
  // The viewer's line follows the agent's own on one connection. Once it is stored, the returned
  // copy has had its turn, and counting it no longer races with the agent.
  ASSERT_TRUE(agent.poll([&] {
    return agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE message = 'welcome'") ==
           std::optional<std::int64_t>(1);
  })) << agent.log();
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM chat_messages WHERE platform = 'kick' AND message = 'hello kick'"),
            std::optional<std::int64_t>(1));
  auto stats = agent.get_json("/api/stream-stats");
  // The agent's line and the viewer's make 2; counting the returned copy as well would give 3.
  EXPECT_EQ(stats["kick"]["message_count"], 2) << stats.dump();
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
}

}  // namespace
}  // namespace vantorel::test
