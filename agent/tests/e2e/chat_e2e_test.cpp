// The running agent binary against fake chat platforms on 127.0.0.1: a
// channel set in its environment, every endpoint pointed at a fake, and the
// outcome read back through the agent's own HTTP API (health, live
// statistics, the event stream). The pauses inside the agent are its
// production values (reconnects after a few seconds), so each test waits
// through exactly one of them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <thread>

#include "chat/tiktok_proto.hpp"
#include "fakes/chat_replies.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tiktok_frames.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace frames = tiktok_frames;

// Generous limits: the agent starts, spawns helpers and waits through its
// reconnect pause (5 s) on a loaded machine.
constexpr auto kConnectLimit = 25s;
constexpr auto kPollLimit = 15s;
constexpr auto kMessageLimit = 10s;

// The agent binary trusting the shared test certificate, with the chat
// figures of its health and statistics at hand.
class ChatAgent : public RunningAgent {
public:
  ChatAgent() { env["SSL_CERT_FILE"] = shared_test_certificate().cert_file; }

  // "connected" / "disconnected" from GET /api/health, "" when unreadable.
  std::string health_of(const std::string& platform) {
    auto h = get_json("/api/health");
    const json* v = h.is_object() ? &h["platforms"][platform] : nullptr;
    return v && v->is_string() ? v->get<std::string>() : "";
  }
  // One platform's live figures from GET /api/stream-stats.
  json stats_of(const std::string& platform) {
    auto s = get_json("/api/stream-stats");
    return s.is_object() && s.contains(platform) ? s[platform] : json::object();
  }
  static std::uint64_t number(const json& stats, const char* key) {
    return stats.contains(key) && stats[key].is_number_unsigned() ? stats[key].get<std::uint64_t>() : 0;
  }
  static bool flag(const json& stats, const char* key) {
    return stats.contains(key) && stats[key].is_boolean() && stats[key].get<bool>();
  }
};

// The chat lines of every "chat-batch" on the agent's event stream, in order.
class ChatBatches {
public:
  ChatBatches(unsigned short port, const std::string& token) : stream_(port, token), status(stream_.status) {}

  // Waits until a collected line satisfies `match`; every line collected so far.
  std::vector<json> wait_for(const std::function<bool(const json&)>& match,
                             std::chrono::milliseconds limit = kPollLimit) {
    stream_.wait_for(
        "chat-batch", [&](const json& batch) { return batch.is_array() && std::ranges::any_of(batch, match); }, limit);
    std::vector<json> lines;
    for (const auto& f : stream_.frames())
      if (f.event == "chat-batch" && f.data.is_array())
        for (const auto& m : f.data) lines.push_back(m);
    return lines;
  }

private:
  EventStreamReader stream_;

public:
  unsigned status = 0;
};

auto chat_line(std::string platform, std::string username, std::string message) {
  return [=](const json& m) {
    return m.value("platform", "") == platform && m.value("username", "") == username &&
           m.value("message", "") == message;
  };
}

using test::str;

// The chat lines the agent stored, oldest first, as "platform username: message".
std::vector<std::string> stored_chat(const RunningAgent& agent) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  const auto path = agent.dir.path() / "data" / "vantorel.db";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT platform, username, message FROM chat_messages ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
      auto text = [&](int i) {
        auto* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("<null>");
      };
      while (sqlite3_step(st) == SQLITE_ROW) out.push_back(text(0) + " " + text(1) + ": " + text(2));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// ---------------------------------------------------------------------------

constexpr const char* kTwitchCap = "CAP REQ :twitch.tv/membership twitch.tv/tags twitch.tv/commands";

TEST(TwitchE2E, LogsInCountsChatReportsHealthAndReconnectsAfterADrop) {
  FakeWsServer irc({.tls = true});
  FakeHttpServer helix({.tls = true}), oauth({.tls = true}), web({.tls = true});
  helix.route("GET", "/helix/users", [](const FakeRequest& r) {
    if (r.query.empty()) return FakeResponse::json(200, R"({"data":[{"id":"1","login":"streamer"}]})");
    return FakeResponse::json(200, R"({"data":[{"id":"42","login":"mychan"}]})");
  });
  helix.route("GET", "/helix/streams", [](const FakeRequest&) {
    return FakeResponse::json(200, R"({"data":[{"viewer_count":55,"type":"live"}]})");
  });
  helix.route("GET", "/helix/channels/followers",
              [](const FakeRequest&) { return FakeResponse::json(200, R"({"total":1234,"data":[]})"); });

  ChatAgent agent;
  agent.env["VANTOREL_TWITCH_CHANNEL"] = "MyChan";
  agent.env["VANTOREL_TWITCH_TOKEN"] = "e2esecrettoken";
  agent.env["VANTOREL_TWITCH_CLIENT_ID"] = "cid";
  point_twitch_at(agent.env, irc.url(), helix.url(), oauth.url(), web.url());
  ASSERT_TRUE(agent.start());
  ChatBatches batches(agent.port, agent.token);
  ASSERT_EQ(batches.status, 200u);

  // Login and join, the channel in lower case.
  auto conn = irc.accept(kConnectLimit);
  ASSERT_TRUE(conn) << agent.log();
  const std::vector<std::string> login = {kTwitchCap, "PASS oauth:e2esecrettoken", "NICK streamer", "JOIN #mychan"};
  for (const auto& want : login) EXPECT_EQ(conn->recv(kMessageLimit), want);
  conn->send_text("PING :tmi.twitch.tv\r\n");
  EXPECT_EQ(conn->recv(kMessageLimit), "PONG :tmi.twitch.tv");
  EXPECT_TRUE(agent.poll([&] { return agent.health_of("twitch") == "connected"; })) << agent.log();

  // Chat lines (two in one frame) are counted and reach the event stream;
  // the Helix poller's figures reach the statistics.
  conn->send_text(
      "@badges=subscriber/3;color=#00FF00;display-name=Alice;id=m1;mod=0 :alice!alice@alice.tmi.twitch.tv PRIVMSG "
      "#mychan :first line\r\n"
      "@display-name=Bob :bob!bob@bob.tmi.twitch.tv PRIVMSG #mychan :second line\r\n");
  conn->send_text("@display-name=Carol :carol!carol@carol.tmi.twitch.tv PRIVMSG #mychan :third line\r\n");
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("twitch");
    return ChatAgent::number(s, "message_count") == 3 && ChatAgent::number(s, "viewers") == 55 &&
           ChatAgent::number(s, "followers") == 1234 && ChatAgent::flag(s, "is_live");
  })) << agent.stats_of("twitch").dump()
      << "\n"
      << agent.log();
  auto seen = batches.wait_for(chat_line("twitch", "carol", "third line"));
  EXPECT_TRUE(std::ranges::any_of(seen, chat_line("twitch", "alice", "first line")));
  EXPECT_TRUE(std::ranges::any_of(seen, chat_line("twitch", "carol", "third line")));

  // The fake drops the connection: health and the figures are cleared, the
  // count is kept, and a new connection logs in again after the pause.
  conn->drop();
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("twitch");
    return agent.health_of("twitch") == "disconnected" && ChatAgent::number(s, "viewers") == 0 &&
           !ChatAgent::flag(s, "is_live") && ChatAgent::number(s, "message_count") == 3 &&
           ChatAgent::number(s, "peak_viewers") == 55;
  })) << agent.stats_of("twitch").dump();
  auto again = irc.accept(kConnectLimit);
  ASSERT_TRUE(again) << agent.log();
  for (const auto& want : login) EXPECT_EQ(again->recv(kMessageLimit), want);
  EXPECT_TRUE(agent.poll([&] { return agent.health_of("twitch") == "connected"; }));
  again->send_text("@display-name=Dave :dave!dave@dave.tmi.twitch.tv PRIVMSG #mychan :after the drop\r\n");
  EXPECT_TRUE(agent.poll([&] { return ChatAgent::number(agent.stats_of("twitch"), "message_count") == 4; }));
  EXPECT_TRUE(std::ranges::any_of(batches.wait_for(chat_line("twitch", "dave", "after the drop")),
                                  chat_line("twitch", "dave", "after the drop")));

  // An interrupt ends the agent cleanly and closes the chat connection;
  // every line was stored, in order.
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  EXPECT_TRUE(again->wait_closed());
  EXPECT_EQ(stored_chat(agent), (std::vector<std::string>{"twitch alice: first line", "twitch bob: second line",
                                                          "twitch carol: third line", "twitch dave: after the drop"}));
  EXPECT_EQ(agent.log().find("e2esecrettoken"), std::string::npos) << "the token reached the log";
}

// ---------------------------------------------------------------------------

TEST(KickE2E, SubscribesCountsChatShowsFiguresAndRecoversFromADrop) {
  FakeCurl curl;
  curl.body("v1", chat_replies::kKickChannelV1);
  curl.body("v2", chat_replies::kKickChannelV2);
  FakeWsServer pusher_server({.tls = true});

  ChatAgent agent;
  agent.env["PATH"] = curl.program().parent_path().string() + ":" + agent.env["PATH"];
  agent.env["VANTOREL_KICK_CHANNEL"] = "streamer";
  agent.env["VANTOREL_ENDPOINT_KICK_WEB"] = "https://kick.example";
  agent.env["VANTOREL_ENDPOINT_KICK_PUSHER"] = pusher_server.url();
  ASSERT_TRUE(agent.start());
  ChatBatches batches(agent.port, agent.token);
  ASSERT_EQ(batches.status, 200u);

  auto subscribed = [&]() -> std::shared_ptr<FakeWsConnection> {
    auto conn = pusher_server.accept(kConnectLimit);
    if (!conn) return nullptr;
    EXPECT_EQ(conn->target(), "/app/e5b1d7f02c9a84b63e1f?protocol=7&client=js&version=8.4.0-rc2&flash=false");
    conn->send_text(chat_replies::kPusherGreeting);
    EXPECT_EQ(conn->recv(kMessageLimit), std::optional<std::string>(chat_replies::kKickSubscribe12345));
    return conn;
  };
  auto conn = subscribed();
  ASSERT_TRUE(conn) << agent.log();
  // The chatroom came from the curl on the search path, asked at the web endpoint.
  EXPECT_EQ(curl.calls("v1"), 1);
  EXPECT_TRUE(curl.last_args().back().starts_with("https://kick.example/api/v")) << curl.last_args().back();

  // Health and the channel figures (the v2 document) reach the API.
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("kick");
    return agent.health_of("kick") == "connected" && ChatAgent::number(s, "viewers") == 321 &&
           ChatAgent::number(s, "followers") == 1500 && ChatAgent::flag(s, "is_live");
  })) << agent.stats_of("kick").dump()
      << "\n"
      << agent.log();

  // A subscription event is not a chat line; the chat message after it is
  // counted and reaches the event stream, alone.
  conn->send_text(chat_replies::pusher("App\\Events\\SubscriptionEvent", {{"username", "subber"}, {"months", 6}}));
  conn->send_text(
      chat_replies::pusher("App\\Events\\ChatMessageEvent",
                           {{"id", "abc-1"}, {"content", "hello from kick"}, {"sender", {{"username", "viewer1"}}}}));
  EXPECT_TRUE(agent.poll([&] { return ChatAgent::number(agent.stats_of("kick"), "message_count") == 1; }))
      << agent.stats_of("kick").dump();
  auto seen = batches.wait_for(chat_line("kick", "viewer1", "hello from kick"));
  ASSERT_EQ(std::ranges::count_if(seen, [](const json& m) { return m.value("platform", "") == "kick"; }), 1)
      << json(seen).dump();
  EXPECT_TRUE(std::ranges::any_of(seen, chat_line("kick", "viewer1", "hello from kick")));

  // A dropped connection: health and figures cleared, then a new lookup and
  // subscription after the pause, and chat is counted again.
  conn->drop();
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("kick");
    return agent.health_of("kick") == "disconnected" && ChatAgent::number(s, "viewers") == 0 &&
           !ChatAgent::flag(s, "is_live");
  })) << agent.stats_of("kick").dump();
  auto second = subscribed();
  ASSERT_TRUE(second) << agent.log();
  EXPECT_EQ(curl.calls("v1"), 2);
  EXPECT_TRUE(agent.poll([&] {
    return agent.health_of("kick") == "connected" && ChatAgent::number(agent.stats_of("kick"), "viewers") == 321;
  }));
  second->send_text(chat_replies::pusher("App\\Events\\ChatMessageEvent",
                                         {{"content", "again"}, {"sender", {{"username", "viewer2"}}}}));
  EXPECT_TRUE(agent.poll([&] { return ChatAgent::number(agent.stats_of("kick"), "message_count") == 2; }));
  EXPECT_TRUE(std::ranges::any_of(batches.wait_for(chat_line("kick", "viewer2", "again")),
                                  chat_line("kick", "viewer2", "again")));

  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  EXPECT_TRUE(second->wait_closed());
  EXPECT_EQ(stored_chat(agent), (std::vector<std::string>{"kick viewer1: hello from kick", "kick viewer2: again"}));
}

// ---------------------------------------------------------------------------

// Kills, by pid, every signing program of `signer` still running when the
// test ends early (an agent killed hard leaves its child behind).
struct SignerReaper {
  const FakeSigner& signer;
  ~SignerReaper() {
    for (int pid : signer.pids())
      if (process_alive(pid)) ::kill(pid, SIGKILL);
  }
};

TEST(TikTokE2E, ChatReachesTheAgentAndACrashedSignerAndDroppedWebcastRecover) {
  FakeWsServer webcast({.tls = true});
  FakeHttpServer web;
  web.route("GET", "/@alice/live",
            [](const FakeRequest&) { return FakeResponse::html(200, chat_replies::tiktok_live_page("7301")); });
  FakeSigner signer("ok");
  SignerReaper reaper{signer};
  signer.answer(json{{"ws_url", webcast.url() + "/webcast/im/push/v2/?sig=s3cr3t"}, {"cookies", ""}}.dump());

  ChatAgent agent;
  agent.env["VANTOREL_TIKTOK_CHANNEL"] = "alice";
  agent.env["VANTOREL_TIKTOK_SIGNER"] = signer.program().string();
  agent.env["VANTOREL_ENDPOINT_TIKTOK_WEB"] = web.url();
  ASSERT_TRUE(agent.start());
  ChatBatches batches(agent.port, agent.token);
  ASSERT_EQ(batches.status, 200u);

  const std::string enter_room = str(tiktok::encode_enter_room("7301"));
  auto entered = [&]() -> std::shared_ptr<FakeWsConnection> {
    auto conn = webcast.accept(kConnectLimit);
    if (!conn) return nullptr;
    EXPECT_EQ(conn->target(), "/webcast/im/push/v2/?sig=s3cr3t") << "the address the signer gave";
    EXPECT_EQ(conn->recv(kMessageLimit), std::optional<std::string>(enter_room));
    return conn;
  };
  auto conn = entered();
  ASSERT_TRUE(conn) << agent.log();
  ASSERT_EQ(signer.requests().size(), 1u);
  EXPECT_EQ(json::parse(signer.requests()[0]), json({{"room_id", "7301"}, {"unique_id", "alice"}}));
  EXPECT_EQ(web.requests_to("/@alice/live").size(), 1u);
  EXPECT_TRUE(agent.poll([&] { return agent.health_of("tiktok") == "connected"; })) << agent.log();

  // Chat, viewers and likes in one gzipped frame.
  const auto zoe = frames::user(1, "Zoe", "zoe");
  conn->send_binary(
      str(frames::push_frame("pb", "msg",
                             frames::gzip(frames::response({{"WebcastChatMessage", frames::chat(zoe, "hi there")},
                                                            {"WebcastRoomUserSeqMessage", frames::viewers(77)},
                                                            {"WebcastLikeMessage", frames::like(1, 900, zoe)}})))));
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("tiktok");
    return ChatAgent::number(s, "message_count") == 1 && ChatAgent::number(s, "viewers") == 77 &&
           ChatAgent::number(s, "likes") == 900 && ChatAgent::flag(s, "is_live");
  })) << agent.stats_of("tiktok").dump()
      << "\n"
      << agent.log();
  auto seen = batches.wait_for(chat_line("tiktok", "zoe", "hi there"));
  EXPECT_TRUE(std::ranges::any_of(seen, chat_line("tiktok", "zoe", "hi there"))) << json(seen).dump();

  // The signing program crashes and the webcast connection drops: health
  // and figures are cleared, and after the pause a new signer is started
  // and a new session enters the room.
  ASSERT_FALSE(signer.pids().empty());
  const int first_pid = signer.pids().back();
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(agent.poll([&] { return !process_alive(first_pid); }));
  conn->drop();
  EXPECT_TRUE(agent.poll([&] {
    auto s = agent.stats_of("tiktok");
    return agent.health_of("tiktok") == "disconnected" && ChatAgent::number(s, "viewers") == 0 &&
           ChatAgent::number(s, "likes") == 0 && !ChatAgent::flag(s, "is_live");
  })) << agent.stats_of("tiktok").dump();
  auto second = entered();
  ASSERT_TRUE(second) << agent.log();
  ASSERT_EQ(signer.pids().size(), 2u);
  const int second_pid = signer.pids().back();
  EXPECT_NE(second_pid, first_pid);
  EXPECT_TRUE(process_alive(second_pid));
  EXPECT_EQ(signer.requests().size(), 2u) << "the new session signed with the new signer";
  EXPECT_TRUE(agent.poll([&] { return agent.health_of("tiktok") == "connected"; }));
  second->send_binary(str(frames::push_frame(
      "pb", "msg", frames::response({{"WebcastChatMessage", frames::chat(frames::user(2, "Yan", "yan"), "back")}}))));
  EXPECT_TRUE(agent.poll([&] { return ChatAgent::number(agent.stats_of("tiktok"), "message_count") == 2; }))
      << agent.stats_of("tiktok").dump();
  EXPECT_TRUE(
      std::ranges::any_of(batches.wait_for(chat_line("tiktok", "yan", "back")), chat_line("tiktok", "yan", "back")));

  // An interrupt ends the agent, its signing program and the connection.
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  EXPECT_TRUE(agent.poll([&] { return !process_alive(second_pid); }, 20s));
  EXPECT_TRUE(second->wait_closed());
  EXPECT_EQ(stored_chat(agent), (std::vector<std::string>{"tiktok zoe: hi there", "tiktok yan: back"}));
}

}  // namespace
}  // namespace vantorel::test
