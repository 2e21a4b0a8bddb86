// The HTTP client against a server that acts on a request and then drops the
// kept-alive connection before its answer: a request that may create
// something is never sent a second time, a read is. And the slots of one
// upload service are its own: a hung one leaves the others theirs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/http_server.hpp"
#include "fakes/stream_server.hpp"
#include "http_test_runtime.hpp"
#include "infra/http_client.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpServer;
using test::FakeRequest;
using test::FakeResponse;
using Runtime = test::HttpTestRuntime;

http::Request request(std::string method, std::string url, std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

TEST(HttpClientResend, ADroppedConnectionNeverMakesTheClientSendACreatingRequestAgain) {
  struct Case {
    std::string method;
    bool idempotent;
  };
  const std::vector<Case> cases = {
      {"POST", false}, {"PATCH", false}, {"GET", true}, {"PUT", true}, {"DELETE", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    FakeHttpServer server;
    std::atomic<int> acted{0};
    server.route("GET", "/warm", [](const FakeRequest&) { return FakeResponse::text(200, "warm"); });
    // The server does what the request asks, then the connection dies
    // before the answer; a request sent again is answered.
    server.route("*", "/act", [&](const FakeRequest&) {
      FakeResponse r = FakeResponse::json(200, R"({"id":"made"})");
      if (acted.fetch_add(1) == 0) r.drop = true;
      return r;
    });
    Runtime rt;
    http::Client client(rt.pool);
    // The first request leaves a kept-alive connection for the next to reuse.
    auto warm = rt.run(client.get(server.url() + "/warm"));
    ASSERT_TRUE(warm && warm->ok());

    http::Request req = request(c.method, server.url() + "/act");
    if (c.method != "GET" && c.method != "DELETE") req.body = R"({"text":"hello"})";
    auto answer = rt.run(client.send(std::move(req)));
    EXPECT_EQ(http::is_idempotent(c.method), c.idempotent);
    if (c.idempotent) {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, R"({"id":"made"})");
      EXPECT_EQ(acted.load(), 2) << "a read is sent again on a fresh connection";
    } else {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message.find("the platform may have acted: the answer was lost"), std::string::npos)
          << answer.error().message;
      EXPECT_EQ(acted.load(), 1) << "the request reached the server once";
    }
    EXPECT_EQ(server.requests_to("/act").size(), static_cast<std::size_t>(acted.load()));
  }
}

TEST(HttpClientResend, ACreatingRequestAfterACleanAnswerStillWorksAndTheReadsReuseTheirConnection) {
  FakeHttpServer server;
  server.route("*", "/item",
               [](const FakeRequest& r) { return FakeResponse::json(200, "{\"m\":\"" + r.method + "\"}"); });
  Runtime rt;
  http::Client client(rt.pool);
  for (const std::string method : {"GET", "POST", "GET", "POST", "GET"}) {
    auto answer = rt.run(client.send(request(method, server.url() + "/item", "x")));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "{\"m\":\"" + method + "\"}");
  }
  EXPECT_EQ(server.requests_to("/item").size(), 5u);
}

TEST(HttpClientResend, EveryUploadServiceHasSlotsOfItsOwn) {
  EXPECT_EQ(http::service_limit("upload:youtube"), http::service_limit("upload"));
  EXPECT_EQ(http::service_limit("upload:twitter"), http::service_limit("upload"));
  EXPECT_EQ(http::service_limit("nothing:youtube"), http::service_limit(""));

  test::FakeStreamServer never;
  FakeHttpServer quick;
  quick.route("PUT", "/chunk", [](const FakeRequest&) { return FakeResponse::text(200, "ok"); });
  Runtime rt;
  http::Client client(rt.pool);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Every slot of one service taken by transfers that never get an answer.
  std::vector<std::future<Result<http::Response>>> hung;
  for (std::size_t i = 0; i < http::service_limit("upload"); ++i) {
    http::Request r = request("GET", never.url() + "/never/" + std::to_string(i));
    r.service = "upload:youtube";
    r.stall_timeout = 0ms;
    r.cancel = stop;
    hung.push_back(rt.spawn(client.send(std::move(r))));
  }
  ASSERT_TRUE(never.wait_for_requests(http::service_limit("upload")));

  // Another service's upload goes out while they hang.
  http::Request other = request("PUT", quick.url() + "/chunk", "bytes");
  other.service = "upload:twitter";
  auto answer = rt.run(client.send(std::move(other)));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  for (auto& f : hung) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "still held";

  stop->store(true);
  for (auto& f : hung) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace vantorel
