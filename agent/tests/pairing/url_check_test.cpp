// Which relay addresses the agent takes: TLS anywhere, plain http or ws only
// to this machine, and the port the relay link gets from the address. The
// same rule guards POST /api/pair and the config route's relay_url.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "fakes/tls.hpp"
#include "infra/loopback.hpp"
#include "relay/url_check.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;

struct UrlCase {
  const char* url;
  bool usable;
  std::uint16_t port;  // relay_port_of
};

const std::vector<UrlCase> kUrlCases = {
    {"https://relay.example.com", true, 443},
    {"https://relay.example.com/", true, 443},
    {"https://relay.example.com:8443/base/", true, 8443},
    {"HTTPS://Relay.Example.COM", true, 443},
    {"wss://relay.example.com", true, 443},
    {"http://127.0.0.1:9430", true, 9430},
    {"http://127.0.0.1", true, 9430},
    {"http://127.9.8.7:8080/relay", true, 8080},
    {"http://localhost:3000/", true, 3000},
    {"HTTP://LOCALHOST", true, 9430},
    {"http://[::1]:8080", true, 8080},
    {"ws://localhost:9430", true, 9430},
    {"http://relay.example.com", false, 9430},
    {"HTTP://relay.example.com:80/base", false, 80},
    {"ws://relay.example.com", false, 9430},
    {"Ws://relay.example.com:443", false, 443},
    {"http://128.0.0.1", false, 9430},
    {"http://localhost.example.com", false, 9430},
    {"http://127.0.0.1.example.com", false, 9430},
    {"http://[::2]", false, 9430},
    {"http://user@relay.example.com", false, 9430},
    {"relay.example.com", false, 9430},
    {"localhost:9430", false, 9430},
    {"ftp://relay.example.com", false, 9430},
    {"https://", false, 443},
    {"https://relay.example.com:99999", false, 443},
    {"https://user:hunter2pw@relay.example.com", false, 443},
    {"https://hunter2pw@relay.example.com/", false, 443},
    {"wss://:hunter2pw@relay.example.com:8443", false, 8443},
    {"https://relay.example.com@elsewhere.example.com", false, 443},
    {"http://user:hunter2pw@127.0.0.1:9430", false, 9430},
    {"https://user:hunter2pw/x@relay.example.com", false, 443},
    {"https://user:hunter2pw@x@relay.example.com", false, 443},
    {"https://relay.example.com/base@path", true, 443},
};

TEST(RelayUrlCheck, TlsAnywherePlainOnlyToThisMachine) {
  for (const auto& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    auto checked = relay::check_relay_url(c.url);
    EXPECT_EQ(checked.has_value(), c.usable);
    if (!checked) {
      EXPECT_EQ(checked.error().kind, ErrorKind::BadInput);
      EXPECT_TRUE(checked.error().message.starts_with("relay_url ")) << checked.error().message;
      EXPECT_EQ(checked.error().message.find("hunter2pw"), std::string::npos) << checked.error().message;
    }
    EXPECT_EQ(relay::relay_port_of(c.url), c.port);
  }
  EXPECT_TRUE(relay::check_relay_url("")) << "the empty text names no relay";
}

TEST(RelayUrlCheck, LoopbackHosts) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.255.254", "::1", "[::1]", "0:0:0:0:0:0:0:1"})
    EXPECT_TRUE(net::is_loopback_host(host)) << host;
  for (const char* host : {"", "126.0.0.1", "128.0.0.1", "localhost.", "example.com", "::2", "127.0.0", "0.0.0.0"})
    EXPECT_FALSE(net::is_loopback_host(host)) << host;
}

// POST /api/pair refuses an address the token may not go to before anything
// is sent; an address it takes goes to the relay (here: one that answers, or
// nothing listening).
TEST(RelayUrlCheck, PairingRefusesPlainRemoteAddressesWithoutCallingThem) {
  ScopedCertFile trust(shared_test_certificate());
  FakeHttpServer plain;
  FakeHttpServer tls({.tls = true});
  for (FakeHttpServer* s : {&plain, &tls})
    s->route("POST", "/api/pair/init", [](const FakeRequest&) {
      return FakeResponse::json(200, R"({"session_id":"s","display_code":"D","expires_at":"E"})");
    });
  ServerSetup setup;
  setup.configure = [](Config& c) { c.pair_poll_ms = 600000; };
  TestServer server(std::move(setup));
  server.start();
  const std::string plain_port = std::to_string(plain.port());
  struct Case {
    std::string url;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {tls.url() + "/", 200},
      {"http://127.0.0.1:" + plain_port, 200},
      {"HTTP://LOCALHOST:" + plain_port + "/", 200},
      {"http://[::1]:" + plain_port, 500},  // taken, but nothing listens there
      {"http://relay.example.com", 400},
      {"HTTP://relay.example.com:" + plain_port, 400},
      {"ws://relay.example.com/", 400},
      {"relay.example.com", 400},
      {"ftp://127.0.0.1:" + plain_port, 400},
      {"http://user:hunter2pw@127.0.0.1:" + plain_port, 400},
      {"https://hunter2pw@" + tls.url().substr(8), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::size_t before = plain.request_count() + tls.request_count();
    auto r = fetch(server.port, "POST", "/api/pair", {bearer(), "content-type: application/json"},
                   json{{"relay_url", c.url}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 400) {
      EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("relay_url ")) << r.body;
      EXPECT_EQ(r.body.find("hunter2pw"), std::string::npos) << r.body;
      EXPECT_EQ(plain.request_count() + tls.request_count(), before);
    }
  }
}

// The config route takes or refuses the relay address by the same rule, and
// a refused body stores none of its members.
TEST(RelayUrlCheck, ConfigRouteRefusesPlainRemoteAddressesAndStoresNothing) {
  TestServer server;
  server.start();
  struct Case {
    const char* url;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"https://relay.example.com/", 200},
      {"http://127.0.0.1:9430", 200},
      {"http://localhost", 200},
      {"", 200},
      {"http://relay.example.com", 400},
      {"ws://relay.example.com", 400},
      {"HTTP://Relay.Example.com", 400},
      {"relay.example.com", 400},
      {"https://user:hunter2pw@relay.example.com", 400},
      {"https://hunter2pw@relay.example.com/", 400},
      {"http://user:hunter2pw@localhost", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto before = fetch(server.port, "GET", "/api/config", {bearer()});
    ASSERT_EQ(before.status, 200u);
    auto r = fetch(server.port, "PUT", "/api/config", {bearer(), "content-type: application/json"},
                   json{{"relay_url", c.url}, {"ai_model", std::string("model-") + c.url}}.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    auto after = json::parse(fetch(server.port, "GET", "/api/config", {bearer()}).body);
    if (c.status == 200) {
      EXPECT_EQ(after["relay_url"], c.url);
    } else {
      EXPECT_TRUE(json::parse(r.body)["error"].get<std::string>().starts_with("relay_url must ")) << r.body;
      EXPECT_EQ(r.body.find("hunter2pw"), std::string::npos) << r.body;
      EXPECT_EQ(after, json::parse(before.body));
    }
  }
}

}  // namespace
}  // namespace vantorel::test
