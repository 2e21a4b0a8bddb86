// The Twitch connector against fakes on 127.0.0.1 that speak the real
// protocols: IRC over WebSocket, Helix, the OAuth token endpoint and the
// channel page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/twitch.hpp"
#include "chat/twitch_helix.hpp"
#include "chat/twitch_stats.hpp"
#include "chat_rig.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::ChatRig;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using test::FakeWsServer;
using test::ScopedEnv;

// The login checks compare this line exactly, so the order of the three capabilities counts. It is
// the first line of a connection, ahead of PASS, NICK and JOIN.
constexpr const char* kCap = "CAP REQ :twitch.tv/membership twitch.tv/tags twitch.tv/commands";

// Shortens the pauses and periods so that several polls or retries fit into one test. Fields not
// set here, such as silence_limit, keep their defaults; tests that need a long pause change the
// returned copy.
twitch::Timings fast_timings() {
  twitch::Timings t;
  t.reconnect_pause = 100ms;
  t.stats_period = 100ms;
  t.token_retry = 100ms;
  t.resolve_retry = 100ms;
  t.scrape_period = 100ms;
  return t;
}

// The fakes of one test and the endpoint overrides pointing at them.
struct TwitchFakes {
  // Members are built in the order of their declaration, so the servers are up before their url()
  // is read for the overrides. Tests declare the fakes before the ChatRig, which is therefore
  // destroyed first, while the servers and overrides still exist.
  explicit TwitchFakes(bool tls = false)
      : irc({.tls = tls}),
        helix({.tls = tls}),
        oauth({.tls = tls}),
        web({.tls = tls}),
        irc_env("VANTOREL_ENDPOINT_TWITCH_IRC", irc.url()),
        helix_env("VANTOREL_ENDPOINT_TWITCH_HELIX", helix.url()),
        oauth_env("VANTOREL_ENDPOINT_TWITCH_OAUTH", oauth.url()),
        web_env("VANTOREL_ENDPOINT_TWITCH_WEB", web.url()) {}
  // The servers must stay declared above the overrides: moving them below would call url() on
  // objects that are not built yet.
  FakeWsServer irc;
  FakeHttpServer helix, oauth, web;
  ScopedEnv irc_env, helix_env, oauth_env, web_env;
};

// A context on the rig's Twitch channel watch and shutdown flag, for a poller run on its own.
ChatContext twitch_context(ChatRig& rig) {
  // Takes fresh subscriptions to the same channel watch and shutdown flag that start_task uses, so
  // a test can end a lone poller through shutdown_flag as well.
  return ChatContext(rig.executor(), rig.hub, &rig.pool(), rig.state->settings_watches->twitch.subscribe(),
                     rig.state->shutdown_flag->subscribe());
}

// Spawns the task and returns at once; the test then follows it through the fakes, the hub and the
// log. A channel sent before this call is found by the new subscription, so the task joins it
// without waiting for another change.
void start_task(ChatRig& rig, twitch::Timings timings = fast_timings()) {
  rig.spawn(run_twitch_chat_task(rig.state->settings_watches->twitch.subscribe(), rig.state->shutdown_flag->subscribe(),
                                 rig.hub, rig.state, timings));
}

// A line meant for the channel "chan", which the tests join.
TwitchChatLine queued_twitch_line(std::string text) {
  TwitchChatLine line;
  line.text = std::move(text);
  line.channel = "chan";
  return line;
}

// A nullopt leaves that credential unconfigured. The combination matters: a token leads to a PASS
// line, and without a client id the statistics come from the channel page.
Config config_with(std::optional<std::string> token, std::optional<std::string> client_id,
                   std::optional<std::string> secret) {
  Config c;
  c.twitch_token = std::move(token);
  c.twitch_client_id = std::move(client_id);
  c.twitch_client_secret = std::move(secret);
  return c;
}

TEST(TwitchChat, AnonymousLoginPingAndTaggedLinesReachTheHub) {
  TwitchFakes fakes;
  // The page is served under the name as configured, "/MyChan", while the JOIN line below must
  // carry it in lower case.
  fakes.web.route("GET", "/MyChan", [](const FakeRequest&) {
    return FakeResponse::html(200, R"(<script>{"isLiveBroadcast":true}</script>)");
  });
  ChatRig rig;
  rig.state->settings_watches->twitch.send("MyChan");
  start_task(rig);

  auto conn = fakes.irc.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "NICK justinfan12345");
  EXPECT_EQ(conn->recv(), "JOIN #mychan") << "the channel is joined in lower case";
  // A login lookup has to come before NICK, so once JOIN has been read a stray Helix request would
  // already be counted.
  EXPECT_EQ(fakes.helix.request_count(), 0u) << "no login lookup without a token";

  // The PONG must repeat the parameter of the PING. It is expected without a line end, like the
  // login lines, whereas queued chat lines are compared with their CRLF.
  conn->send_text("PING :tmi.twitch.tv\r\n");
  EXPECT_EQ(conn->recv(), "PONG :tmi.twitch.tv");

  // Several lines per frame, as the server sends them; the resub's own text holds "PRIVMSG".
  conn->send_text(
      "@badges=subscriber/3;color=#00FF00;display-name=Alice;id=m1;mod=0 :alice!alice@alice.tmi.twitch.tv PRIVMSG "
      "#mychan :first line\r\n"
      "@bits=250;display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #mychan :cheer250 second\r\n"
      "@login=carol;display-name=Carol;msg-id=resub;msg-param-cumulative-months=6;msg-param-sub-plan=1000 "
      ":tmi.twitch.tv USERNOTICE #mychan :x! PRIVMSG :hi\r\n");
  auto first = rig.next_chat();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "first line");
  EXPECT_EQ(first->display_name, "Alice");
  // The flag comes from the badge subscriber/3 in the tags.
  EXPECT_TRUE(first->is_sub);
  EXPECT_EQ(first->color, "#00FF00");
  auto second = rig.next_chat();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->username, "bob");
  // An absent line can only be shown by waiting a while. A parser that searched for "PRIVMSG"
  // anywhere in the line would turn the USERNOTICE into a third chat message here.
  EXPECT_FALSE(rig.next_chat(200ms)) << "the resub text forged no chat line";

  // The cheer yields both a chat line and an event; the amount 250 is taken from its bits tag.
  // Alice's plain line produced no event, so this is the first one.
  auto bits = rig.next_event();
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->event_type, EventType::Bits);
  EXPECT_EQ(bits->amount, 250u);
  auto resub = rig.next_event();
  ASSERT_TRUE(resub);
  EXPECT_EQ(resub->event_type, EventType::Resub);
  // Six is msg-param-cumulative-months, and plan "1000" becomes Tier1. The sender prefix of a
  // USERNOTICE is the server, so the name must come from the login tag.
  EXPECT_EQ(resub->amount, 6u);
  EXPECT_EQ(resub->sub_plan, SubPlan::Tier1);
  EXPECT_EQ(resub->username, "carol");

  // The page poller (no client id) sees the live flag.
  EXPECT_TRUE(rig.stats_until([](const StreamStats& s) { return s.twitch.is_live; }));
  EXPECT_TRUE(rig.state->is_chat_connected(ChatPlatformIndex::twitch));

  // A dropped connection is followed by a new one after the pause.
  conn->drop();
  // The whole login is repeated on the new connection, since the server knows nothing of the
  // earlier one.
  auto again = fakes.irc.accept();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recv(), kCap);
  EXPECT_EQ(again->recv(), "NICK justinfan12345");
  EXPECT_EQ(again->recv(), "JOIN #mychan");
}

TEST(TwitchChat, TokenLoginStatisticsOutboxAndChannelChange) {
  TwitchFakes fakes;
  // The query decides the answer. An empty one asks for the owner of the token, whose login
  // becomes the NICK; "login=chan" resolves the broadcaster id 42 that the follower request needs.
  fakes.helix.route("GET", "/helix/users", [](const FakeRequest& r) {
    if (r.query.empty()) return FakeResponse::json(200, R"({"data":[{"id":"1","login":"streamer"}]})");
    if (r.query == "login=twitch") return FakeResponse::json(200, R"({"data":[{"id":"12826"}]})");
    if (r.query == "login=chan") return FakeResponse::json(200, R"({"data":[{"id":"42","login":"chan"}]})");
    return FakeResponse::json(200, R"({"data":[]})");
  });
  fakes.helix.route("GET", "/helix/streams", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":[{"viewer_count":55,"type":"live"}]})");
  });
  fakes.helix.route("GET", "/helix/channels/followers",
                    [](const FakeRequest&) { return FakeResponse::json(200, R"({"total":1234,"data":[]})"); });
  test::LogCapture logs;
  auto timings = fast_timings();
  timings.reconnect_pause = 10min;  // only the next channel change ends the pause
  ChatRig rig(config_with("supersecrettoken", "cid", std::nullopt));
  rig.state->settings_watches->twitch.send("chan");
  start_task(rig, timings);

  auto conn = fakes.irc.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "PASS oauth:supersecrettoken");
  EXPECT_EQ(conn->recv(), "NICK streamer");
  EXPECT_EQ(conn->recv(), "JOIN #chan");
  // JOIN has been read by now, so the lookup that supplied the nick is already recorded and no
  // wait is needed.
  auto lookups = fakes.helix.requests_to("/helix/users");
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups[0].query, "");
  EXPECT_EQ(lookups[0].header("authorization"), "Bearer supersecrettoken");
  EXPECT_EQ(lookups[0].header("client-id"), "cid");

  // Viewers and followers come from separate requests, so the condition waits for one snapshot
  // that holds both. The follower figure also needs the broadcaster id, which is why the shared
  // credentials are read after this.
  EXPECT_TRUE(rig.stats_until(
      [](const StreamStats& s) { return s.twitch.viewers == 55 && s.twitch.followers == 1234 && s.twitch.is_live; }));
  auto creds = rig.state->twitch_connection.get();
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->broadcaster_id, "42");
  EXPECT_EQ(creds->access_token, "supersecrettoken");
  EXPECT_EQ(creds->client_id, "cid");
  EXPECT_EQ(creds->channel, "chan");
  auto follows = fakes.helix.requests_to("/helix/channels/followers");
  ASSERT_FALSE(follows.empty());
  // The id 42 is the answer for "chan", not the id 1 of the token's owner.
  EXPECT_EQ(follows[0].query, "broadcaster_id=42&first=1");

  // A queued line goes out byte for byte.
  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.state->twitch_outbox.get().has_value(); }));
  // This copy of the sender outlives the entry in the state, which lets the test try the old queue
  // again after the task has withdrawn it.
  auto sender = *rig.state->twitch_outbox.get();
  ASSERT_TRUE(sender.try_send(queued_twitch_line("hello from the agent")));
  EXPECT_EQ(conn->recv(), "PRIVMSG #chan :hello from the agent\r\n");

  // The same channel sent again ends the connection; the task cleans up and pauses.
  rig.state->settings_watches->twitch.send("chan");
  // Sending an equal value counts as a change, so a setting saved again forces a reconnect.
  EXPECT_TRUE(conn->wait_closed());
  EXPECT_TRUE(logs.wait_for("twitch: config changed, reconnecting...", 20s));
  // With the pause at ten minutes the task now stays disconnected, so the following checks of the
  // cleaned-up state cannot race with a new connection.
  EXPECT_TRUE(ChatRig::wait_until([&] { return !rig.state->twitch_outbox.get().has_value(); }));
  EXPECT_FALSE(sender.try_send(queued_twitch_line("late"))) << "the old queue refuses lines";
  EXPECT_FALSE(rig.state->is_chat_connected(ChatPlatformIndex::twitch));
  // Viewers and the live flag are reset, but the peak of 55 is kept.
  EXPECT_TRUE(rig.stats_until(
      [](const StreamStats& s) { return s.twitch.viewers == 0 && !s.twitch.is_live && s.twitch.peak_viewers == 55; }));
  EXPECT_TRUE(logs.wait_for("twitch stats: config changed, stopping poller", 20s));

  // A channel sent during the pause ends it.
  rig.state->settings_watches->twitch.send("chan");
  auto next = fakes.irc.accept();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->recv(), kCap);

  // Searching for part of the token also catches a line that shows it cut short.
  for (const auto& line : logs.lines())
    EXPECT_EQ(line.text.find("supersecret"), std::string::npos) << "token in a log line: " << line.text;
}

TEST(TwitchStats, RejectedTokenIsRenewedAndFailedRequestsKeepTheFigures) {
  TwitchFakes fakes;
  // Guards tokens_issued and streams_fail, which the route handlers and the test body share.
  std::mutex m;
  // Serves as a counter and as the suffix of the one accepted token: after the first grant that is
  // "app1". Each further grant makes the earlier token invalid.
  int tokens_issued = 0;
  bool streams_fail = false;
  fakes.oauth.route("POST", "/oauth2/token", [&](const FakeRequest& r) {
    auto form = r.form();
    // A request without the client-credentials form gets 400 and no token, so a wrong form would
    // keep the poller from ever reaching 70 viewers.
    if (form["client_id"] != "cid" || form["client_secret"] != "sec" || form["grant_type"] != "client_credentials")
      return FakeResponse::json(400, R"({"status":400,"message":"bad form"})");
    std::lock_guard lk(m);
    ++tokens_issued;
    return FakeResponse::json(200, R"({"access_token":"app)" + std::to_string(tokens_issued) +
                                       R"(","expires_in":5000,"token_type":"bearer"})");
  });
  // Takes the lock itself, so a handler must not hold m when calling it; std::mutex cannot be
  // locked twice by one thread.
  auto current_token_ok = [&](const FakeRequest& r) {
    std::lock_guard lk(m);
    return r.header("authorization") == "Bearer app" + std::to_string(tokens_issued);
  };
  fakes.helix.route("GET", "/helix/users", [&](const FakeRequest& r) {
    if (!current_token_ok(r)) return FakeResponse::json(401, R"({"error":"Unauthorized","status":401})");
    return FakeResponse::json(200, R"({"data":[{"id":"7"}]})");
  });
  fakes.helix.route("GET", "/helix/streams", [&](const FakeRequest& r) {
    {
      // The inner scope releases the lock before current_token_ok takes it. The failure is tested
      // first, so a 500 is returned whatever the token.
      std::lock_guard lk(m);
      if (streams_fail) return FakeResponse::json(500, R"({"error":"Internal Server Error"})");
    }
    if (!current_token_ok(r)) return FakeResponse::json(401, R"({"error":"Unauthorized","status":401})");
    std::lock_guard lk(m);
    // The figure shows which token was used: 70 with the first, 80 after a renewal. The entries
    // have no "type" here, and the stream still counts as live.
    return FakeResponse::json(
        200, tokens_issued == 1 ? R"({"data":[{"viewer_count":70}]})" : R"({"data":[{"viewer_count":80}]})");
  });
  fakes.helix.route("GET", "/helix/channels/followers", [&](const FakeRequest& r) {
    if (!current_token_ok(r)) return FakeResponse::json(401, R"({"error":"Unauthorized","status":401})");
    return FakeResponse::json(200, R"({"total":9})");
  });

  ChatRig rig;
  // No user token is passed, so the poller has to obtain an app token with the client id and
  // secret before its first Helix request.
  rig.spawn(twitch::run_twitch_stats("chan", "cid", std::nullopt, "sec", twitch::state_links(rig.state),
                                     twitch_context(rig), fast_timings()));
  ASSERT_TRUE(rig.stats_until([](const StreamStats& s) { return s.twitch.viewers == 70 && s.twitch.is_live; }));
  ASSERT_TRUE(rig.state->twitch_connection.get());
  EXPECT_EQ(rig.state->twitch_connection.get()->access_token, "app1");

  // A server error keeps the last figures: still live with 70 viewers.
  {
    std::lock_guard lk(m);
    streams_fail = true;
  }
  // Reading the figures at once could show the state from before the failure. Four further
  // requests prove that the poller went on asking while the streams route was failing.
  ASSERT_TRUE(fakes.helix.wait_for_requests(fakes.helix.request_count() + 4));
  StreamStats during = rig.stats();
  EXPECT_EQ(during.twitch.viewers, 70u);
  EXPECT_TRUE(during.twitch.is_live);
  EXPECT_EQ(during.twitch.followers, 9u);

  // The token stops working: a new app token is fetched and shared.
  {
    std::lock_guard lk(m);
    streams_fail = false;
    tokens_issued = 100;  // "app1" is now rejected; the next issued token is "app101"
  }
  // From now on "app1" is compared with "app100" and gets 401. The renewal raises the counter to
  // 101, and only then can the streams route answer with 80 viewers.
  EXPECT_TRUE(rig.stats_until([](const StreamStats& s) { return s.twitch.viewers == 80; }));
  ASSERT_TRUE(rig.state->twitch_connection.get());
  EXPECT_EQ(rig.state->twitch_connection.get()->access_token, "app101");
  EXPECT_EQ(rig.state->twitch_connection.get()->broadcaster_id, "7");
}

// Helix rejects every token while OAuth keeps issuing new ones: the poller
// renews once, then logs the failure and takes the normal pause instead of
// asking for tokens without end.
TEST(TwitchStats, ARejectedTokenIsRenewedOnceBetweenTwoWaits) {
  TwitchFakes fakes;
  // Atomic because the handler increments it while the test body reads it.
  std::atomic<int> grants{0};
  fakes.oauth.route("POST", "/oauth2/token", [&](const FakeRequest&) {
    const int n = ++grants;
    return FakeResponse::json(200, R"({"access_token":"app)" + std::to_string(n) + R"(","token_type":"bearer"})");
  });
  // The lookup of the broadcaster id is the first Helix step, so the poller gets no further than
  // this with any token.
  fakes.helix.route("GET", "/helix/users", [](const FakeRequest&) {
    return FakeResponse::json(401, R"({"error":"Unauthorized","status":401})");
  });
  test::LogCapture logs;
  auto timings = fast_timings();
  // A short pause would start another round and raise both counts before they are checked.
  timings.resolve_retry = 30s;
  ChatRig rig;
  rig.spawn(twitch::run_twitch_stats("chan", "cid", std::nullopt, "sec", twitch::state_links(rig.state),
                                     twitch_context(rig), timings));
  ASSERT_TRUE(logs.wait_for("twitch stats: failed to resolve broadcaster ID: helix 401 Unauthorized", 20s))
      << logs.dump();
  // The failure is logged after the renewed token has been rejected too, so the sequence is
  // complete: grant, 401, grant, 401.
  EXPECT_EQ(grants.load(), 2) << "the first token and one renewal";
  EXPECT_EQ(fakes.helix.requests_to("/helix/users").size(), 2u);
  EXPECT_TRUE(logs.contains("twitch stats: token rejected, acquired a new app access token"));
  rig.state->shutdown_flag->send(true);
  // The limit of 20 seconds is below the 30-second pause, so passing means the shutdown woke the
  // poller rather than the pause running out.
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }, 20s)) << "the shutdown ends the pause";
  EXPECT_EQ(grants.load(), 2);
  // Credentials are not shared while the broadcaster id is unresolved, even though tokens were
  // granted.
  EXPECT_FALSE(rig.state->twitch_connection.get());
}

TEST(TwitchStats, WithoutAnyCredentialThePollerEnds) {
  TwitchFakes fakes;
  test::LogCapture logs;
  ChatRig rig;
  // Here run waits for the poller to finish, so the checks below need no waiting of their own. A
  // client id alone is not enough to get a token.
  rig.run(twitch::run_twitch_stats("chan", "cid", std::nullopt, std::nullopt, twitch::state_links(rig.state),
                                   twitch_context(rig), fast_timings()));
  EXPECT_TRUE(logs.contains("twitch stats: no token or client_secret configured, stats disabled"));
  EXPECT_EQ(fakes.helix.request_count(), 0u);
  EXPECT_EQ(rig.stats(), StreamStats{});
}

TEST(TwitchStats, LookupFailuresFallBackToTheAnonymousNick) {
  TwitchFakes fakes;
  fakes.helix.route("GET", "/helix/users", [](const FakeRequest& r) {
    // The first lookup passes no client id. If the header were sent all the same, this branch
    // would answer with a usable login and the expected nullopt would fail.
    if (r.header("client-id")) return FakeResponse::json(200, R"({"data":[{"login":"wrong"}]})");
    return FakeResponse::text(401, "not json");
  });
  ChatRig rig;
  http::Client client(rig.pool());
  // Neither the 401 nor a body that is not JSON may escape as an error; both end as "no login".
  // The configured "oauth:" prefix must be removed, as the header check below shows.
  EXPECT_EQ(rig.run(twitch::fetch_twitch_login(client, "oauth:tok", std::nullopt)), std::nullopt);
  auto sent = fakes.helix.requests_to("/helix/users");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok");
  EXPECT_FALSE(sent[0].header("client-id"));
  // Replaces the earlier route. A successful answer with an empty list must give no login either.
  fakes.helix.route("GET", "/helix/users",
                    [](const FakeRequest&) { return FakeResponse::json(200, R"({"data":[]})"); });
  EXPECT_EQ(rig.run(twitch::fetch_twitch_login(client, "tok", std::string("cid"))), std::nullopt);
}

TEST(TwitchChat, WaitsForAChannelAndStopsDuringThePause) {
  TwitchFakes fakes;
  test::LogCapture logs;
  auto timings = fast_timings();
  // Ten minutes is far beyond the waits below, so only the shutdown can end the task in time.
  timings.reconnect_pause = 10min;
  ChatRig rig;
  start_task(rig, timings);
  EXPECT_TRUE(logs.wait_for("twitch: no channel configured, waiting...", 20s));
  EXPECT_FALSE(fakes.irc.accept(200ms));
  // The waiting task is woken by the change itself; no restart is needed.
  rig.state->settings_watches->twitch.send("later");
  auto conn = fakes.irc.accept();
  ASSERT_TRUE(conn);
  // The whole login is in before the close: a close in the middle of it
  // fails the next send instead, which is another path.
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "NICK justinfan12345");
  EXPECT_EQ(conn->recv(), "JOIN #later");
  conn->close(1000, "bye");
  // The log line carries both the code and the reason of the close frame, and its exact form is
  // part of the check.
  EXPECT_TRUE(logs.wait_for("twitch: ws closed by server: Some(CloseFrame { code: 1000, reason: \"bye\" })", 20s))
      << logs.dump();
  EXPECT_TRUE(logs.wait_for("twitch: disconnected, reconnecting...", 20s)) << logs.dump();
  rig.state->shutdown_flag->send(true);
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }, 20s)) << "shutdown ends the pause";
}

// A server that stops answering without closing (a suspend, a NAT drop) is
// given up once it has been silent for the limit, and the task reconnects.
TEST(TwitchChat, ASilentServerIsGivenUpAndTheTaskReconnects) {
  TwitchFakes fakes;
  test::LogCapture logs;
  auto timings = fast_timings();
  // The error text below names this limit as "3s", so the two must be changed together.
  timings.silence_limit = 3s;
  ChatRig rig;
  rig.state->settings_watches->twitch.send("chan");
  start_task(rig, timings);
  auto conn = fakes.irc.accept(20s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "NICK justinfan12345");
  EXPECT_EQ(conn->recv(), "JOIN #chan");
  // Silence before this point could end the login instead of an established connection.
  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.state->is_chat_connected(ChatPlatformIndex::twitch); }, 20s));

  conn->go_silent();
  EXPECT_TRUE(conn->wait_closed(20s)) << "the client gave the silent link up";
  EXPECT_TRUE(logs.wait_for("twitch: ws error: the server stayed silent for 3s (no answer to a ping)", 20s))
      << logs.dump();
  EXPECT_TRUE(logs.wait_for("twitch: disconnected, reconnecting...", 20s));
  auto again = fakes.irc.accept(20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recv(), kCap);
}

TEST(TwitchChat, OverWssWithTheTestCertificate) {
  // Declared first so that the certificate is in place before any client connects, and stays so
  // until the rig and the fakes are gone.
  test::ScopedCertFile trust(test::shared_test_certificate());
  TwitchFakes fakes(/*tls=*/true);
  ChatRig rig;
  rig.state->settings_watches->twitch.send("secure");
  start_task(rig);
  auto conn = fakes.irc.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "NICK justinfan12345");
  EXPECT_EQ(conn->recv(), "JOIN #secure");
  // This frame has neither tags nor a line end and must still be read as one complete chat line.
  conn->send_text(":u!u@u.tmi.twitch.tv PRIVMSG #secure :over tls");
  auto m = rig.next_chat();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->message, "over tls");
}

TEST(TwitchChat, ConnectionErrorsAreRetriedWithAWarning) {
  test::LogCapture logs;
  std::string dead_url;
  {
    // Starting a server and destroying it yields a well-formed URL on which nothing listens any
    // more.
    FakeWsServer gone;
    dead_url = gone.url();
  }
  ScopedEnv irc("VANTOREL_ENDPOINT_TWITCH_IRC", dead_url);
  ChatRig rig;
  rig.state->settings_watches->twitch.send("chan");
  start_task(rig);
  // Waits for two such lines, because a single one could come from the first attempt without any
  // retry.
  EXPECT_TRUE(logs.wait_for("twitch: connection error: ", 20s, 2)) << logs.dump();
  EXPECT_EQ(rig.stats().twitch, PlatformStats{});
}

// Nothing unchecked reaches an IRC line: a channel name that would end the
// JOIN line is never joined (the connector waits for the setting to change),
// a token that would end the PASS line is never sent, a login answered by
// the platform that would end the NICK line gives way to the anonymous
// one, and a queued chat text with line breaks stays one PRIVMSG line.
TEST(TwitchChat, NoLineCarriesAnUncheckedWord) {
  TwitchFakes fakes;
  // In this raw string \r\n are JSON escapes; the parser turns them into a real line break inside
  // the login.
  fakes.helix.route("GET", "/helix/users", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":[{"id":"1","login":"me\r\nJOIN #elsewhere"}]})");
  });
  test::LogCapture logs;
  {
    // The inner scope ends this rig before the second one starts. The log capture spans both, so
    // the later counts cover the token as well.
    ChatRig rig(config_with("tok\r\nPRIVMSG #victim :x", std::nullopt, std::nullopt));
    rig.state->settings_watches->twitch.send("chan");
    start_task(rig);
    EXPECT_TRUE(logs.wait_for("twitch: connection error: twitch_token holds a line break", 20s)) << logs.dump();
    // The wait is three times the retry pause, so later attempts are covered too. The token is
    // refused before a connection is opened.
    EXPECT_FALSE(fakes.irc.accept(300ms)) << "no connection with a token that would end its line";
  }
  EXPECT_EQ(logs.count("PRIVMSG #victim"), 0u) << logs.dump();

  ChatRig rig(config_with("goodtoken", std::nullopt, std::nullopt));
  rig.state->settings_watches->twitch.send("a\r\nPRIVMSG #victim :x");
  start_task(rig);
  // The warning names the setting and the rule but leaves out the value, which would otherwise
  // carry its line break into the log.
  EXPECT_TRUE(logs.wait_for("twitch: ignoring the configured channel: twitch_channel may hold only", 20s))
      << logs.dump();
  EXPECT_FALSE(fakes.irc.accept(300ms)) << "a name that would end the JOIN line is never joined";
  EXPECT_EQ(logs.count("PRIVMSG #victim"), 0u) << "nor logged";

  // The next setting is read at once.
  rig.state->settings_watches->twitch.send("chan");
  auto conn = fakes.irc.accept();
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->recv(), kCap);
  EXPECT_EQ(conn->recv(), "PASS oauth:goodtoken");
  // The token is still sent in PASS; only the nick falls back.
  EXPECT_EQ(conn->recv(), "NICK justinfan12345") << "the answered login is no login";
  EXPECT_EQ(conn->recv(), "JOIN #chan");

  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.state->twitch_outbox.get().has_value(); }));
  auto sender = *rig.state->twitch_outbox.get();
  // The length is given because the text holds a NUL, at which a plain C string would end. The
  // literal is 31 bytes long: 25 up to ":two", the NUL, and five for "three".
  ASSERT_TRUE(sender.try_send(queued_twitch_line(std::string("one\r\nPRIVMSG #victim :two\0three", 31))));
  // Each of CR, LF and NUL becomes one space, hence two spaces after "one" and one before "three".
  EXPECT_EQ(conn->recv(), "PRIVMSG #chan :one  PRIVMSG #victim :two three\r\n");
  // Lines arrive in order, so a fragment split off from the previous text would be received here
  // in place of "after".
  ASSERT_TRUE(sender.try_send(queued_twitch_line("after")));
  EXPECT_EQ(conn->recv(), "PRIVMSG #chan :after\r\n") << "nothing was sent in between";
}

}  // namespace
}  // namespace vantorel
