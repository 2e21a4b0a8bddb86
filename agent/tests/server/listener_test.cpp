// The listener on real connections: deadlines on every read and write,
// refused requests whose body is never read, transfer codings that would
// smuggle a second request, the byte bound of the event bus, a drain that
// stops every connection, and the watch that tells a running handler its
// client left.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "server/overlay.hpp"
#include "server/sse.hpp"
#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

// Hang guards: a fault shows as a wait that runs out.
constexpr auto kGuard = 20000ms;

// Every read, idle and write deadline of the server set to `d`.
ServerSetup deadlines_of(std::chrono::milliseconds d) {
  ServerSetup s;
  s.options.header_timeout = d;
  s.options.body_timeout = d;
  s.options.idle_timeout = d;
  s.options.write_timeout = d;
  return s;
}

// Short deadlines, so that their expiry (not the guard) ends the connection.
ServerSetup short_deadlines() { return deadlines_of(300ms); }

// Deadlines that never run out within a test, so only the drain can end a connection.
ServerSetup long_deadlines() { return deadlines_of(600000ms); }

std::string feature_body(std::size_t json_bytes) {
  // {"message":"xxx..."}: 14 bytes around the text.
  return R"({"message":")" + std::string(json_bytes - 14, 'x') + R"("})";
}

TEST(ListenerDeadlines, SilentHalfSentAndIdleConnectionsAreClosed) {
  TestServer srv(short_deadlines());
  srv.start();
  struct Case {
    const char* what;
    std::string send;
    unsigned status;  // 0: closed without an answer
  };
  const std::vector<Case> cases = {
      {"nothing sent", "", 0},
      {"half a head", "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\n", 408},
      {"half a body",
       "PUT /api/events/1 HTTP/1.1\r\nhost: 127.0.0.1\r\n" + bearer() +
           "\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"shouted_",
       408},
  };
  for (const auto& c : cases) {
    Client client(srv.port);
    client.send(c.send);
    if (c.status) {
      EXPECT_EQ(client.read_response(false, kGuard).status, c.status) << c.what;
    }
    EXPECT_TRUE(client.wait_closed(kGuard)) << c.what;
  }
  // A kept-alive connection is served, then closed once it idles.
  Client kept(srv.port);
  kept.send(request_text("GET", "/api/health", {bearer()}));
  EXPECT_EQ(kept.read_response(false, kGuard).status, 200u);
  EXPECT_TRUE(kept.wait_closed(kGuard));
}

TEST(ListenerDeadlines, EventStreamIsExemptFromTheIdleTime) {
  TestServer srv(short_deadlines());
  srv.start();
  Client c(srv.port);
  c.send(request_text("GET", "/api/events", {bearer()}));
  ASSERT_EQ(c.read_head(kGuard).status, 200u);
  c.read_chunked_until("event: stream-stats", kGuard);
  // Several idle times pass without a byte from the client.
  std::this_thread::sleep_for(1500ms);
  srv.state->event_bus.send(SseEvent{SseKind::FeaturedChat, R"({"message":"still here"})"});
  EXPECT_NE(c.read_chunked_until("still here", kGuard).find("still here"), std::string::npos);
}

// Also with a publisher that never pauses, as fast as the writer takes its
// events: the writer still writes (and so times out) instead of collecting
// for ever.
TEST(ListenerDeadlines, EventStreamThatStopsReadingIsDropped) {
  for (const auto pause : {1ms, 0ms}) {
    SCOPED_TRACE(pause.count());
    TestServer srv(short_deadlines());
    srv.start();
    Client c(srv.port, 4096);  // a small window that the events soon fill
    c.send(request_text("GET", "/api/events", {bearer()}));
    ASSERT_EQ(c.read_head(kGuard).status, 200u);
    // The client reads nothing more: the server's writes stall, then time out.
    const SseEvent big{SseKind::FeaturedChat, "\"" + std::string(16 * 1024, 'x') + "\""};
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (srv.state->event_bus.receiver_count() > 0 && std::chrono::steady_clock::now() < until) {
      srv.state->event_bus.send(big);
      if (pause > 0ms) std::this_thread::sleep_for(pause);
    }
    EXPECT_EQ(srv.state->event_bus.receiver_count(), 0u);
  }
}

TEST(ListenerRefusals, RefusedBodyIsNeverReadAndItsConnectionCloses) {
  TestServer srv;
  srv.start();
  // Heads that announce 2 MiB and send none of it: the answer must not wait for the body.
  const std::string big = "content-length: " + std::to_string(2 * 1024 * 1024);
  struct Case {
    std::string method, target;
    std::vector<std::string> headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"POST", "/api/overlay/feature", {"content-type: application/json", big}, 401},
      {"POST", "/api/overlay/feature", {bearer() + "x", "content-type: application/json", big}, 401},
      {"PATCH", "/api/overlay/feature", {bearer(), big}, 405},
      {"POST", "/api/clips/abc/review", {bearer(), big}, 400},
      {"POST", "/api/suggestions/generate", {bearer(), big}, 200},  // its handler reads no body
      {"GET", "/api/health", {bearer(), big}, 200},
      {"DELETE", "/not-a-route", {big}, 405},
  };
  for (const auto& c : cases) {
    Client client(srv.port);
    client.send(request_text(c.method, c.target, c.headers, {}, false));
    auto r = client.read_response(false, kGuard);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.header("connection"), "close") << c.method << " " << c.target;
    EXPECT_TRUE(client.wait_closed(kGuard)) << c.method << " " << c.target;
  }
  // A bodiless refusal keeps the connection.
  Client kept(srv.port);
  kept.send(request_text("GET", "/api/health"));
  EXPECT_EQ(kept.read_response(false, kGuard).status, 401u);
  kept.send(request_text("GET", "/api/health", {bearer()}));
  EXPECT_EQ(kept.read_response(false, kGuard).status, 200u);
}

TEST(ListenerRefusals, TransferCodingThatDoesNotEndInChunkedIsRefused) {
  TestServer srv;
  srv.start();
  // The body is a whole second request: it must never be answered.
  const std::string smuggled = request_text("GET", "/api/health", {bearer()});
  for (const std::string coding : {"identity", "gzip", "chunked, identity", "gzip, identity"}) {
    Client c(srv.port);
    c.send("POST /api/overlay/feature HTTP/1.1\r\nhost: 127.0.0.1\r\n" + bearer() +
           "\r\ncontent-type: application/json\r\ntransfer-encoding: " + coding + "\r\n\r\n" + smuggled);
    auto r = c.read_response(false, kGuard);
    EXPECT_EQ(r.status, 400u) << coding;
    EXPECT_TRUE(c.wait_closed(kGuard)) << coding;  // kept open, the body would run as the next request
  }
  // A chunked body still works.
  Client ok(srv.port);
  ok.send("POST /api/overlay/feature HTTP/1.1\r\nhost: 127.0.0.1\r\n" + bearer() +
          "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n");
  EXPECT_EQ(ok.read_response(false, kGuard).body, R"({"status":"featured"})");
}

TEST(ListenerEventBus, FeaturedMessageIsBoundToWhatTheOverlayShows) {
  TestServer srv;
  srv.start();
  const std::vector<std::string> json = {bearer(), "content-type: application/json"};
  auto at = fetch(srv.port, "POST", "/api/overlay/feature", json, feature_body(server::kFeaturedMessageLimit));
  EXPECT_EQ(at.status, 200u);
  auto over = fetch(srv.port, "POST", "/api/overlay/feature", json, feature_body(server::kFeaturedMessageLimit + 1));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.header("content-type"), "application/json");
  auto err = nlohmann::json::parse(over.body);
  EXPECT_NE(err["error"].get<std::string>().find("featured message too large"), std::string::npos) << over.body;
  // Blanks around the tokens do not count: the message is measured as it goes out.
  auto padded = fetch(srv.port, "POST", "/api/overlay/feature", json, "[" + std::string(100000, ' ') + "1]");
  EXPECT_EQ(padded.status, 200u);
}

TEST(ListenerEventBus, HeldBytesStayBoundAndGoWithTheLastReader) {
  TestServer srv;
  srv.start();
  auto& bus = srv.state->event_bus;
  {
    Client reader(srv.port, 4096);  // connected, reading nothing
    reader.send(request_text("GET", "/api/events", {bearer()}));
    ASSERT_EQ(reader.read_head(kGuard).status, 200u);
    const SseEvent big{SseKind::FeaturedChat, "\"" + std::string(64 * 1024, 'x') + "\""};
    for (int i = 0; i < 512; ++i) {
      bus.send(big);
      EXPECT_LE(bus.held_bytes(), kEventBusBytes);
    }
    EXPECT_GT(bus.held_bytes(), kEventBusBytes / 2);
  }
  const auto until = std::chrono::steady_clock::now() + kGuard;
  while (bus.receiver_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bus.receiver_count(), 0u);
  EXPECT_EQ(bus.held_bytes(), 0u);
  EXPECT_EQ(bus.held_count(), 0u);
}

TEST(ListenerDrain, StopsStalledBodiesAndPartialHeadsAndReturns) {
  TestServer srv(long_deadlines());
  srv.start();
  Client idle(srv.port);
  idle.send(request_text("GET", "/api/health", {bearer()}));
  ASSERT_EQ(idle.read_response(false, kGuard).status, 200u);
  Client stalled_body(srv.port);
  stalled_body.send("PUT /api/events/1 HTTP/1.1\r\nhost: 127.0.0.1\r\n" + bearer() +
                    "\r\ncontent-type: application/json\r\ncontent-length: 100\r\n\r\n{\"shouted_");
  Client partial_head(srv.port);
  partial_head.send(request_text("GET", "/api/health", {bearer()}) + "GET /api/health HTTP/1.1\r\nhost:");
  EXPECT_EQ(partial_head.read_response(false, kGuard).status, 200u);
  Client silent(srv.port);
  std::this_thread::sleep_for(100ms);  // let the server take the connections in

  EXPECT_TRUE(srv.stop_server(kGuard));
  for (Client* c : {&idle, &stalled_body, &partial_head, &silent}) EXPECT_TRUE(c->wait_closed(kGuard));
}

TEST(ListenerDrain, HandlerThatNeverEndsDoesNotHoldTheServer) {
  ServerSetup setup = long_deadlines();
  setup.options.drain_timeout = 300ms;
  setup.handlers = server::default_route_handlers();
  auto entered = std::make_shared<std::promise<void>>();
  setup.handlers->set(
      "POST", "/api/suggestions/generate",
      [entered](server::RequestContext& ctx) -> awaitable<server::Reply> {
        entered->set_value();
        Signal never(ctx.state().executor);
        co_await never.wait();
        co_return server::json_reply("{}");
      },
      server::BodyUse::none);
  TestServer srv(setup);
  srv.start();
  Client busy(srv.port);
  busy.send(request_text("POST", "/api/suggestions/generate", {bearer()}));
  entered->get_future().wait();
  EXPECT_TRUE(srv.stop_server(kGuard));
  EXPECT_TRUE(busy.wait_closed(kGuard));
}

// ---------------------------------------------------------------------------
// The peer watch while a handler runs

// A server whose POST /api/suggestions/generate waits until `release` is
// set (or its client has gone), then reports whether its client had gone.
struct WaitingHandlerServer {
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> release;
  std::shared_ptr<std::atomic<int>> saw_gone = std::make_shared<std::atomic<int>>(-1);
  std::unique_ptr<TestServer> srv;

  explicit WaitingHandlerServer(bool released) : release(std::make_shared<std::atomic<bool>>(released)) {
    ServerSetup setup = long_deadlines();
    auto handlers = server::default_route_handlers();
    handlers.set(
        "POST", "/api/suggestions/generate",
        [entered = entered, release = release,
         saw_gone = saw_gone](server::RequestContext& ctx) -> awaitable<server::Reply> {
          entered->store(true);
          while (!release->load() && !ctx.client_gone()->load()) co_await sleep_for(5ms);
          saw_gone->store(ctx.client_gone()->load() ? 1 : 0);
          co_return server::json_reply(R"({"waited":true})");
        },
        server::BodyUse::none);
    setup.handlers = std::move(handlers);
    srv = std::make_unique<TestServer>(setup);
    srv->start();
  }
  std::uint16_t port() const { return srv->port; }
};

bool peer_wait_for(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ListenerPeerWatch, ClientThatLeavesIsToldToItsRunningHandler) {
  WaitingHandlerServer w(false);
  auto [entered, release, saw_gone] = std::tie(w.entered, w.release, w.saw_gone);
  {
    Client c(w.port());
    c.send(request_text("POST", "/api/suggestions/generate", {bearer()}));
    ASSERT_TRUE(peer_wait_for([&] { return entered->load(); }));
  }
  // Only the client's leaving can end the wait: nothing releases it.
  EXPECT_TRUE(peer_wait_for([&] { return saw_gone->load() == 1; }));
  release->store(true);
}

TEST(ListenerPeerWatch, PipelinedRequestSentWhileTheHandlerRunsIsKept) {
  WaitingHandlerServer w(false);
  auto [entered, release, saw_gone] = std::tie(w.entered, w.release, w.saw_gone);
  Client c(w.port());
  c.send(request_text("POST", "/api/suggestions/generate", {bearer()}));
  ASSERT_TRUE(peer_wait_for([&] { return entered->load(); }));
  // The next request arrives while the first one's handler still runs: the
  // watch takes its first byte, which must stay the next request's.
  c.send(request_text("GET", "/api/health", {bearer()}));
  std::this_thread::sleep_for(50ms);
  release->store(true);
  auto first = c.read_response(false, kGuard);
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"waited":true})");
  EXPECT_EQ(saw_gone->load(), 0);
  auto second = c.read_response(false, kGuard);
  EXPECT_EQ(second.status, 200u) << second.body;
  EXPECT_EQ(nlohmann::json::parse(second.body, nullptr, false).is_object(), true) << second.body;
}

// Requests one after another on one kept-alive connection: one whose
// handler never asks, one that asks and ends, then one whose client leaves
// while it runs; each watch is that request's own.
TEST(ListenerPeerWatch, EveryRequestOfAKeptAliveConnectionIsWatchedOnItsOwn) {
  WaitingHandlerServer w(true);
  auto [entered, release, saw_gone] = std::tie(w.entered, w.release, w.saw_gone);
  std::optional<Client> c(std::in_place, w.port());
  c->send(request_text("GET", "/api/health", {bearer()}));
  EXPECT_EQ(c->read_response(false, kGuard).status, 200u);
  for (int i = 0; i < 2; ++i) {
    c->send(request_text("POST", "/api/suggestions/generate", {bearer()}));
    auto answer = c->read_response(false, kGuard);
    EXPECT_EQ(answer.status, 200u) << "request " << i;
    EXPECT_EQ(saw_gone->load(), 0) << "request " << i;
  }
  c->send(request_text("GET", "/api/health", {bearer()}));
  EXPECT_EQ(c->read_response(false, kGuard).status, 200u);
  release->store(false);
  entered->store(false);
  saw_gone->store(-1);
  c->send(request_text("POST", "/api/suggestions/generate", {bearer()}));
  ASSERT_TRUE(peer_wait_for([&] { return entered->load(); }));
  c.reset();
  EXPECT_TRUE(peer_wait_for([&] { return saw_gone->load() == 1; }));
  release->store(true);
}

}  // namespace
}  // namespace vantorel::test
