// One webcast connection against a fake signer (HTTP) and a fake webcast
// WSS server that checks the enter-room frame byte for byte, the heartbeat
// and the acknowledgements, and sends every message kind, plain and gzipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio/use_future.hpp>

#include <future>

#include "chat/chat_rig.hpp"
#include "chat/tiktok_ws.hpp"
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
using test::FakeWsServer;
using test::LogCapture;

using test::str;

// The events a connection handed over, readable from the test thread.
struct Collected {
  // Guards events, which the connection's coroutine appends to while the test thread polls size
  // and take.
  std::mutex m;
  std::vector<TikTokEvent> events;
  std::size_t size() {
    std::lock_guard lk(m);
    return events.size();
  }
  // Swaps in an empty vector, so each call returns only what arrived since the last one. The tests
  // build on this: once Connected has been taken, a later list starts without it.
  std::vector<TikTokEvent> take() {
    std::lock_guard lk(m);
    return std::exchange(events, {});
  }
};

// A free coroutine with parameters by value, so its frame owns both the shared collection and the
// event, however long the sink lambda that called it lives. The body has no co_await, so the lock
// is never held across a suspension.
awaitable<bool> collect(std::shared_ptr<Collected> c, TikTokEvent ev) {
  std::lock_guard lk(c->m);
  c->events.push_back(std::move(ev));
  co_return true;
}

class TikTokWebcast : public ::testing::Test {
protected:
  // The certificate is handed to trust before any connection starts, because the fake webcast
  // server speaks TLS and the client would otherwise refuse it. The client is made in the body
  // because it needs the rig's pool. A period of 300ms lets a test see two heartbeats in well
  // under a second.
  TikTokWebcast() : trust(test::shared_test_certificate()), ws({.tls = true}) {
    options.heartbeat_period = 300ms;
    options.signer_timeout = 20s;
    client = std::make_shared<http::Client>(rig.pool());
    // The default reply signs an address on the fake webcast server itself. Tests that need
    // another reply call answer again before start.
    answer(nlohmann::json{{"ws_url", ws.url() + "/webcast/im/push/v2/?room_id=7301&signature=s3cr3t"},
                          {"cookies", "sessionid=abc"}}
               .dump());
  }
  // The handler captures body and status by value because it runs after this call has returned.
  // The failure test calls this once per case and relies on the newest reply being the one served.
  void answer(std::string body, int status = 200) {
    signer.route("POST", "/sign",
                 [body, status](const test::FakeRequest&) { return FakeResponse::json(status, body); });
  }
  // Runs the connection as a coroutine on the rig's executor and returns at once, so the test
  // thread is free to play the server's part. The future becomes ready when the connection ends.
  // The sink holds its own reference to the collection.
  std::future<Status> start(std::string room = "7301") {
    TikTokEventSink sink = [c = collected](TikTokEvent ev) { return collect(c, std::move(ev)); };
    return asio::co_spawn(rig.executor(),
                          run_tiktok_webcast(signer.url(), room, "alice", rig.state->shutdown_flag->subscribe(), client,
                                             sink, cancel, options),
                          asio::use_future);
  }
  // Waits for at least n events but takes all of them, so a comparison with an exact list also
  // fails on extra events that have arrived by then.
  std::vector<TikTokEvent> events_until(std::size_t n) {
    ChatRig::wait_until([&] { return collected->size() >= n; });
    return collected->take();
  }

  LogCapture logs;
  test::ScopedCertFile trust;
  FakeWsServer ws;
  FakeHttpServer signer;
  // Must stay above client and cancel: one is built from its pool and the other from its executor,
  // and members are destroyed in reverse order.
  ChatRig rig;
  std::shared_ptr<http::Client> client;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::shared_ptr<WebcastCancel> cancel = std::make_shared<WebcastCancel>(rig.executor());
  TikTokWebcastOptions options;
};

TEST_F(TikTokWebcast, EntersRoomAcksHeartbeatsAndDecodes) {
  // Taken before the connection starts, so the time measured to a heartbeat can only be longer
  // than the real wait, and the lower bounds further down hold on a slow machine too.
  const auto started = std::chrono::steady_clock::now();
  auto result = start("7301");
  auto conn = ws.accept(20s);
  ASSERT_TRUE(conn) << logs.dump();
  EXPECT_EQ(conn->target(), "/webcast/im/push/v2/?room_id=7301&signature=s3cr3t");
  // The client puts a pair of its own ahead of the cookies from the signer's reply and joins the
  // two with a semicolon and a space.
  EXPECT_EQ(conn->header("cookie"), std::optional<std::string>("tt-target-idc=useast5; sessionid=abc"));
  EXPECT_EQ(conn->header("user-agent"), std::optional<std::string>(std::string(kTikTokWsUserAgent)));
  EXPECT_EQ(conn->header("origin"), std::optional<std::string>("https://www.tiktok.com"));

  auto enter = conn->recv();
  ASSERT_TRUE(enter);
  EXPECT_EQ(*enter, str(tiktok::encode_enter_room("7301")));
  EXPECT_EQ(enter->size(), 41u);  // 40 for a one-digit room, one more varint byte here
  auto sign = signer.requests_to("/sign");
  ASSERT_EQ(sign.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sign[0].body), nlohmann::json({{"room_id", "7301"}, {"unique_id", "alice"}}));
  EXPECT_EQ(sign[0].header("content-type"), std::optional<std::string>("application/json"));
  // The server has sent no message yet, so Connected depends only on the connection being up.
  // Taking it here keeps it out of the event lists compared later.
  EXPECT_EQ(events_until(1), std::vector<TikTokEvent>{tiktok::TikTokConnected{}});
  // The signed address is never logged, only its length.
  EXPECT_EQ(logs.count("s3cr3t"), 0u);
  EXPECT_TRUE(logs.contains("[tiktok-ws] ws url length: "));

  // Heartbeats keep their own time and may come before any reply.
  const std::string hb = str(tiktok::encode_push_frame("hb", {}));
  std::vector<std::chrono::steady_clock::time_point> beats;
  // Returns the next frame that is not a heartbeat, or nothing when recv yields none. Skipped
  // heartbeats are still timed into beats, because the timing check at the end counts them from
  // the first one on.
  auto reply = [&]() -> std::optional<std::string> {
    for (;;) {
      auto m = conn->recv();
      if (!m || *m != hb) return m;
      beats.push_back(std::chrono::steady_clock::now());
    }
  };

  // needs_ack before any internal_ext: the bare 9-byte acknowledgement.
  conn->send_binary(str(frames::push_frame("pb", "msg", frames::response({}, "", true))));
  auto ack0 = reply();
  ASSERT_TRUE(ack0);
  EXPECT_EQ(*ack0, str(tiktok::encode_push_frame("ack", {})));

  // A gzipped frame with every kind: events in order, an ack with its internal_ext.
  const auto u = frames::user(42, "Alice A.", "alice");
  const auto mixed = frames::response({{"WebcastChatMessage", frames::chat(u, "hello")},
                                       {"WebcastGiftMessage", frames::gift(3, u, 5, "Rose")},
                                       {"WebcastGiftMessage", frames::gift(9, u, 1, "Penny")},
                                       {"WebcastLikeMessage", frames::like(2, 5000, u)},
                                       {"WebcastRoomUserSeqMessage", frames::viewers(120)},
                                       {"WebcastControlMessage", frames::control(3)},
                                       {"WebcastMemberMessage", frames::chat(u, "joined")}},
                                      "EXT-1", true);
  conn->send_binary(str(frames::push_frame("pb", "msg", frames::gzip(mixed))));
  auto ack1 = reply();
  ASSERT_TRUE(ack1);
  EXPECT_EQ(*ack1, str(tiktok::encode_push_frame("ack", frames::bytes_of("EXT-1"))));
  // Seven messages go in and five events come out: the Penny gift and the member message produce
  // none. In the Rose gift the 3 and the 5 both reach the event.
  const std::vector<TikTokEvent> want = {
      tiktok::TikTokChat{"alice", "Alice A.", "hello"}, tiktok::TikTokGift{"alice", "Alice A.", "Rose", 3, 5},
      tiktok::TikTokLike{"alice", 2, 5000}, tiktok::TikTokViewers{120}, tiktok::TikTokStreamEnded{}};
  EXPECT_EQ(events_until(want.size()), want);

  // A corrupt gzip payload: a warn line, and the connection stays up (the
  // end of the stream does not end it either). Later acks keep EXT-1.
  conn->send_binary(str(frames::push_frame("pb", "msg", frames::bytes_of("\x1f\x8b\x08 not gzip"))));
  // Waiting for the log line makes sure the bad frame has been handled before the next is sent, so
  // the chat line that follows proves that reading went on after the error.
  ASSERT_TRUE(logs.wait_for("[tiktok-ws] frame error: ", 20s));
  conn->send_binary(str(
      frames::push_frame("pb", "msg", frames::response({{"WebcastChatMessage", frames::chat(u, "still")}}, "", true))));
  auto ack2 = reply();
  ASSERT_TRUE(ack2);
  // The response just sent had an empty internal_ext, and an empty one does not replace the value
  // kept from the earlier frame.
  EXPECT_EQ(*ack2, str(tiktok::encode_push_frame("ack", frames::bytes_of("EXT-1"))));
  EXPECT_EQ(events_until(1), (std::vector<TikTokEvent>{tiktok::TikTokChat{"alice", "Alice A.", "still"}}));

  // Heartbeats: the first one period after entering, then one per period, so
  // the n-th cannot arrive before n periods from the start.
  while (beats.size() < 2) {
    // All acknowledgements have been read by now, so any frame other than a heartbeat is a
    // failure. The loop may not run at all if reply already timed two.
    auto m = conn->recv();
    ASSERT_TRUE(m);
    ASSERT_EQ(*m, hb);
    beats.push_back(std::chrono::steady_clock::now());
  }
  // Only lower bounds are checked: load can delay a heartbeat but cannot make it early.
  EXPECT_GE(beats[0] - started, 300ms);
  EXPECT_GE(beats[1] - started, 600ms);

  conn->send_ping(std::string("\xAB\xCD", 2));
  EXPECT_EQ(conn->recv_pong(), std::optional<std::string>(std::string("\xAB\xCD", 2)));

  // The stop signal: a close frame, a log line, Disconnected, success.
  rig.state->shutdown_flag->send(true);
  // The bounded wait comes before get, which would block forever if the connection did not stop.
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto r = result.get();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(logs.contains("[tiktok-ws] shutdown received"));
  EXPECT_TRUE(conn->wait_closed());
  // Earlier events have been taken and the coroutine is finished, so exactly this one must be left
  // and no further wait is needed.
  EXPECT_EQ(collected->take(), std::vector<TikTokEvent>{tiktok::TikTokDisconnected{}});
}

TEST_F(TikTokWebcast, PeerCloseEndsWithSuccess) {
  auto result = start();
  auto conn = ws.accept(20s);
  ASSERT_TRUE(conn);
  // Reading the enter-room frame first places the close after the client has entered, not in the
  // middle of its start.
  ASSERT_TRUE(conn->recv());
  conn->close();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_TRUE(logs.contains("[tiktok-ws] connection closed"));
  EXPECT_EQ(events_until(2), (std::vector<TikTokEvent>{tiktok::TikTokConnected{}, tiktok::TikTokDisconnected{}}));
}

TEST_F(TikTokWebcast, SignerAndConnectFailures) {
  struct Case {
    std::string body;
    int status;
    // Compared over its own length only, so an empty string accepts any message. It is used where
    // just the failure itself is fixed, not its wording.
    std::string error;  // prefix
  };
  // The first case has both an error and an address, and the error wins. A null ws_url counts as a
  // missing one, while null cookies make the whole reply unreadable. A line break inside the
  // cookies is refused as a header value.
  const std::vector<Case> cases = {
      {R"({"error":"Rate Limited","ws_url":"wss://127.0.0.1:1/x"})", 200, "signer returned error: Rate Limited"},
      {R"({})", 200, "signer returned no ws_url"},
      {R"({"ws_url":null})", 200, "signer returned no ws_url"},
      {"upstream failure token=abc123", 500, "signer JSON parse error: "},
      {R"({"ws_url":"wss://127.0.0.1:1/signed?sig=abc123","cookies":null})", 200, "signer JSON parse error: "},
      {R"({"ws_url":"wss://127.0.0.1:1/x","cookies":"a=1\r\nX-Injected: abc123"})", 200, "invalid HTTP header value"},
      {R"({"ws_url":"not a websocket address"})", 200, ""},
      {R"({"ws_url":"wss://127.0.0.1:1/x"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    answer(c.body, c.status);
    auto result = start();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error);
    // A connection that never came up reports its failure only through the returned status:
    // neither Connected nor Disconnected is sent.
    EXPECT_EQ(collected->size(), 0u);
  }
  EXPECT_EQ(ws.connection_count(), 0u);
  // The reply's body is never logged: only the status and its length.
  EXPECT_EQ(logs.count("abc123"), 0u) << logs.dump();
  // The 500 reply's body is 29 characters long. The status alone does not end the attempt; that
  // case fails because the body is not JSON.
  EXPECT_TRUE(logs.contains("[tiktok-ws] signer response (status=500 Internal Server Error): 29 bytes"));
  // The log gathers lines from all the cases, so this is a lower bound, not an exact count.
  EXPECT_GE(logs.count("[tiktok-ws] connect_async failed: "), 1u);
}

TEST_F(TikTokWebcast, CancelStopsWithoutDisconnected) {
  auto result = start();
  auto conn = ws.accept(20s);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->recv());
  // Connected is taken before the cancel, so the zero at the end means that no Disconnected
  // followed, unlike after a shutdown or a peer's close.
  ASSERT_EQ(events_until(1).size(), 1u);
  cancel->cancel();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(collected->size(), 0u);
}

}  // namespace
}  // namespace vantorel
