// The router on a real listener: the route table, token check, CORS, method
// dispatch, typed path parameters and the body cap.
#include <set>

#include "server/relay_refusals.hpp"
#include "server/router.hpp"
#include "server_fixture.hpp"

namespace vantorel::test {
namespace {

using server::Guard;
using server::route_table;

TEST(RouteTable, EveryMethodAndPathOnceAndOnlyTwoRowsOutsideTheTokenCheck) {
  auto t = route_table();
  ASSERT_FALSE(t.empty());
  std::set<std::pair<std::string_view, std::string_view>> pairs;
  for (const auto& r : t) {
    EXPECT_TRUE(pairs.insert({r.method, r.path}).second) << "twice: " << r.method << " " << r.path;
    EXPECT_TRUE(r.method == "GET" || r.method == "POST" || r.method == "PUT" || r.method == "DELETE") << r.method;
    EXPECT_TRUE(r.path.starts_with("/")) << r.path;
  }
  std::vector<std::pair<std::string_view, Guard>> unguarded;
  for (const auto& r : t)
    if (r.guard != Guard::token) unguarded.emplace_back(r.path, r.guard);
  const std::vector<std::pair<std::string_view, Guard>> want = {
      {"/api/social-accounts/callback/{platform}", Guard::cors_only}, {"/", Guard::none}};
  EXPECT_EQ(unguarded, want);
}

TEST(RouteTable, JoinsEveryGroupIntoTheDocumentedRouteCount) {
  EXPECT_EQ(route_table().size(), 144u);
  EXPECT_EQ(server::default_route_handlers().size(), route_table().size());
}

TEST(RouteTable, CoreRowsHaveHandlersAndUnknownRowsAreRefused) {
  auto reg = server::default_route_handlers();
  auto t = route_table();
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].owner != server::RouteOwner::core) continue;
    EXPECT_TRUE(static_cast<bool>(reg.at(i))) << t[i].method << " " << t[i].path;
  }
  server::RouteRegistry r;
  EXPECT_FALSE(r.set("GET", "/api/nope",
                     [](server::RequestContext&) -> awaitable<server::Reply> { co_return server::Reply(); }));
  EXPECT_FALSE(r.set("PATCH", "/api/clips",
                     [](server::RequestContext&) -> awaitable<server::Reply> { co_return server::Reply(); }));
}

TEST(CorsOrigins, FollowTheListenPort) {
  auto o = server::cors_origins_for("127.0.0.1:9431");
  ASSERT_EQ(o.size(), 6u);
  EXPECT_EQ(o[0], "http://localhost:5173");
  EXPECT_EQ(o[1], "http://127.0.0.1:5173");
  EXPECT_EQ(o[4], "http://localhost:9431");
  EXPECT_EQ(o[5], "http://127.0.0.1:9431");
  for (const char* addr : {"127.0.0.1:abc", "127.0.0.1", "127.0.0.1:", "h:70000", "h:+-1"})
    EXPECT_EQ(server::cors_origins_for(addr)[5], "http://127.0.0.1:9420") << addr;
  EXPECT_EQ(server::listen_port_of("[::1]:+8080"), 8080);
}

class RouterTest : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }
  Response get(std::string_view target, std::vector<std::string> headers = {}) {
    return fetch(srv.port, "GET", target, headers);
  }
  TestServer srv;
};

TEST_F(RouterTest, TokenIsAcceptedOnlyInItsTwoForms) {
  struct Case {
    std::vector<std::string> headers;
    std::string query;
    unsigned status;
  };
  const std::string t = kToken;
  const std::vector<Case> cases = {
      {{"authorization: Bearer " + t}, "", 200},
      {{"authorization: bearer " + t}, "", 401},
      {{"authorization: Bearer  " + t}, "", 401},
      // Blanks after the token are part of the value, not of the line's end.
      {{"authorization: Bearer " + t + " "}, "", 401},
      {{"authorization: Bearer " + t + "\t"}, "", 401},
      {{"authorization: Bearer " + t + " "}, "?token=" + t, 200},
      // Blanks before the value are not.
      {{"authorization:   Bearer " + t}, "", 200},
      {{"authorization: Bearer wrong"}, "?token=" + t, 200},
      {{"authorization: Bearer " + t}, "?token=wrong", 200},
      {{}, "?a=1&token=" + t, 200},
      {{}, "?token=wrong&token=" + t, 401},
      {{}, "?Token=" + t, 401},
      {{}, "?token", 401},
      {{}, "?token=" + t + "x", 401},
      {{}, "?tokens=" + t, 401},
      {{}, "", 401},
  };
  for (const auto& c : cases) {
    auto r = get("/api/health" + c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0]) << " " << c.query;
    if (r.status == 401) {
      EXPECT_EQ(r.body, R"({"error":"unauthorized"})");
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
  }
}

TEST_F(RouterTest, OnlyTheCallbackIsReachableWithoutAToken) {
  Client c(srv.port);
  for (const auto& r : route_table()) {
    if (r.path == "/") continue;  // the dashboard entry: its own answers, in static_test
    std::string target(r.path);
    for (auto open = target.find('{'); open != std::string::npos; open = target.find('{'))
      target.replace(open, target.find('}', open) - open + 1, "1");
    c.send(request_text(r.method, target));
    auto got = c.read_response();
    if (r.guard == Guard::token) {
      EXPECT_EQ(got.status, 401u) << r.method << " " << target;
    } else {
      EXPECT_NE(got.status, 401u) << r.method << " " << target;
      EXPECT_NE(got.status, 0u) << r.method << " " << target;
    }
  }
}

// The relay link's calls carry a credential of their own: the router knows
// them for relayed ones, whatever else they carry, and refuses them the
// routes the relay may not reach, before the method or the handler counts.
TEST_F(RouterTest, RelayedCallsAreKnownByTheirCredentialAndRefusedTheirRoutes) {
  srv.state->relay_proxy_token = "relay-cred-1";
  const std::string user = kToken;
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"/api/pair/status", {"authorization: Bearer relay-cred-1"}, 403},
      // The user's token in the query does not make a relayed call the user's.
      {"/api/pair/status?token=" + user, {"authorization: Bearer relay-cred-1"}, 403},
      {"/api/pair/status", {"authorization: Bearer " + user}, 200},
      {"/api/pair/status?token=" + user, {}, 200},
      // The relay's credential counts only in the header.
      {"/api/health?token=relay-cred-1", {}, 401},
      {"/api/health", {"authorization: Bearer relay-cred-1"}, 200},
      {"/api/health", {"authorization: Bearer relay-cred-1x"}, 401},
  };
  for (const auto& c : cases) {
    auto r = get(c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.target << " " << (c.headers.empty() ? "" : c.headers[0]);
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"path not allowed via relay"})");
    }
  }

  std::set<std::string_view> refused_paths;
  for (const auto& row : route_table()) {
    if (!server::relay_refused_route(row.path)) continue;
    refused_paths.insert(row.path);
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      auto got = fetch(srv.port, method, row.path, {"authorization: Bearer relay-cred-1"});
      EXPECT_EQ(got.status, 403u) << method << " " << row.path;
    }
  }
  EXPECT_EQ(refused_paths.size(), std::size(server::kRelayRefusedRoutes)) << "a listed route is not in the route table";

  // No credential of the relay (none could be made): "Bearer " alone is no credential.
  srv.state->relay_proxy_token.clear();
  EXPECT_EQ(get("/api/health", {"authorization: Bearer "}).status, 401u);
}

TEST_F(RouterTest, PercentEncodedTokenIsComparedAsSent) {
  srv.state->auth_token = "a/b";
  EXPECT_EQ(get("/api/health?token=a%2Fb").status, 401u);
  EXPECT_EQ(get("/api/health?token=a/b").status, 200u);
}

TEST_F(RouterTest, CorsPreflightAndDecoration) {
  auto pre = fetch(srv.port, "OPTIONS", "/api/clips/7",
                   {"origin: http://localhost:5173", "access-control-request-method: DELETE"});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(pre.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(pre.header("access-control-allow-methods"), "GET,POST,PUT,DELETE,OPTIONS");
  EXPECT_EQ(pre.header("access-control-allow-headers"), "content-type,accept,authorization,range");
  EXPECT_EQ(pre.header("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_EQ(pre.count("access-control-allow-credentials"), 0u);
  EXPECT_EQ(pre.count("access-control-max-age"), 0u);
  EXPECT_TRUE(pre.body.empty());

  auto foreign = fetch(srv.port, "OPTIONS", "/api/health", {"origin: http://localhost:3000"});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_EQ(foreign.count("access-control-allow-origin"), 0u);

  // A refused request from an allowed origin is readable by the page.
  auto denied = get("/api/health", {"origin: http://127.0.0.1:" + std::to_string(srv.port)});
  EXPECT_EQ(denied.status, 401u);
  EXPECT_EQ(denied.header("access-control-allow-origin"), "http://127.0.0.1:" + std::to_string(srv.port));

  // Another origin is still served, just without the permission header.
  auto other = get("/api/health", {bearer(), "origin: http://evil.example"});
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(other.count("access-control-allow-origin"), 0u);
  EXPECT_TRUE(other.header("vary").has_value());

  // The OAuth callback has CORS but no token check; GET / and the fallback have neither.
  auto cb = fetch(srv.port, "OPTIONS", "/api/social-accounts/callback/youtube", {"origin: http://localhost:5173"});
  EXPECT_EQ(cb.status, 200u);
  auto root = fetch(srv.port, "OPTIONS", "/", {"origin: http://localhost:5173"});
  EXPECT_EQ(root.status, 405u);
  EXPECT_EQ(root.count("access-control-allow-origin"), 0u);
  auto fallback = fetch(srv.port, "OPTIONS", "/api/nothing-here");
  EXPECT_EQ(fallback.status, 405u);
  EXPECT_EQ(fallback.header("allow"), "GET,HEAD");
}

TEST_F(RouterTest, MethodDispatchAfterTokenCheck) {
  EXPECT_EQ(fetch(srv.port, "PATCH", "/api/clips").status, 401u);
  auto r = fetch(srv.port, "PATCH", "/api/clips", {bearer()});
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(r.header("allow"), "GET,HEAD");
  auto del = fetch(srv.port, "DELETE", "/api/social-reels/counts", {bearer()});
  EXPECT_EQ(del.status, 405u);
  EXPECT_EQ(del.header("allow"), "GET,HEAD");
  // PUT on the literal path is refused, never taken as an event named "history".
  auto put = fetch(srv.port, "PUT", "/api/events/history", {bearer(), "content-type: application/json"},
                   R"({"shouted_out":true})");
  EXPECT_EQ(put.status, 405u);
  auto multi = fetch(srv.port, "POST", "/api/backup/download/x", {bearer()});
  EXPECT_EQ(multi.header("allow"), "GET,HEAD");
  auto both = fetch(srv.port, "PATCH", "/api/backup", {bearer()});
  EXPECT_EQ(both.header("allow"), "GET,HEAD,POST");
}

TEST_F(RouterTest, LiteralSegmentsWinAndUnbuiltRoutesAnswer501) {
  // The counts route answers its own object, not the {id} route's missing reel.
  auto counts = get("/api/social-reels/counts", {bearer()});
  auto one = get("/api/social-reels/12", {bearer()});
  EXPECT_EQ(counts.status, 200u);
  EXPECT_EQ(counts.body, "{}");
  EXPECT_EQ(one.status, 500u);
  EXPECT_EQ(one.body, R"({"error":"database error: Query returned no rows"})");
  // A row without a handler (here every row: an empty registry) answers 501.
  ServerSetup bare;
  bare.handlers = server::RouteRegistry{};
  TestServer unbuilt_srv(std::move(bare));
  unbuilt_srv.start();
  auto unbuilt = fetch(unbuilt_srv.port, "GET", "/api/backup", {bearer()});
  EXPECT_EQ(unbuilt.status, 501u);
  EXPECT_EQ(unbuilt.body, R"({"error":"not implemented"})");
  // The history route answers its own JSON array, not the {id} route's refusal.
  auto history = get("/api/events/history", {bearer()});
  EXPECT_EQ(history.status, 200u);
  EXPECT_EQ(history.body, "[]");
  // Unbuilt rows still carry CORS and the token check.
  EXPECT_EQ(get("/api/clips").status, 401u);
  EXPECT_EQ(fetch(srv.port, "OPTIONS", "/api/clips").status, 200u);
  // The OAuth callback needs no token: without a query it answers its error page.
  auto callback = get("/api/social-accounts/callback/youtube");
  EXPECT_EQ(callback.status, 400u);
  EXPECT_EQ(callback.header("content-type"), "text/html; charset=utf-8");
}

TEST_F(RouterTest, TypedPathParameters) {
  auto bad = get("/api/clips/abc/file", {bearer()});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u) << bad.body;
  EXPECT_NE(bad.body.find("id"), std::string::npos);
  EXPECT_NE(bad.body.find("abc"), std::string::npos);
  EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8");
  // Percent-decoded before the check: %31%32 is 12, a clip id the handler looks up.
  auto decoded = get("/api/clips/%31%32/file", {bearer()});
  EXPECT_EQ(decoded.status, 404u);
  EXPECT_EQ(decoded.body, R"({"error":"not found: Clip not found"})");
  EXPECT_EQ(get("/api/clips/99999999999999999999/file", {bearer()}).status, 400u);
  // Without the token the refusal is 401.
  EXPECT_EQ(get("/api/clips/abc/file").status, 401u);
}

TEST_F(RouterTest, CaseAndTrailingSlashGoToTheFallback) {
  // API-only mode: the static service answers 404 with an empty body, token or not.
  for (const char* p : {"/api/clips/", "/API/health", "/api/unknown", "/api/health/"}) {
    auto r = get(p, {bearer()});
    EXPECT_EQ(r.status, 404u) << p;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.count("vary"), 0u);
  }
  EXPECT_EQ(fetch(srv.port, "POST", "/api/unknown", {bearer()}).status, 405u);
}

TEST_F(RouterTest, HeadAnswersLikeGetWithoutBody) {
  auto g = get("/api/health", {bearer()});
  auto h = fetch(srv.port, "HEAD", "/api/health", {bearer()});
  EXPECT_EQ(h.status, 200u);
  EXPECT_TRUE(h.body.empty());
  EXPECT_EQ(h.header("content-length"), std::to_string(g.body.size()));
}

TEST_F(RouterTest, BodyCapOfTwoMebibytes) {
  const std::size_t cap = 2 * 1024 * 1024;
  auto make = [](std::size_t n) {
    std::string b = "[";
    b.append(n - 2, ' ');
    b += "]";
    return b;
  };
  auto over =
      fetch(srv.port, "POST", "/api/overlay/feature", {bearer(), "content-type: application/json"}, make(cap + 1));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body.rfind("Failed to buffer the request body", 0), 0u) << over.body;
  auto at = fetch(srv.port, "POST", "/api/overlay/feature", {bearer(), "content-type: application/json"}, make(cap));
  EXPECT_EQ(at.status, 200u);
  EXPECT_EQ(at.body, R"({"status":"featured"})");
  // Without the token the answer is 401, not 413; a wrong method is 405.
  auto anon = fetch(srv.port, "POST", "/api/overlay/feature", {"content-type: application/json"}, make(cap + 1));
  EXPECT_EQ(anon.status, 401u);
  auto patch =
      fetch(srv.port, "PATCH", "/api/overlay/feature", {bearer(), "content-type: application/json"}, make(cap + 1));
  EXPECT_EQ(patch.status, 405u);
  // A route that reads no body is not bound by the cap: its body is left unread.
  auto health = fetch(srv.port, "GET", "/api/health", {bearer()}, make(cap + 1));
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.header("connection"), "close");
  auto trigger = fetch(srv.port, "POST", "/api/suggestions/generate", {bearer()}, make(cap + 1));
  EXPECT_EQ(trigger.status, 200u);
  EXPECT_EQ(trigger.body, R"({"status":"ok"})");

  // A chunked body over the cap is refused the same way.
  Client c(srv.port);
  std::string big(cap + 10, ' ');
  c.send("POST /api/overlay/feature HTTP/1.1\r\nhost: x\r\n" + bearer() +
         "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n");
  char head[32];
  std::snprintf(head, sizeof head, "%zx\r\n", big.size());
  c.send(std::string(head) + big + "\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_response().status, 413u);
}

TEST_F(RouterTest, JsonBodyRefusals) {
  struct Case {
    std::vector<std::string> headers;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {{bearer()}, R"({"shouted_out":true})", 415, "Expected request with `Content-Type: application/json`"},
      {{bearer(), "content-type: text/plain"}, R"({"shouted_out":true})", 415, "Expected request"},
      {{bearer(), "content-type: application/json"},
       R"({"shouted_out":tru)",
       400,
       "Failed to parse the request body as JSON: "},
      {{bearer(), "content-type: application/json"},
       R"({"shouted_out":1})",
       422,
       "Failed to deserialize the JSON body into the target type: "},
      {{bearer(), "content-type: application/json"},
       R"({})",
       422,
       "Failed to deserialize the JSON body into the target type: missing field `shouted_out`"},
      {{bearer(), "content-type: application/json"},
       R"({"shouted_out":true,"shouted_out":false})",
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `shouted_out`"},
  };
  for (const auto& c : cases) {
    auto r = fetch(srv.port, "PUT", "/api/events/1", c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body.rfind(c.prefix, 0), 0u) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(RouterTest, KeepAliveServesManyRequestsOnOneConnection) {
  Client c(srv.port);
  for (int i = 0; i < 50; ++i) {
    c.send(request_text("GET", "/api/health", {bearer()}));
    auto r = c.read_response();
    ASSERT_EQ(r.status, 200u) << i;
  }
  // Pipelined requests come back in order.
  c.send(request_text("GET", "/api/obs/status", {bearer()}) + request_text("GET", "/api/clip/status", {bearer()}));
  EXPECT_NE(c.read_response().body.find("is_recording"), std::string::npos);
  EXPECT_NE(c.read_response().body.find("chat_rate"), std::string::npos);
}

TEST_F(RouterTest, MalformedRequestEndsOnlyItsConnection) {
  Client bad(srv.port);
  bad.send("NOT HTTP AT ALL\r\n\r\n");
  auto r = bad.read_response();
  EXPECT_EQ(r.status, 400u);
  EXPECT_TRUE(bad.wait_closed(std::chrono::milliseconds(20000)));
  EXPECT_EQ(get("/api/health", {bearer()}).status, 200u);
}

}  // namespace
}  // namespace vantorel::test
