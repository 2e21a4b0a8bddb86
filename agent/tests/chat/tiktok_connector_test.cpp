// The TikTok connector end to end: a fake signing program (python3), a fake
// TikTok web site for the room id and a fake webcast WSS server. Covers the
// signer's life (start, crash, respawn, kill), the back-off, rate limits,
// channel changes and shutdown.
#include <gtest/gtest.h>

#include <signal.h>

#include "chat/chat_rig.hpp"
#include "chat/tiktok.hpp"
#include "fakes/chat_replies.hpp"
#include "fakes/http_server.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "fakes/tiktok_frames.hpp"
#include "fakes/tls.hpp"
#include "fakes/ws_server.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
namespace frames = test::tiktok_frames;
using test::ChatRig;
using test::FakeHttpServer;
using test::FakeResponse;
using test::FakeSigner;
using test::FakeWsServer;
using test::LogCapture;
using test::chat_replies::tiktok_live_page;

using test::str;

class TikTokConnector : public ::testing::Test {
protected:
  explicit TikTokConnector(const std::string& mode = "ok")
      : trust(test::shared_test_certificate()), ws({.tls = true}), signer(mode) {
    web.route("GET", "/@alice/live",
              [](const test::FakeRequest&) { return FakeResponse::html(200, tiktok_live_page("7301")); });
    answer_ok();
    options.room.web_base = web.url();
    options.timing.first_backoff = 100ms;
    options.timing.max_backoff = 400ms;
    options.timing.rate_limit_backoff = 500ms;
    options.timing.ready_timeout = 20s;
    options.set_connected = [this](bool up) { connected.store(up); };
  }
  void answer_ok() {
    signer.answer(nlohmann::json{{"ws_url", ws.url() + "/webcast/im/push/v2/?sig=s3cr3t"}, {"cookies", ""}}.dump());
  }
  void start(std::optional<std::string> channel = "alice", std::string path = {}) {
    rig.state->settings_watches->tiktok.send(channel);
    rig.spawn(run_tiktok_chat_task(path.empty() ? signer.program().string() : path,
                                   rig.state->settings_watches->tiktok.subscribe(),
                                   rig.state->shutdown_flag->subscribe(), rig.hub, rig.state, options));
  }
  // The next webcast connection, after its enter-room frame.
  std::shared_ptr<test::FakeWsConnection> accept_entered() {
    auto conn = ws.accept(20s);
    if (!conn) return nullptr;
    auto enter = conn->recv();
    EXPECT_EQ(enter, std::optional<std::string>(str(tiktok::encode_enter_room("7301"))));
    return conn;
  }
  int current_signer_pid() { return signer.pids().empty() ? -1 : signer.pids().back(); }

  LogCapture logs;
  test::ScopedCertFile trust;
  FakeWsServer ws;
  FakeHttpServer web;
  FakeSigner signer;
  TikTokOptions options;
  std::atomic<bool> connected{false};
  ChatRig rig;
};

TEST_F(TikTokConnector, ChatAndStatsSurviveDropsAndSignerCrash) {
  start();
  auto conn = accept_entered();
  ASSERT_TRUE(conn) << logs.dump();
  EXPECT_TRUE(logs.contains("tiktok: using compiled signer at '" + signer.program().string() + "'"));
  EXPECT_TRUE(logs.contains("tiktok: signer ready on port "));
  EXPECT_TRUE(logs.contains("tiktok: connecting for @alice"));
  EXPECT_TRUE(logs.wait_for("tiktok: discovered room_id=7301 for @alice", 20s));
  EXPECT_TRUE(logs.wait_for("tiktok: connected to room 7301", 20s));
  EXPECT_TRUE(ChatRig::wait_until([&] { return connected.load(); }));
  ASSERT_EQ(signer.requests().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(signer.requests()[0]), nlohmann::json({{"room_id", "7301"}, {"unique_id", "alice"}}));

  const auto u = frames::user(1, "Zoe", "zoe");
  conn->send_binary(str(
      frames::push_frame("pb", "msg",
                         frames::gzip(frames::response({{"WebcastChatMessage", frames::chat(u, "hi there")},
                                                        {"WebcastRoomUserSeqMessage", frames::viewers(77)},
                                                        {"WebcastLikeMessage", frames::like(1, 900, u)},
                                                        {"WebcastGiftMessage", frames::gift(2, u, 10, "Rose")}})))));
  auto chat = rig.next_chat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->platform, Platform::TikTok);
  EXPECT_EQ(chat->username, "zoe");
  EXPECT_EQ(chat->message, "hi there");
  auto gift = rig.next_event();
  ASSERT_TRUE(gift);
  EXPECT_EQ(gift->amount, 20u);
  EXPECT_TRUE(rig.stats_until([](const StreamStats& s) { return s.tiktok.viewers == 77 && s.tiktok.likes == 900; }));

  // A dropped connection: the session ends, the figures are reset, and the
  // next session runs against the same signer after the back-off.
  const int first_pid = current_signer_pid();
  conn->drop();
  ASSERT_TRUE(logs.wait_for("tiktok: session ended, restarting...", 20s));
  EXPECT_TRUE(logs.wait_for("tiktok: reconnecting in 0.1s...", 20s));
  auto second = accept_entered();
  ASSERT_TRUE(second);
  EXPECT_EQ(signer.pids().size(), 1u);
  auto s = rig.stats().tiktok;
  EXPECT_EQ(s.viewers, 0u);
  EXPECT_EQ(s.likes, 0u);
  EXPECT_GE(s.peak_viewers, 77u);

  // The signer crashes: the next pass notices, starts a new one on a new
  // port at once, and the session after it works.
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  ASSERT_TRUE(ChatRig::wait_until([&] { return !test::process_alive(first_pid); }));
  second->drop();
  ASSERT_TRUE(logs.wait_for("tiktok: signer exited with signal: 9, respawning...", 20s)) << logs.dump();
  auto third = accept_entered();
  ASSERT_TRUE(third) << logs.dump();
  EXPECT_EQ(signer.pids().size(), 2u);
  EXPECT_NE(current_signer_pid(), first_pid);
  EXPECT_EQ(logs.count("tiktok: signer ready on port "), 2u);

  // A stop during a session: it ends with success, the signer is killed.
  const int live_pid = current_signer_pid();
  rig.state->shutdown_flag->send(true);
  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }, 20s));
  EXPECT_TRUE(ChatRig::wait_until([&] { return !test::process_alive(live_pid); }));
  EXPECT_FALSE(connected.load());
  EXPECT_TRUE(third->wait_closed());
}

// A webcast server that stops answering without closing is given up once it
// has been silent for the limit; the next session enters the room again.
TEST_F(TikTokConnector, ASilentWebcastServerIsGivenUpAndTheSessionRestarts) {
  options.webcast.silence_limit = 3s;
  start();
  auto conn = accept_entered();
  ASSERT_TRUE(conn) << logs.dump();
  ASSERT_TRUE(ChatRig::wait_until([&] { return connected.load(); }, 20s));
  conn->go_silent();
  EXPECT_TRUE(conn->wait_closed(20s)) << "the client gave the silent link up";
  EXPECT_TRUE(logs.wait_for("[tiktok-ws] ws error: the server stayed silent for 3s (no answer to a ping)", 20s))
      << logs.dump();
  EXPECT_TRUE(logs.wait_for("tiktok: session ended, restarting...", 20s));
  auto again = accept_entered();
  ASSERT_TRUE(again) << logs.dump();
}

TEST_F(TikTokConnector, RateLimitBacksOffLongAndChannelChangeRestartsAtOnce) {
  signer.answer(R"({"error":"Rate Limited","ws_url":"wss://127.0.0.1:1/x"})");
  start();
  ASSERT_TRUE(logs.wait_for("tiktok: session error: signer returned error: Rate Limited", 15s)) << logs.dump();
  EXPECT_TRUE(logs.wait_for("tiktok: rate limited — backing off to 0.5s", 20s));
  EXPECT_TRUE(logs.wait_for("tiktok: reconnecting in 0.5s...", 20s));

  // A channel change during the pause starts the next session at once
  // (with the first back-off afterwards).
  answer_ok();
  rig.state->settings_watches->tiktok.send(std::string("alice"));
  auto conn = accept_entered();
  ASSERT_TRUE(conn);

  // Changing the user while connected ends the session; clearing it kills
  // the signer and waits.
  const int pid = current_signer_pid();
  rig.state->settings_watches->tiktok.send(std::nullopt);
  ASSERT_TRUE(logs.wait_for("tiktok: config changed, restarting session...", 20s));
  ASSERT_TRUE(logs.wait_for("tiktok: no channel configured, waiting...", 20s));
  EXPECT_TRUE(ChatRig::wait_until([&] { return !test::process_alive(pid); }));
  EXPECT_TRUE(conn->wait_closed());

  // Setting it again starts a new signer and a session.
  rig.state->settings_watches->tiktok.send(std::string("alice"));
  ASSERT_TRUE(accept_entered());
  EXPECT_EQ(signer.pids().size(), 2u);
}

TEST_F(TikTokConnector, RoomNotFoundKeepsSignerAndDoublesBackoff) {
  web.route("GET", "/@alice/live", [](const test::FakeRequest&) { return FakeResponse::html(200, "<html/>"); });
  web.route("GET", "/api-live/user/room/", [](const test::FakeRequest&) { return FakeResponse::json(200, "{}"); });
  start();
  ASSERT_TRUE(logs.wait_for("tiktok: reconnecting in ", 20s, 4)) << logs.dump();
  auto lines = logs.matching("tiktok: reconnecting in ");
  EXPECT_EQ(lines[0], "tiktok: reconnecting in 0.1s...");
  EXPECT_EQ(lines[1], "tiktok: reconnecting in 0.2s...");
  EXPECT_EQ(lines[2], "tiktok: reconnecting in 0.4s...");
  EXPECT_EQ(lines[3], "tiktok: reconnecting in 0.4s...");
  EXPECT_GE(logs.count("tiktok: session error: roomId not found in API response: {}"), 3u);
  EXPECT_EQ(signer.pids().size(), 1u);
  EXPECT_TRUE(test::process_alive(current_signer_pid()));
  EXPECT_EQ(ws.connection_count(), 0u);
}

TEST_F(TikTokConnector, MissingSignerDisablesTikTok) {
  start("alice", (signer.dir() / "absent-signer").string());
  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }));
  EXPECT_TRUE(logs.contains("tiktok: signer not found at '" + (signer.dir() / "absent-signer").string() +
                            "' — TikTok chat disabled"));
  rig.state->settings_watches->tiktok.send(std::string("bob"));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(signer.pids().empty());
}

TEST_F(TikTokConnector, AgentWiringSetsTheConnectionFlag) {
  test::ScopedEnv web_env("VANTOREL_ENDPOINT_TIKTOK_WEB", web.url());
  rig.state->settings_watches->tiktok.send(std::string("alice"));
  rig.spawn(run_tiktok_chat_task(signer.program().string(), rig.state->settings_watches->tiktok.subscribe(),
                                 rig.state->shutdown_flag->subscribe(), rig.hub, rig.state));
  auto conn = accept_entered();
  ASSERT_TRUE(conn) << logs.dump();
  EXPECT_TRUE(ChatRig::wait_until([&] { return rig.state->is_chat_connected(ChatPlatformIndex::tiktok); }));
  conn->drop();
  EXPECT_TRUE(ChatRig::wait_until([&] { return !rig.state->is_chat_connected(ChatPlatformIndex::tiktok); }));
}

class TikTokSilentSigner : public TikTokConnector {
protected:
  // Long enough for a loaded machine's shell to write the signer's pid before it is killed.
  TikTokSilentSigner() : TikTokConnector("silent") { options.timing.ready_timeout = 2s; }
};

TEST_F(TikTokSilentSigner, EachStartIsKilledAndRetried) {
  start();
  ASSERT_TRUE(logs.wait_for("tiktok: failed to spawn signer: tiktok: signer did not send READY within ", 30s, 3))
      << logs.dump();
  rig.state->shutdown_flag->send(true);
  ASSERT_TRUE(ChatRig::wait_until([&] { return rig.running() == 0; }));
  // (A start killed before its shell got to write its pid is not listed.)
  const auto pids = signer.pids();
  EXPECT_GE(pids.size(), 1u);
  for (int pid : pids) EXPECT_TRUE(ChatRig::wait_until([&] { return !test::process_alive(pid); })) << pid;
}

}  // namespace
}  // namespace vantorel
