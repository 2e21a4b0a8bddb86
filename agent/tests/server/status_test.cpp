// Status and health routes, event history and shout-out marking on a real
// SQLite file, API errors, and the listener's lifecycle.
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <boost/asio/use_future.hpp>

#include <atomic>

#include "server/http.hpp"
#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Covers the named constructors: each sets a status and most put a fixed prefix before the
// message, while bad_request and internal pass the text through as it is.
TEST(ApiErrors, StatusesAndMessages) {
  using server::ApiError;
  struct Case {
    ApiError e;
    unsigned status;
    std::string body;
  };
  // The bodies are compared as exact text. The quote in a"b must come out escaped, and an empty
  // message still gives an error field. In the later rows the kind carried by the error outranks
  // the constructor used, while a message that merely says "database is locked" with kind Internal
  // stays a 500.
  const std::vector<Case> cases = {
      {ApiError::database("disk I/O error"), 500, R"({"error":"database error: disk I/O error"})"},
      {ApiError::clip_engine("no recording"), 500, R"({"error":"clip engine error: no recording"})"},
      {ApiError::not_found("a\"b"), 404, R"({"error":"not found: a\"b"})"},
      {ApiError::bad_request(""), 400, R"({"error":""})"},
      {ApiError::forbidden("no"), 403, R"({"error":"forbidden: no"})"},
      {ApiError::service_unavailable("twitch not connected"), 503,
       R"({"error":"service unavailable: twitch not connected"})"},
      {ApiError::conflict("busy"), 409, R"({"error":"conflict: busy"})"},
      {ApiError::internal(Error{"outer"}.context("ctx")), 500, R"({"error":"ctx: outer"})"},
      // A busy or stopped database is the busy answer whichever way its error comes up.
      {ApiError::database(Error{ErrorKind::Busy, "database is locked"}), 503,
       R"({"error":"the database is busy; try again"})"},
      {ApiError::internal(Error{ErrorKind::Busy, "interrupted"}.context("ctx")), 503,
       R"({"error":"the database is busy; try again"})"},
      {ApiError::clip_engine(Error{ErrorKind::Busy, "interrupted"}), 503,
       R"({"error":"the database is busy; try again"})"},
      {ApiError::database(Error{ErrorKind::Internal, "database is locked"}), 500,
       R"({"error":"database error: database is locked"})"},
  };
  for (const auto& c : cases) {
    // ApiError converts to a Reply by itself, which is what lets a handler return one directly.
    server::Reply r = c.e;
    EXPECT_EQ(r.status(), c.status);
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(*r.header("content-type"), "application/json");
    // One key means that nothing besides the message, such as the kind, goes to the client.
    EXPECT_EQ(json::parse(r.body()).size(), 1u);
  }
  // Control characters must be escaped on the way out, since the JSON parser rejects them raw
  // inside a string. Parsing the body back has to give the same bytes.
  server::Reply ctrl = ApiError::bad_request("line\nbreak\x01");
  EXPECT_EQ(json::parse(ctrl.body())["error"], "line\nbreak\x01");
}

// An error of the layers below answers by its kind, whatever context it
// gathered on the way up: the clip engine's refusals are clip engine errors,
// an outside failure is internal, a busy database the busy answer.
TEST(ApiErrors, AnErrorsKindPicksTheStatus) {
  // Unlike the table above, each row begins from a bare kind, and the status is derived from that
  // alone.
  struct Case {
    ErrorKind kind;
    unsigned status;
    std::string body;
  };
  // Internal, Outside and BadInput show the message without a prefix. Busy drops the message
  // altogether for a fixed sentence, so "ctx: x" does not appear there. The last four kinds share
  // one prefix and status.
  const std::vector<Case> cases = {
      {ErrorKind::Internal, 500, R"({"error":"ctx: x"})"},
      {ErrorKind::Outside, 500, R"({"error":"ctx: x"})"},
      {ErrorKind::BadInput, 400, R"({"error":"ctx: x"})"},
      {ErrorKind::NotFound, 404, R"({"error":"not found: ctx: x"})"},
      {ErrorKind::Conflict, 409, R"({"error":"conflict: ctx: x"})"},
      {ErrorKind::Forbidden, 403, R"({"error":"forbidden: ctx: x"})"},
      {ErrorKind::Unavailable, 503, R"({"error":"service unavailable: ctx: x"})"},
      {ErrorKind::Database, 500, R"({"error":"database error: ctx: x"})"},
      {ErrorKind::Busy, 503, R"({"error":"the database is busy; try again"})"},
      {ErrorKind::NotLive, 500, R"({"error":"clip engine error: ctx: x"})"},
      {ErrorKind::Cooldown, 500, R"({"error":"clip engine error: ctx: x"})"},
      {ErrorKind::NoRecording, 500, R"({"error":"clip engine error: ctx: x"})"},
      {ErrorKind::NoTimestampMapping, 500, R"({"error":"clip engine error: ctx: x"})"},
  };
  for (const auto& c : cases) {
    // with_context puts "ctx: " before the message "x" and must leave the kind alone. If wrapping
    // reset the kind, every row would fall back to the same status.
    const Status failed = with_context(Status(fail(c.kind, "x")), "ctx");
    EXPECT_EQ(failed.error().kind, c.kind);
    server::Reply r = server::ApiError(failed.error());
    EXPECT_EQ(r.status(), c.status) << c.body;
    EXPECT_EQ(r.body(), c.body);
  }
  // An error made without a kind is Internal, so a plain failure answers 500.
  EXPECT_EQ(fail("plain").error().kind, ErrorKind::Internal);
}

// Each test gets its own running server. Tests change its state directly through srv.state and
// then look at the result over HTTP.
class StatusTest : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }
  // Checks status and content type before parsing, so a refused request shows up as such and not
  // just as a missing field later on.
  json get_json(std::string_view target) {
    auto r = fetch(srv.port, "GET", target, {bearer()});
    EXPECT_EQ(r.status, 200u) << target;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.body;
    return json::parse(r.body);
  }
  // Returns the raw text for tests that pin the exact bytes. Parsing would lose the key order,
  // since nlohmann::json sorts object keys.
  std::string get_body(std::string_view target) { return fetch(srv.port, "GET", target, {bearer()}).body; }
  TestServer srv;
};

TEST_F(StatusTest, HealthRightAfterStart) {
  // The whole text is pinned, including its sorted keys and the nulls for values that are absent.
  // It also contains the version number, so a new version means a change here. The relay starts
  // out as ok, before it has reported anything.
  EXPECT_EQ(
      get_body("/api/health"),
      R"({"clips_count":0,"obs":{"connected":false,"recording":false,"streaming":false},)"
      R"("platforms":{"kick":"disconnected","tiktok":"disconnected","twitch":"disconnected","youtube":"disconnected"},)"
      R"("relay_ai":{"error":null,"error_ts":null,"ok":true},"status":"ok","stream":null,"version":"0.2.21"})");
}

TEST_F(StatusTest, HealthFollowsTheChatConnectionNotTheMessageCount) {
  srv.state->set_chat_connected(ChatPlatformIndex::twitch, true);
  // A platform that has delivered chat but whose connection is gone reads disconnected.
  for (int i = 0; i < 3; ++i) {
    // The counter is a coroutine, so it is run on the server's own io context. Waiting on the
    // future makes sure each count has landed before the health request goes out.
    asio::co_spawn(srv.io(), srv.state->chat_hub->increment_message_count(Platform::Kick), asio::use_future).get();
  }
  auto h = get_json("/api/health");
  EXPECT_EQ(h["platforms"]["twitch"], "connected");
  EXPECT_EQ(h["platforms"]["kick"], "disconnected");
  srv.state->set_chat_connected(ChatPlatformIndex::twitch, false);
  EXPECT_EQ(get_json("/api/health")["platforms"]["twitch"], "disconnected");
}

TEST_F(StatusTest, HealthStreamRelayAndObs) {
  {
    // The lock lives in its own block so that it is released before the first request. Holding it
    // longer could block a handler that needs the same live data.
    std::lock_guard lk(srv.state->clip_engine->live_mutex);
    srv.state->clip_engine->live.clips_created = 4;
    // The live period is set to have begun 90000 ms ago. The route should therefore report about
    // 90 seconds, and the later check allows 2 seconds for the time the test itself takes.
    srv.state->clip_engine->live.live_since_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        90000;
  }
  // A live period without a stream row reports no stream.
  EXPECT_TRUE(get_json("/api/health")["stream"].is_null());
  // With an id set, the stream object appears. It holds the duration alone, as the size check
  // shows, so the id 12 is not part of the answer.
  srv.state->current_stream_id.set(12);
  srv.state->relay_ai_status.set(RelayAiStatus{false, std::string("relay \"down\""), 1700000000123});
  // The three flags are connected, recording and streaming, in that order. They are easy to swap,
  // so the expected values differ between the last two.
  srv.state->obs_status->set(ObsStatus{std::nullopt, 1920, 1080, true, true, false});
  auto h = get_json("/api/health");
  EXPECT_NEAR(h["stream"]["duration_seconds"].get<double>(), 90.0, 2.0);
  EXPECT_EQ(h["stream"].size(), 1u);
  EXPECT_EQ(h["clips_count"], 4);
  EXPECT_EQ(h["relay_ai"], json::parse(R"({"error":"relay \"down\"","error_ts":1700000000123,"ok":false})"));
  EXPECT_EQ(h["obs"], json::parse(R"({"connected":true,"recording":true,"streaming":false})"));
}

TEST_F(StatusTest, ClipObsAndStatisticsRoutes) {
  // These bodies have a fixed key order that is not alphabetical, so they are compared as text.
  EXPECT_EQ(
      get_body("/api/clip/status"),
      R"({"active_recording":null,"session_uptime_s":0.0,"clips_created":0,"chat_rate":0.0,"baseline_rate":0.0,"is_live":false,"cuts_running":0,"cuts_waiting":0})");
  // The canvas size is left out while no status has been set, whereas the scene is sent as null.
  // Both sizes appear once the status below is in place.
  EXPECT_EQ(get_body("/api/obs/status"),
            R"({"connected":false,"is_recording":false,"is_streaming":false,"current_scene":null})");
  srv.state->obs_status->set(ObsStatus{std::string("S"), 1280, 720, true, false, true});
  EXPECT_EQ(
      get_body("/api/obs/status"),
      R"({"connected":true,"is_recording":false,"is_streaming":true,"current_scene":"S","canvas_width":1280,"canvas_height":720})");
  // Sends 50 viewers to the chat hub, and as the first sample this is also the peak. The route
  // must show these numbers, which proves that it reads the hub.
  asio::co_spawn(srv.io(), srv.state->chat_hub->update_platform_stats(Platform::Twitch, 50, 7, true, 0),
                 asio::use_future)
      .get();
  // The published copy with supporters is not what this route reads.
  auto pub = std::make_shared<StreamStats>();
  // The published copy differs from the hub by its supporter. If the route read this copy,
  // top_supporters would turn up and the viewer count would not be 50.
  pub->twitch.top_supporters.push_back(TopSupporter{"a", "A", 1});
  srv.state->last_stream_stats.set(pub);
  auto s = get_json("/api/stream-stats");
  EXPECT_EQ(s["twitch"]["viewers"], 50);
  EXPECT_EQ(s["twitch"]["peak_viewers"], 50);
  EXPECT_FALSE(s["twitch"].contains("top_supporters"));
  auto raw = get_body("/api/stream-stats");
  EXPECT_LT(raw.find("\"twitch\""), raw.find("\"youtube\""));
  EXPECT_LT(raw.find("\"kick\""), raw.find("\"tiktok\""));
}

TEST_F(StatusTest, SuggestionsTriggerCollapsesRepeats) {
  for (int i = 0; i < 2; ++i) {
    // The body is deliberately not JSON: the route takes no input and must not refuse it.
    auto r = fetch(srv.port, "POST", "/api/suggestions/generate", {bearer()}, "not even json");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"status":"ok"})");
  }
  // Both requests set the same trigger, which remembers that it was set but not how often. The
  // first take empties it, so the second finds nothing.
  EXPECT_TRUE(srv.state->suggestions_trigger->try_take());
  EXPECT_FALSE(srv.state->suggestions_trigger->try_take());
}

// Adds five events to the running server's database: ids 1 to 3 belong to stream 12, ids 4 and 5
// to stream 13. The user name, display name and amount all carry the event's number, so a row can
// be recognised by its content.
class EventHistoryTest : public StatusTest {
protected:
  void SetUp() override {
    // The base must run first, because it starts the server on whose state the rest of the setup
    // works.
    StatusTest::SetUp();
    // The guard is held to the end of the setup and released on return, before a test sends its
    // first request. The streams are inserted ahead of the events that refer to them.
    auto g = srv.state->db->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->exec_batch("INSERT INTO streams (id) VALUES (12), (13);"));
    for (int i = 1; i <= 5; ++i) {
      int stream = i <= 3 ? 12 : 13;
      ASSERT_TRUE(
          (*g)->execute("INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, "
                        "sub_plan, message) VALUES (?1, 'twitch', 'sub', ?2, ?3, ?4, 'Tier1', NULL)",
                        stream, "user" + std::to_string(i), "User" + std::to_string(i), i));
    }
  }
  // Keeps the order of the answer, so that sorting can be tested as well as filtering.
  std::vector<std::int64_t> ids(std::string_view target) {
    std::vector<std::int64_t> out;
    for (auto& row : get_json(target)) out.push_back(row["id"].get<std::int64_t>());
    return out;
  }
  // Parses without exceptions: a body that is not JSON becomes a discarded value, and the test
  // fails on its comparison instead of being thrown out.
  json mark(std::int64_t id, std::string_view body, unsigned expect = 200) {
    auto r =
        fetch(srv.port, "PUT", "/api/events/" + std::to_string(id), {bearer(), "content-type: application/json"}, body);
    EXPECT_EQ(r.status, expect) << r.body;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(EventHistoryTest, PagesNewestFirstWithStreamFilters) {
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids("/api/events/history"), (V{5, 4, 3, 2, 1}));
  // The offset is applied to the newest-first order: of 5, 4, 3, 2, 1 it skips 5, and the limit
  // then takes 4 and 3.
  EXPECT_EQ(ids("/api/events/history?limit=2&offset=1"), (V{4, 3}));
  // Zero is taken literally and gives an empty page, not the default length.
  EXPECT_EQ(ids("/api/events/history?limit=0"), V{});
  EXPECT_EQ(ids("/api/events/history?offset=10"), V{});
  // %2B decodes to a plus sign, so the value is "+12" and is read as 12. A bare plus in a query
  // often stands for a space, hence the encoding.
  EXPECT_EQ(ids("/api/events/history?stream_id=%2B12"), (V{3, 2, 1}));
  EXPECT_EQ(ids("/api/events/history?stream_id=13"), (V{5, 4}));
  // A stream id that is not a number switches the filter off. The word "current" does the same as
  // long as no stream is set, and picks stream 13 once it is.
  EXPECT_EQ(ids("/api/events/history?stream_id=abc"), (V{5, 4, 3, 2, 1}));
  EXPECT_EQ(ids("/api/events/history?stream_id=current"), (V{5, 4, 3, 2, 1}));
  srv.state->current_stream_id.set(13);
  EXPECT_EQ(ids("/api/events/history?stream_id=current"), (V{5, 4}));
  auto first = get_json("/api/events/history?limit=1")[0];
  // The creation time is set by the database, so it is copied from the answer into the expected
  // row. Comparing dumps is stricter than comparing values: 5 and 5.0 are equal as JSON numbers
  // but differ as text.
  EXPECT_EQ(first.dump(),
            json::parse(R"({"id":5,"platform":"twitch","event_type":"sub","username":"user5","display_name":"User5",)"
                        R"("amount":5,"sub_plan":"Tier1","message":null,"shouted_out":false,"created_at":")" +
                        first["created_at"].get<std::string>() + R"(","shouted_out_by":null})")
                .dump());
}

TEST_F(EventHistoryTest, QueryRefusals) {
  // The paging numbers are strict where the stream id is lenient: a bad limit or offset is
  // refused, and so is a parameter given twice, even for stream_id.
  for (const char* q : {"?limit=x", "?limit=1&limit=2", "?offset=1.5", "?stream_id=1&stream_id=2"}) {
    auto r = fetch(srv.port, "GET", std::string("/api/events/history") + q, {bearer()});
    EXPECT_EQ(r.status, 400u) << q;
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string: ", 0), 0u) << r.body;
  }
}

TEST_F(EventHistoryTest, ManualShoutoutMark) {
  // Fetches the history anew on each call, so every check sees what is stored at that moment. An
  // unknown id gives a null value, which matches none of the expectations.
  auto row = [&](std::int64_t id) {
    for (auto& r : get_json("/api/events/history"))
      if (r["id"] == id) return r;
    return json();
  };
  EXPECT_EQ(mark(2, R"({"shouted_out":true})"), json::parse(R"({"ok":true})"));
  EXPECT_EQ(row(2)["shouted_out"], true);
  EXPECT_EQ(row(2)["shouted_out_by"], "manual");
  // Marking again changes nothing, and removing the mark also clears who set it.
  mark(2, R"({"shouted_out":true})");
  EXPECT_EQ(row(2)["shouted_out_by"], "manual");
  mark(2, R"({"shouted_out":false})");
  EXPECT_EQ(row(2)["shouted_out"], false);
  EXPECT_TRUE(row(2)["shouted_out_by"].is_null());
  // An AI mark is replaced by a manual one.
  {
    // The block releases the database before the next request, whose handler needs it too. The
    // 'ai' mark is written with SQL because the route sets only manual ones.
    auto g = srv.state->db->try_lock();
    ASSERT_TRUE(g);
    ASSERT_TRUE((*g)->execute("UPDATE events SET shouted_out = 1, shouted_out_by = 'ai' WHERE id = ?1", 3));
  }
  mark(3, R"({"shouted_out":true})");
  EXPECT_EQ(row(3)["shouted_out_by"], "manual");
  // A number is no boolean; nothing changes.
  auto before = get_json("/api/events/history");
  auto r =
      fetch(srv.port, "PUT", "/api/events/4", {bearer(), "content-type: application/json"}, R"({"shouted_out":1})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(get_json("/api/events/history"), before);
}

TEST_F(EventHistoryTest, MarkingAnIdWithoutRowIsNotFound) {
  // An update that matches no row must not pass for success. An id that is no number is refused
  // earlier, with 400, as the second request shows.
  auto body = mark(999, R"({"shouted_out":true})", 404);
  EXPECT_EQ(body, json::parse(R"({"error":"not found: event 999"})"));
  EXPECT_EQ(
      fetch(srv.port, "PUT", "/api/events/x", {bearer(), "content-type: application/json"}, R"({"shouted_out":true})")
          .status,
      400u);
}

// The first server keeps its port for the whole test, so the second one has to fail when it binds.
// It runs on an io context of its own that the test drives by hand.
TEST(Listener, PortInUseIsAnErrorAtOnce) {
  TestServer first;
  first.start();
  asio::io_context io;
  asio::thread_pool pool(1);
  TempDir dir;
  Config cfg;
  cfg.host = "127.0.0.1";
  cfg.data_dir = dir.path().string();
  auto state = make_test_state(io.get_executor(), pool, cfg);
  bool listened = false;
  server::ServerRun run;
  run.on_listening = [&](std::uint16_t) { listened = true; };
  auto fut = asio::co_spawn(io, server::run_http_server(state, first.addr, std::move(run)), asio::use_future);
  // run_for returns as soon as the context has no work left, so the 20 seconds are an upper bound
  // and not a wait.
  io.run_for(20s);
  // Checked before get(), because nothing drives the context any more and get() on an unfinished
  // future would hang.
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  auto st = fut.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("in use"), std::string::npos) << st.error().message;
  EXPECT_FALSE(listened);
}

TEST(Listener, UnresolvableAndMalformedAddresses) {
  asio::io_context io;
  asio::thread_pool pool(1);
  TempDir dir;
  Config cfg;
  cfg.data_dir = dir.path().string();
  auto state = make_test_state(io.get_executor(), pool, cfg);
  // The address has no port. This must come back as an error value, not as an exception or a
  // server on some default port.
  auto a = asio::co_spawn(io, server::run_http_server(state, "127.0.0.1"), asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(a.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(a.get());
}

// localhost may resolve to an IPv4 or an IPv6 address depending on the machine, so the test checks
// the port and not the address.
TEST(Listener, LocalhostBindsAnAddressItResolvesTo) {
  asio::io_context io;
  auto port = free_port();
  asio::thread_pool pool(1);
  TempDir dir;
  Config cfg;
  cfg.data_dir = dir.path().string();
  auto state = make_test_state(io.get_executor(), pool, cfg, kToken);
  auto shutdown = state->shutdown_flag;
  std::optional<std::uint16_t> bound;
  server::ServerRun run;
  // The callback asks for shutdown as soon as the server listens. Without it the server would go
  // on until the 20 seconds were over and the future would not be ready.
  run.on_listening = [&](std::uint16_t p) {
    bound = p;
    shutdown->send(true);
  };
  auto fut = asio::co_spawn(io, server::run_http_server(state, "localhost:" + std::to_string(port), std::move(run)),
                            asio::use_future);
  io.run_for(20s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(bound, port);
}

TEST(Listener, ShutdownFinishesTheRequestInProgressAndRefusesNewOnes) {
  // A handler that runs until the test lets it finish, installed on the suggestions row.
  ServerSetup setup;
  // Starts from the full set of handlers and replaces one, so the health route used below still
  // works.
  setup.handlers = server::default_route_handlers();
  // The promise tells the test that the handler is running. It can be fulfilled once only, so the
  // test must send exactly one request to this route.
  auto entered = std::make_shared<std::promise<void>>();
  // The handler polls this flag with short sleeps in between. A blocking wait would hold up the
  // server's thread and with it the drain under test.
  auto release = std::make_shared<std::atomic<bool>>(false);
  setup.handlers->set("POST", "/api/suggestions/generate",
                      [entered, release](server::RequestContext&) -> awaitable<server::Reply> {
                        entered->set_value();
                        while (!release->load()) co_await sleep_for(10ms);
                        co_return server::json_reply(R"({"slow":true})");
                      });
  TestServer srv(setup);
  srv.start();
  Client idle(srv.port);  // an idle keep-alive connection is closed by the drain
  // One finished request puts this connection into the idle state between requests, which the
  // drain treats differently from a busy one.
  idle.send(request_text("GET", "/api/health", {bearer()}));
  ASSERT_EQ(idle.read_response().status, 200u);

  Client busy(srv.port);
  busy.send(request_text("POST", "/api/suggestions/generate", {bearer()}));
  // Waits until the handler has been entered. Otherwise the shutdown could come before the request
  // and there would be nothing in progress to finish.
  entered->get_future().wait();
  // stop_server waits for the drain, and the drain waits for the handler, so the call runs on
  // another thread while this one releases the handler.
  auto stopped = std::async(std::launch::async, [&] { return srv.stop_server(20000ms); });
  // The closed idle connection is the sign that shutdown is under way. Releasing the handler
  // before this point could let it answer as in normal operation, without "connection: close".
  EXPECT_TRUE(idle.wait_closed(20000ms)) << "the drain has begun";
  release->store(true);
  auto r = busy.read_response();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"slow":true})");
  EXPECT_EQ(r.header("connection"), "close");
  EXPECT_TRUE(stopped.get());
  Client late(srv.port);
  EXPECT_FALSE(late.connected());
}

}  // namespace
}  // namespace vantorel::test
