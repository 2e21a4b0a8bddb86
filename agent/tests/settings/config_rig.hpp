#pragma once
// The settings routes on a real server on 127.0.0.1 with a real database
// file: requests with the API token, the rows read back beside the server,
// and the watches the routes feed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coro_runner.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "server/server_fixture.hpp"
#include "settings/room.hpp"
#include "test_state.hpp"

namespace vantorel::test {

class SettingsRig {
public:
  explicit SettingsRig(std::function<void(Config&)> configure = {}) : server_(setup(std::move(configure))) {}

  // Lets a test adjust the state before the first request.
  AppState& state() { return *server_.state; }
  TestServer& server() { return server_; }

  void start() {
    if (!started_) server_.start();
    started_ = true;
  }

  Response send(const std::string& method, const std::string& path, const std::string& body = {},
                const std::vector<std::string>& extra = {"content-type: application/json"}) {
    start();
    std::vector<std::string> headers{bearer()};
    if (!body.empty() || method == "PUT") headers.insert(headers.end(), extra.begin(), extra.end());
    return fetch(server_.port, method, path, headers, body);
  }
  Response put(const std::string& path, const std::string& body) { return send("PUT", path, body); }
  nlohmann::json get_json(const std::string& path) {
    auto r = send("GET", path);
    EXPECT_EQ(r.status, 200u) << path << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
  }

  // A connection of the test's own to the state's database file.
  db::Db conn() { return open_state_db(*server_.state); }
  std::optional<std::string> config_row(const std::string& key) {
    auto c = conn();
    auto v = db::get_config_value(c, key);
    return v ? *v : std::nullopt;
  }
  std::int64_t count(const std::string& sql) {
    auto c = conn();
    auto v = c.query_value<std::int64_t>(sql);
    return v && *v ? **v : -1;
  }
  // Rows laid down behind the settings' back (as an older agent left them)
  // are put into effect as a start would.
  void plant_config(const std::string& key, const std::string& value) {
    {
      auto c = conn();
      ASSERT_TRUE(db::set_config_value(c, {{key, value}}));
    }
    reload();
  }
  void reload() { reload_settings(*server_.state); }
  std::optional<std::pair<Bytes, Bytes>> secret_row(const std::string& key) {
    auto c = conn();
    auto r = db::get_secret_row(c, key);
    return r ? *r : std::nullopt;
  }
  void plant_secret(const std::string& key, const Bytes& ciphertext, const Bytes& nonce) {
    {
      auto c = conn();
      ASSERT_TRUE(db::put_secret_row(c, key, ciphertext, nonce));
    }
    reload();
  }

private:
  static ServerSetup setup(std::function<void(Config&)> configure) {
    ServerSetup s;
    s.configure = std::move(configure);
    return s;
  }

  TestServer server_;
  bool started_ = false;
};

}  // namespace vantorel::test
