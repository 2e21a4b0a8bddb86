#pragma once
// The cloud storage and recovery routes on a real HTTP server, paired (or
// not) with a fake relay on 127.0.0.1 that records every request.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {

inline constexpr const char* kStorageRelayCode = "RELAY-CODE-7";
inline constexpr const char* kStorageRelayToken = "agent-token-SECRET";

// Which of the three pairing values the agent has.
struct StoragePairing {
  bool url = true;
  bool code = true;
  bool token = true;
  std::string url_suffix;  // appended to the fake relay's address ("/base", "/")
};

struct StorageRig {
  FakeHttpServer relay;
  std::unique_ptr<TestServer> srv;

  explicit StorageRig(StoragePairing pairing = {}, std::function<void(TestServer&)> before_start = {}) {
    ServerSetup setup;
    const std::string url = relay.url() + pairing.url_suffix;
    setup.configure = [pairing, url](Config& c) {
      if (pairing.url) c.relay_url = url;
      if (pairing.code) c.relay_code = kStorageRelayCode;
      if (pairing.token) c.relay_token = kStorageRelayToken;
    };
    srv = std::make_unique<TestServer>(std::move(setup));
    if (before_start) before_start(*srv);
    srv->start();
  }

  Response call(const std::string& method, const std::string& target, const std::string& body = {}, bool json = true) {
    std::vector<std::string> headers = {bearer()};
    if (!body.empty() && json) headers.push_back("content-type: application/json");
    return fetch(srv->port, method, target, headers, body);
  }

  std::filesystem::path data_dir() const { return current_config(*srv->state)->data_dir; }
  db::Db conn() const { return std::move(db::open_db(srv->state->db_path).value()); }
};

// The "error" text of an error answer; empty when the body is not one.
inline std::string storage_error_text(const Response& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error") || !j["error"].is_string()) return {};
  return j["error"];
}

// Both relay headers, as the relay reads them.
inline void expect_relay_headers(const FakeRequest& r) {
  EXPECT_EQ(r.header("x-relay-code").value_or(""), kStorageRelayCode);
  EXPECT_EQ(r.header("x-agent-token").value_or(""), kStorageRelayToken);
}

}  // namespace vantorel::test
