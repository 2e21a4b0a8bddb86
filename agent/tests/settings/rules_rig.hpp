#pragma once
// The rule routes over real HTTP on 127.0.0.1: the agent's server on a
// seeded database file, requests with the token, and the file read and
// written beside the server with a connection of the test's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "server/server_fixture.hpp"
#include "test_state.hpp"

namespace vantorel::test::rules_rig {

struct RulesRig {
  TestServer srv;

  RulesRig() { srv.start(); }

  // A request with the token; a body is sent as application/json unless
  // `content_type` says otherwise ("" sends none).
  Response call(const std::string& method, const std::string& target, const std::string& body = {},
                const std::string& content_type = "application/json") {
    std::vector<std::string> headers{bearer()};
    if (!body.empty() && !content_type.empty()) headers.push_back("content-type: " + content_type);
    return fetch(srv.port, method, target, headers, body);
  }
  nlohmann::ordered_json get(const std::string& target) {
    auto r = call("GET", target);
    EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
  }

  void exec(const std::string& sql) {
    auto c = open_state_db(*srv.state);
    auto st = c.exec_batch(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message;
  }
  // The first column of the first row as text; "<none>" for no row or NULL.
  std::string text(const std::string& sql) {
    return state_db_text(*srv.state, "SELECT CAST((" + sql + ") AS TEXT)").value_or("<none>");
  }
};

}  // namespace vantorel::test::rules_rig
