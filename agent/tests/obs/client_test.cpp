// The broadcaster client against a scripted fake server on 127.0.0.1: the
// handshake with and without authentication, the state query with a
// recording already running, close codes, dropped connections, reconnects
// after the pause and at once on new settings.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/obs_replies.hpp"
#include "fakes/ws_server.hpp"
#include "obs/client.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using nlohmann::json;
using K = ObsEvent::Kind;
using test::FakeWsConnection;
using test::FakeWsServer;
using test::obs_replies::hello;
using test::obs_replies::kIdentified;
using test::obs_replies::request_answer;
using namespace std::chrono_literals;

// Plays both ends of a session: the client runs as a coroutine on the rig's two io threads, while
// the test thread acts as the server, sending and reading messages one by one. The rig owns the
// context, the shutdown and settings watches and the event queue, so a test steers the client
// through the watches and sees its work through the queue. start_client makes one connection run
// and hands back its result; start_task runs the loop that reconnects. A scripted session goes
// Hello, Identify, Identified, four state requests and their answers, and then plain events.
class ObsRig {
  asio::io_context io_;
  // Keeps io_.run() from returning while no coroutine is spawned yet or between two runs of one
  // test.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;

public:
  Watch<bool> shutdown{io_.get_executor(), false};
  Watch<ObsConnectionSettings> settings;
  ObsEventSender tx;
  ObsEventReceiver rx;
  // Counts spawned coroutines that have not completed. The test thread raises it and an io thread
  // lowers it, hence the atomic.
  std::atomic<int> running{0};

  explicit ObsRig(ObsConnectionSettings s) : settings(io_.get_executor(), std::move(s)) {
    auto [t, r] = Queue<ObsEvent>::make(io_.get_executor(), kObsEventQueueCapacity);
    tx = std::move(t);
    rx = std::move(r);
    // Started last, when the queue ends are in place. With two threads handlers can run in
    // parallel, so each coroutine is spawned on a strand of its own.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ObsRig() {
    shutdown.send(true);
    // Gives the coroutines up to 30 seconds (300 times 100 ms) to end by themselves, since they
    // use the rig's members. The bound keeps a client that misses the shutdown from hanging the
    // test program.
    for (int i = 0; i < 300 && running.load() > 0; ++i) std::this_thread::sleep_for(100ms);
    work_.reset();
    // Makes run() return even if a coroutine is still pending; without it the join below could
    // wait forever.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // One connection run; its result arrives on the future.
  std::future<Status> start_client() {
    // Shared with the coroutine, because this function returns long before the run has a result to
    // set.
    auto p = std::make_shared<std::promise<Status>>();
    auto f = p->get_future();
    // Raised before the spawn, so the destructor cannot read zero while a run is still waiting to
    // start.
    ++running;
    asio::co_spawn(
        asio::make_strand(io_),
        [this, p]() -> awaitable<void> {
          // Both subscriptions and the settings live in the coroutine frame and so last for the
          // whole run. A subscription made here comes after any settings sent before the run
          // started.
          auto sh = shutdown.subscribe();
          auto st = settings.subscribe();
          auto s = settings.get();
          // The result is set before the completion handler lowers the counter, so a test can hold
          // a ready future while running is still 1.
          p->set_value(co_await run_obs_client(s.host, s.port, s.password, tx, sh, st));
        },
        [this](std::exception_ptr) { --running; });
    return f;
  }

  // Starts the reconnecting loop. It has no result to hand back: a test sees its end only by
  // running falling to zero.
  void start_task(std::chrono::milliseconds pause) {
    ++running;
    asio::co_spawn(asio::make_strand(io_),
                   run_obs_task(settings.subscribe(), tx, shutdown.subscribe(), ObsTaskTiming{pause}),
                   [this](std::exception_ptr) { --running; });
  }

  // The next event on the queue; none after the hang guard.
  std::optional<ObsEvent> next(std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Polled, because the test thread is not a coroutine and cannot await the queue. The sleep
      // below limits the delay to about 5 ms per event.
      if (auto ev = rx.try_recv()) return ev;
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::vector<K> kinds(std::size_t n) {
    std::vector<K> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto ev = next();
      // Stops at the first missing event, so a failure costs one time limit instead of n, and the
      // shorter list then fails the caller's comparison.
      if (!ev) break;
      out.push_back(ev->kind);
    }
    return out;
  }
};

// The default password is an empty optional, meaning none configured, which differs from an empty
// string.
ObsConnectionSettings settings_for(const FakeWsServer& server, std::optional<std::string> password = {}) {
  return {"127.0.0.1", server.port(), std::move(password)};
}

// Reads Identify and the four requests; returns the Identify.
json identify_and_requests(FakeWsConnection& c, bool send_identified = true) {
  auto ident = c.recv(20s);
  EXPECT_TRUE(ident);
  // EXPECT with an early return, since the ASSERT macros need a function returning void. The null
  // JSON handed back goes with a failure already recorded.
  if (!ident) return {};
  // With send_identified false the function stops after Identify, and the caller decides what the
  // server says next.
  if (send_identified) {
    c.send_text(kIdentified);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(c.recv(20s));
  }
  return json::parse(*ident);
}

// The answers of a broadcaster that does nothing. The two inactive outputs yield no event and the
// directory is not searched, so a run reports connected, canvas_size and state_query_complete.
void answer_idle(FakeWsConnection& c) {
  c.send_text(request_answer("GetRecordStatus", {{"outputActive", false}}));
  c.send_text(request_answer("GetStreamStatus", {{"outputActive", false}}));
  c.send_text(request_answer("GetRecordDirectory", {{"recordDirectory", "/nowhere"}}));
  c.send_text(request_answer("GetVideoSettings", {{"baseWidth", 640}, {"baseHeight", 360}}));
}

TEST(ObsClient, AuthenticatedSessionRecoversARunningRecording) {
  test::TempDir rec;
  test::write_file(rec / "2026-01-01 10-00-00.mkv", "old");
  test::write_file(rec / "2026-01-01 11-00-00.mkv", "new");
  test::write_file(rec / "notes.txt", "x");
  // Fixed times, 1000 and 2000 seconds, make the second recording the newer one however fast the
  // files were written. notes.txt keeps the current time, so it is the newest file of all and must
  // lose by its extension.
  struct timespec old_t[2] = {{1000, 0}, {1000, 0}}, new_t[2] = {{2000, 0}, {2000, 0}};
  ::utimensat(AT_FDCWD, (rec / "2026-01-01 10-00-00.mkv").c_str(), old_t, 0);
  ::utimensat(AT_FDCWD, (rec / "2026-01-01 11-00-00.mkv").c_str(), new_t, 0);

  FakeWsServer server;
  // Declared after the server and the directory, so it is destroyed first and the client has ended
  // before either goes away.
  ObsRig rig(settings_for(server, "hunter2"));
  auto done = rig.start_client();
  auto c = server.accept(20s);
  ASSERT_TRUE(c);
  c->send_text(hello(true));
  auto ident = c->recv(20s);
  ASSERT_TRUE(ident);
  // Compared as parsed JSON, so key order does not matter. The expected authentication comes from
  // obs_auth_string itself: this checks that password, salt and challenge reach it, while the
  // ObsAuth test checks the hash.
  EXPECT_EQ(json::parse(*ident), (json{{"op", 1},
                                       {"d",
                                        {{"rpcVersion", 1},
                                         {"eventSubscriptions", 65605},
                                         {"authentication", obs_auth_string("hunter2", "s4lt", "ch4llenge")}}}}));
  c->send_text(kIdentified);
  std::vector<std::string> types;
  for (int i = 0; i < 4; ++i) {
    auto r = c->recv(20s);
    ASSERT_TRUE(r);
    types.push_back(json::parse(*r)["d"]["requestType"]);
  }
  EXPECT_EQ(types,
            (std::vector<std::string>{"GetRecordStatus", "GetStreamStatus", "GetRecordDirectory", "GetVideoSettings"}));
  // Answers out of order, an event and noise in between.
  c->send_text(request_answer("GetStreamStatus", {{"outputActive", true}}));
  // An event that arrives during the state query is passed on in its turn, not held back until the
  // query is complete.
  c->send_text(R"({"op":5,"d":{"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Main"}}})");
  // Neither this text nor the binary message below leaves an event or ends the run.
  c->send_text("not json");
  c->send_binary("\x01\x02");
  c->send_text(request_answer("GetRecordDirectory", {{"recordDirectory", rec.path().string()}}));
  c->send_text(request_answer("GetRecordStatus", {{"outputActive", true}}));
  c->send_text(request_answer("GetVideoSettings", {{"baseWidth", 1280}, {"baseHeight", 720}}));

  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::connected}));
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::streaming_started}));
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::scene_changed, .scene_name = "Main"}));
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::canvas_size, .width = 1280, .height = 720}));
  // Comes after canvas_size although the record status was answered before the video settings: the
  // recording is looked up only once all four answers are in. The path is the newest matching file
  // in the directory OBS named.
  EXPECT_EQ(rig.next(),
            (ObsEvent{.kind = K::recording_started, .output_path = (rec / "2026-01-01 11-00-00.mkv").string()}));
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::state_query_complete}));

  c->send_text(R"({"op":5,"d":{"eventType":"RecordStateChanged","eventData":)"
               R"({"outputState":"OBS_WEBSOCKET_OUTPUT_STOPPED","outputPath":"/r/x.mkv"}}})");
  // A meter message with no inputs still gives an event, with an empty list.
  c->send_text(R"({"op":5,"d":{"eventType":"InputVolumeMeters","eventData":{"inputs":[]}}})");
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::recording_stopped, .output_path = "/r/x.mkv"}));
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::input_levels}));

  // The same close code counts as a normal end here, in the event loop, but as an error during the
  // state query, as the table in the next test shows.
  c->close(1001, "going away");
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto result = done.get();
  EXPECT_TRUE(result) << result.error().message;
}

TEST(ObsClient, RunsThatEndWithAnError) {
  struct Case {
    const char* name;
    std::optional<std::string> password;
    // Plays the server's side on the test thread once the client has connected.
    std::function<void(FakeWsConnection&)> script;
    std::string error;
  };
  // The expected text depends on how far the session got and how it ended. A close frame after
  // Identify gives its reason, a bare drop gives None, and an end during the state query gives one
  // fixed text whatever the close code.
  const Case cases[] = {
      {"wrong password", "wrong",
       [](FakeWsConnection& c) {
         c.send_text(hello(true));
         identify_and_requests(c, false);
         c.close(4009, "Authentication failed.");
       },
       "OBS closed connection after Identify: Authentication failed."},
      {"no password configured", std::nullopt, [](FakeWsConnection& c) { c.send_text(hello(true)); },
       "OBS requires a password but VANTOREL_OBS_PASSWORD is not set"},
      {"binary hello", std::nullopt, [](FakeWsConnection& c) { c.send_binary("x"); }, "expected Hello message"},
      {"dropped before hello", std::nullopt, [](FakeWsConnection& c) { c.drop(); }, "expected Hello message"},
      {"wrong reply to identify", std::nullopt,
       [](FakeWsConnection& c) {
         c.send_text(hello(false));
         identify_and_requests(c, false);
         c.send_text(R"({"op":5,"d":{}})");
       },
       R"(expected Identified (op=2), got: {"op":5,"d":{}})"},
      {"dropped after identify", std::nullopt,
       [](FakeWsConnection& c) {
         c.send_text(hello(false));
         identify_and_requests(c, false);
         c.drop();
       },
       "unexpected response after Identify: None"},
      {"dropped during the state query", std::nullopt,
       [](FakeWsConnection& c) {
         c.send_text(hello(false));
         identify_and_requests(c);
         // One answer of four, so three are still pending when the close arrives.
         c.send_text(request_answer("GetRecordStatus", {{"outputActive", false}}));
         c.close(1000, "");
       },
       "OBS disconnected during state query"},
      // A close frame followed at once by a reset: the frame is the end,
      // though the client's answer to it fails.
      {"closed and reset after identify", "wrong",
       [](FakeWsConnection& c) {
         c.send_text(hello(true));
         identify_and_requests(c, false);
         c.close_and_reset(4009, "Authentication failed.");
       },
       "OBS closed connection after Identify: Authentication failed."},
      // The server ends the connection while the client's next send is
      // under way; the send fails, and the run reports what the server did.
      {"closed right after hello", "wrong",
       [](FakeWsConnection& c) {
         c.send_text(hello(true));
         c.close(4009, "Authentication failed.");
       },
       "OBS closed connection after Identify: Authentication failed."},
      {"dropped right after hello", std::nullopt,
       [](FakeWsConnection& c) {
         c.send_text(hello(false));
         c.drop();
       },
       "unexpected response after Identify: None"},
      {"closed right after identified", std::nullopt,
       [](FakeWsConnection& c) {
         c.send_text(hello(false));
         identify_and_requests(c, false);
         // Sent here and not by the helper, so that the close follows at once, without reading the
         // four requests.
         c.send_text(kIdentified);
         c.close(1001, "going away");
       },
       "OBS disconnected during state query"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh server and rig for each case, so no connection or queued event carries over to the
    // next.
    FakeWsServer server;
    ObsRig rig(settings_for(server, tc.password));
    auto done = rig.start_client();
    auto c = server.accept(20s);
    ASSERT_TRUE(c);
    tc.script(*c);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, tc.error);
    EXPECT_EQ(result.error().message.find("hunter2"), std::string::npos);
  }
}

TEST(ObsClient, NoAuthenticationAndSettingsChanges) {
  FakeWsServer server;
  ObsRig rig(settings_for(server));
  // A settings change during the state query ends the run with an error.
  {
    auto done = rig.start_client();
    auto c = server.accept(20s);
    ASSERT_TRUE(c);
    c->send_text(hello(false));
    auto ident = identify_and_requests(*c);
    EXPECT_FALSE(ident["d"].contains("authentication"));
    EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::connected}));
    // The same address again: being sent new settings is what ends the run, not a difference in
    // their values. No state request has been answered, so the run is still in its query.
    rig.settings.send(settings_for(server));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto result = done.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "OBS config changed, reconnecting");
  }
  // In the event loop it ends the run normally.
  {
    auto done = rig.start_client();
    auto c = server.accept(20s);
    ASSERT_TRUE(c);
    c->send_text(hello(false));
    identify_and_requests(*c);
    answer_idle(*c);
    // Waiting for state_query_complete makes sure the client has reached its event loop; a change
    // sent earlier would give the error of the first block. That connected comes first also shows
    // that the earlier run queued nothing when it ended.
    EXPECT_EQ(rig.kinds(3), (std::vector<K>{K::connected, K::canvas_size, K::state_query_complete}));
    rig.settings.send(settings_for(server));
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    EXPECT_TRUE(c->wait_closed(20s));
  }
}

TEST(ObsTask, ReconnectsAfterThePauseAndAtOnceOnNewSettings) {
  FakeWsServer server;
  ObsRig rig(settings_for(server));
  rig.start_task(50ms);

  // First run: identified, then OBS drops the connection.
  auto c1 = server.accept(20s);
  ASSERT_TRUE(c1);
  c1->send_text(hello(false));
  identify_and_requests(*c1);
  answer_idle(*c1);
  EXPECT_EQ(rig.kinds(3), (std::vector<K>{K::connected, K::canvas_size, K::state_query_complete}));
  c1->drop();
  // Sent by the task and not by the run: run_obs_client alone, in the tests above, queues no such
  // event.
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));

  // After the short pause the task connects again; a Hello asking for a password the settings lack is one failed run.
  auto c2 = server.accept(20s);
  ASSERT_TRUE(c2);
  c2->send_text(hello(true));
  // No connected event comes before this one, since the run fails at Hello, before it could
  // identify.
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));
  auto c3 = server.accept(20s);
  ASSERT_TRUE(c3);
  c3->drop();
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));
  auto c4 = server.accept(20s);
  ASSERT_TRUE(c4);
  c4->drop();
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));
}

TEST(ObsTask, NewSettingsCutTheLongPauseShort) {
  // Two servers, so the one that gets the connection tells which settings the task used.
  FakeWsServer first, second;
  ObsRig rig(settings_for(first));
  // Far longer than any wait in this test, so a second connection can only come from the new
  // settings.
  rig.start_task(std::chrono::hours(1));
  auto c1 = first.accept(20s);
  ASSERT_TRUE(c1);
  c1->drop();
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));
  // Nothing reconnects by itself within the hour-long pause...
  EXPECT_FALSE(first.accept(300ms));
  // ...but new settings do, at once, with the new address.
  rig.settings.send(settings_for(second, "pw"));
  auto c2 = second.accept(20s);
  ASSERT_TRUE(c2);
  c2->send_text(hello(true));
  auto ident = c2->recv(20s);
  ASSERT_TRUE(ident);
  EXPECT_EQ(json::parse(*ident)["d"]["authentication"], obs_auth_string("pw", "s4lt", "ch4llenge"));
  // Shutdown during the run ends the task after one Disconnected.
  c2->send_text(R"({"op":2})");
  // Identified needs only its op, not a "d" member. The four requests stay unanswered, so the
  // shutdown below meets a run in its state query.
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::connected}));
  rig.shutdown.send(true);
  EXPECT_EQ(rig.next(), (ObsEvent{.kind = K::disconnected}));
  // Polled for up to 20 seconds, because the last event is queued before the coroutine completes
  // and lowers the counter.
  for (int i = 0; i < 200 && rig.running.load() > 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.running.load(), 0);
}

}  // namespace
}  // namespace vantorel
