// The relay link task in this process, on a test AppState: restarts on
// written credentials, the outgoing queue, shutdown, and the proxy's
// failures against a local API played by a fake server.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "coro_runner.hpp"
#include "fakes/fake_relay.hpp"
#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "infra/http_client.hpp"
#include "infra/race_check.hpp"
#include "relay/link.hpp"
#include "social/oauth.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the relay client against a fake relay and checks what reaches the relay, the local API and
// the application state. A LinkTask builds the fake relay and a state holding its URL, code and
// token, then starts the client on background threads. The tests steer it by writing credentials,
// by changing what the fake relay accepts or by dropping the link. They watch for a link at
// relay.accept() and for the outbox to open or close. The proxy tests pass the port of a local
// HTTP server at construction. The last test uses the fake relay alone, as an HTTP server.
constexpr const char* kApiToken = "api-token-1";

// run_relay_client on an io_context of two threads, on a strand of its own.
class LinkTask {
public:
  // `local_port`: where the proxied requests go (0: the state's own port).
  explicit LinkTask(std::chrono::milliseconds pause, std::uint16_t local_port = 0,
                    std::chrono::milliseconds write_limit = 30s) {
    declare_run_threads(io_, 2);
    Config c;
    c.data_dir = dir_.path().string();
    c.relay_url = relay.url();
    c.relay_code = relay.code();
    c.relay_token = relay.token();
    state = make_test_state(io_.get_executor(), pool_, c, kApiToken);
    // Set before the task is spawned, so that even the first relayed request goes to this port.
    if (local_port) state->port = local_port;
    auto& watches = *state->settings_watches;
    asio::co_spawn(
        asio::make_strand(io_),
        relay::run_relay_client(state, watches.relay.subscribe(), state->shutdown_flag->subscribe(),
                                relay::RelayLinkTiming{.reconnect_pause = pause, .write_limit = write_limit}),
        [this](std::exception_ptr e) {
          // Stored before the promise is set: a thread that has seen the future ready can read
          // error_ without a lock.
          error_ = e;
          ended_.set_value();
        });
    // The threads start after the spawn, and work_ keeps run() from returning when the context has
    // nothing to do. Their number matches the 2 declared above.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The order matters. The task has to end while the threads still run, since they carry it there;
  // only then is the context stopped and joined. The state is reset by hand because it is declared
  // before io_ and pool_, so the automatic order would destroy both of them first.
  ~LinkTask() {
    stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    state.reset();
    pool_.join();
  }

  // Raises the shutdown flag; true when the task ended within the limit.
  bool stop() {
    // The destructor calls stop() again after a test has done so. The second call returns here and
    // does not throw the task's error once more.
    if (stopped_) return true;
    state->shutdown_flag->send(true);
    stopped_ = ended_future_.wait_for(20s) == std::future_status::ready;
    // An exception that ended the task surfaces in the test that called stop().
    if (stopped_ && error_) std::rethrow_exception(error_);
    return stopped_;
  }

  void write_credentials(std::optional<RelayOverride> value) { set_relay_override(*state, std::move(value)); }
  bool outbox_open() const {
    return state->relay_outbox.with([](const auto& o) { return o.has_value(); });
  }
  // The client changes the outbox on its own threads, so a test that has just accepted or lost a
  // link has to poll for the effect. False means 20 s passed without it.
  bool wait_outbox(bool open) const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (outbox_open() != open) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  FakeRelay relay;
  ScopedCertFile trust{shared_test_certificate()};
  std::shared_ptr<AppState> state;

private:
  TempDir dir_;
  asio::io_context io_;
  asio::thread_pool pool_{2};
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::exception_ptr error_;
  bool stopped_ = false;
};

TEST(RelayLinkTask, EveryWriteOfTheCredentialsReconnectsAtOnceAndClearingThemDropsTheLink) {
  LinkTask task(60s);  // only a restart, never the pause, can bring a new link in time
  auto first = task.relay.accept();
  ASSERT_TRUE(first);
  ASSERT_TRUE(task.wait_outbox(true));

  // Writing back the value already held must still close the link: the write itself is the signal,
  // not a difference in the value.
  task.write_credentials(task.state->settings_watches->relay.get());  // the same value
  EXPECT_TRUE(first->ws().wait_closed());
  auto second = task.relay.accept();
  ASSERT_TRUE(second);

  // The fake relay learns the new pair first; otherwise the client's immediate reconnect could be
  // refused and the 60 s pause would follow.
  task.relay.set_credentials("CODE-2", "token-2");
  task.write_credentials(RelayOverride{task.relay.url(), "CODE-2", "token-2", 443});
  EXPECT_TRUE(second->ws().wait_closed());
  auto third = task.relay.accept();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->ws().target(), "/ws/relay/CODE-2");
  EXPECT_EQ(third->ws().header("authorization"), "Bearer token-2");

  task.write_credentials(std::nullopt);
  EXPECT_TRUE(third->ws().wait_closed());
  EXPECT_TRUE(task.wait_outbox(false));
  // Without credentials there is nothing to connect with, so half a second passes with no new
  // link.
  EXPECT_FALSE(task.relay.accept(500ms));
  EXPECT_TRUE(task.stop());
}

TEST(RelayLinkTask, QueuedMessagesGoOutWhileTheLinkIsOpenAndFailAfter) {
  LinkTask task(60s);
  auto link = task.relay.accept();
  ASSERT_TRUE(link);
  ASSERT_TRUE(task.wait_outbox(true));
  // Sent only after the outbox is seen open, because accept() can return before the client has
  // opened it.
  ASSERT_TRUE(social::send_relay_code_verifier(*task.state, "st-1", "tiktok", std::string("ver")));
  auto reg = link->wait_json([](const json& j) { return j.value("type", "") == "oauth_register"; });
  ASSERT_TRUE(reg);
  // Compared as JSON values, so the order of the keys in the message does not matter.
  EXPECT_EQ(*reg,
            (json{{"code_verifier", "ver"}, {"platform", "tiktok"}, {"state", "st-1"}, {"type", "oauth_register"}}));

  // The 60 s pause now keeps the client from reconnecting, which leaves the outbox closed for the
  // check that follows.
  link->ws().drop();
  ASSERT_TRUE(task.wait_outbox(false));
  auto later = social::send_relay_code_verifier(*task.state, "st-2", "tiktok", std::nullopt);
  // With the link down the message is refused at once with an error and is not kept for the next
  // link.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "relay WebSocket not connected");
}

TEST(RelayLinkTask, ShutdownEndsTheTaskDuringThePauseAndWhileWaitingForCredentials) {
  {
    LinkTask task(60s);
    // The state still holds the old token, so the client's attempt is refused and it enters its
    // pause.
    task.relay.set_credentials(task.relay.code(), "not-the-token");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (task.relay.refused_count() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    // One refusal and no more shows that the client is pausing, not retrying. stop() waits 20 s at
    // most, so a 60 s pause that ignored the flag would fail the next check.
    ASSERT_EQ(task.relay.refused_count(), 1u);
    EXPECT_TRUE(task.stop());
  }
  {
    LinkTask task(60s);
    ASSERT_TRUE(task.relay.accept());
    // This time the client has no pause to sit out: it is idle until credentials are written, and
    // the shutdown flag has to wake it there too.
    task.write_credentials(std::nullopt);
    ASSERT_TRUE(task.wait_outbox(false));
    EXPECT_TRUE(task.stop());
  }
}

TEST(RelayLinkTask, AFileThatBreaksOffIsReportedAsFailedAndTheRelaysHeadersAreFiltered) {
  FakeHttpServer api;
  api.route("GET", "/api/clips/7/file", [](const FakeRequest&) {
    FakeResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "video/mp4"}};
    r.body = "0123456789";
    // The answer announces more than it delivers: the content-length checked below is 1034, while
    // the body holds 10 bytes.
    r.cut_off = true;
    return r;
  });
  LinkTask task(60s, api.port());
  auto link = task.relay.accept();
  ASSERT_TRUE(link);
  const std::string id = "00112233-4455-6677-8899-aabbccddeeff";
  // A mix of headers to pass on, replace or drop: range and X-Fine are ordinary, Host and
  // Authorization belong to the proxy, x-split carries a line break, one name has a space and
  // x-number is not a string.
  link->request(id, "/api/clips/7/file?x=1", "GET", std::nullopt,
                json{{"range", "bytes=0-"},
                     {"Host", "elsewhere"},
                     {"Authorization", "Bearer other"},
                     {"x-split", "a\r\nInjected: 1"},
                     {"bad name", "v"},
                     {"x-number", 5},
                     {"X-Fine", "yes"}});
  auto file = link->recv_file(id, uuid_bytes(id));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->header["status"], 200);
  EXPECT_EQ(file->header["headers"]["content-length"], "1034");
  EXPECT_EQ(file->bytes, "0123456789");
  // The header with status 200 has already gone out when the break is noticed, so the failure can
  // only follow as a separate error message with status 502.
  EXPECT_FALSE(file->ended) << "a cut file must not end as a whole one";
  ASSERT_TRUE(file->error);
  EXPECT_EQ(*file->error,
            (json{{"error", "relay proxy error: the answer broke off before its end"}, {"id", id}, {"status", 502}}));
  auto seen = api.requests_to("/api/clips/7/file");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/clips/7/file?x=1");
  // The relay's own credential, not the user's token: the local API knows the call for a relayed one.
  ASSERT_FALSE(task.state->relay_proxy_token.empty());
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + task.state->relay_proxy_token);
  EXPECT_EQ(seen[0].header("range"), "bytes=0-");
  EXPECT_EQ(seen[0].header("x-fine"), "yes");
  // The proxy writes the Host of the local API in place of the relay's "elsewhere".
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(api.port()));
  // A value with a line break is dropped whole. Passed on as it stands, its second half would be
  // read as a header named Injected.
  EXPECT_FALSE(seen[0].header("x-split"));
  EXPECT_FALSE(seen[0].header("injected"));
  EXPECT_FALSE(seen[0].header("x-number"));

  // The link goes on: the next request is answered on a new local connection.
  api.route("POST", "/api/echo", [](const FakeRequest& r) { return FakeResponse::json(201, r.body); });
  link->request("p", "/api/echo", "POST", R"({"a":1})");
  auto echoed = link->wait_answer("p");
  ASSERT_TRUE(echoed);
  // The answer carries the body as text, not as nested JSON, along with the local API's own status
  // 201.
  EXPECT_EQ(*echoed, (json{{"body", R"({"a":1})"}, {"id", "p"}, {"status", 201}}));
  EXPECT_EQ(api.requests_to("/api/echo").at(0).header("content-type"), "application/json");
  // A POST without a body still goes out as application/json, with an empty body.
  link->request("q", "/api/echo", "POST");
  ASSERT_TRUE(link->wait_answer("q"));
  EXPECT_EQ(api.requests_to("/api/echo").at(1).body, "");
  EXPECT_EQ(api.requests_to("/api/echo").at(1).header("content-type"), "application/json");
}

TEST(RelayLinkTask, ARelayThatStopsReadingIsDroppedAtTheWriteLimitAndTheLinkComesBack) {
  FakeHttpServer api;
  // 64 MiB, meant to be far more than the socket buffers take in, so that the client's write
  // stalls once the relay stops reading.
  const std::string big(std::size_t{64} << 20, 'z');
  api.route("GET", "/api/backup/download/vantorel-1.db.gz", [&big](const FakeRequest&) {
    FakeResponse r;
    r.status = 200;
    r.body = big;
    return r;
  });
  // The stalled write may last 1 s and the pause 100 ms, so the new link is due well within the 20
  // s given to accept().
  LinkTask task(100ms, api.port(), 1s);
  auto link = task.relay.accept();
  ASSERT_TRUE(link);
  link->request("f", "/api/backup/download/vantorel-1.db.gz");
  // The answer's start is awaited before the freeze, so the link stalls in the middle of the file
  // and not before it.
  ASSERT_TRUE(link->wait_answer("f"));
  link->ws().freeze();
  // No order comes: only the stalled write ends the link, and it is opened again.
  auto again = task.relay.accept(20s);
  ASSERT_TRUE(again);
  // The old connection has to read again before it can notice that the client closed it.
  link->ws().thaw();
  EXPECT_TRUE(link->ws().wait_closed());
  again->request("a", "/api/health");
  auto a = again->wait_answer("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["status"], 404);  // the fake API has no such route; the link answers all the same
}

// A relay that takes the TCP connection and never answers the TLS handshake:
// new credentials and shutdown need not wait for the attempt's time limit.
TEST(RelayLinkTask, AnAttemptStillConnectingGivesWayToNewCredentialsAndShutdown) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one; getsockname() reads it back for the URL.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 8), 0);  // never accepted: the handshake hangs
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string hung = "https://localhost:" + std::to_string(ntohs(addr.sin_port));

  LinkTask task(60s);
  // A working link first, so that the writes below are known to reach a running client.
  ASSERT_TRUE(task.relay.accept());
  task.write_credentials(RelayOverride{hung, "HUNG", "token-h", 443});
  std::this_thread::sleep_for(500ms);  // the attempt is in its handshake by now
  task.write_credentials(RelayOverride{task.relay.url(), task.relay.code(), task.relay.token(), 443});
  // Well inside the attempt's 15 s connect limit.
  ASSERT_TRUE(task.relay.accept(8s));

  // The same hanging attempt again, this time interrupted by the shutdown flag.
  task.write_credentials(RelayOverride{hung, "HUNG", "token-h", 443});
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(task.stop());
  ::close(silent);
}

TEST(RelayLinkTask, WithTheLocalApiDownRequestsAreAnswered502) {
  // Nothing listens on this port, so each connection the proxy tries is refused.
  const auto port = free_port();
  LinkTask task(60s, port);
  auto link = task.relay.accept();
  ASSERT_TRUE(link);
  link->request("a", "/api/health");
  auto a = link->wait_answer("a");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["status"], 502);
  EXPECT_EQ((*a)["body"], "relay proxy error: connect 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  link->request("b", "/api/clips/1/file");
  auto b = link->wait_answer("b");
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)["status"], 502);
  // A file request that fails before any file header was sent gets a plain answer like any other
  // request, with no headers member.
  EXPECT_FALSE(b->contains("headers"));
}

}  // namespace
}  // namespace vantorel::test

namespace vantorel::test {
namespace {

TEST(FakeRelayHttp, ServesItsRoutesBesideTheLinkOnTheSamePort) {
  FakeRelay relay;
  ScopedCertFile trust(shared_test_certificate());
  relay.route("POST", "/api/pair/init", [](const FakeRequest& r) {
    return FakeResponse::json(200, R"({"session_id":"s1","seen":)" + std::to_string(r.body.size()) + "}");
  });
  asio::thread_pool pool(1);
  run_coro(
      [&](asio::any_io_executor) -> awaitable<void> {
        http::Client client(pool);
        auto first = co_await client.post_json(relay.url() + "/api/pair/init", "{}");
        // ASSERT_TRUE can't be used here, since it contains a plain return, which a coroutine does
        // not allow. The if below guards the value instead.
        EXPECT_TRUE(first) << first.error().message;
        if (first) {
          EXPECT_EQ(first->body, R"({"session_id":"s1","seen":2})");
        }
        auto second = co_await client.get(relay.url() + "/api/pair/poll/s1?_=0");
        // A 404 is an answer, not a failure of the client: the result holds a value and the status
        // tells the rest.
        EXPECT_TRUE(second) << second.error().message;
        if (second) {
          EXPECT_EQ(second->status, 404);
        }
      },
      2, &pool);
  auto seen = relay.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/api/pair/init");
  EXPECT_EQ(seen[1].query_param("_"), "0");
  // Plain HTTP requests on the shared port are recorded as requests and do not count as links.
  EXPECT_EQ(relay.link_count(), 0u);
}

}  // namespace
}  // namespace vantorel::test
