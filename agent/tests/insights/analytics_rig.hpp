/*
 * Gives each test its own fake model service and running server, joined by one set of AI settings.
 * The constructor starts the server, writes the settings rows and the sealed key into its
 * database, and reloads them, so routes can be called as soon as the rig exists. Tests then seed
 * rows through short-lived connections, call routes over HTTP with a bearer header, and look at
 * both the stored rows and the chat requests the fake recorded. The free functions at the end
 * parse an answer while keeping the order of its keys.
 */
#pragma once
// A served agent state with a real database whose AI calls go to the fake
// model service through the own-key provider, for the insight routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "infra/crypto.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {

// Passed to answer() together with a reply, so that one fake service can answer recommendations
// and tips differently within a test.
inline constexpr const char* kAnalyticsRecommendSentence = "You are a livestream coach.";
inline constexpr const char* kAnalyticsTipsSentence =
    "You are an expert streaming coach who analyzes stream performance data to provide actionable tips.";

// An empty option means that its settings row is not written at all, which differs from writing an
// empty text.
struct AnalyticsRigOptions {
  std::optional<std::string> provider = std::string("openai");
  std::optional<std::string> use_managed;
};

inline ServerSetup analytics_setup(FakeModelServer& models, const AnalyticsRigOptions& opts) {
  ServerSetup setup;
  // The address and the options are captured by value, so the callback does not depend on this
  // function's arguments still being alive when it runs.
  setup.configure = [url = models.url() + "/v1", opts](Config& c) {
    c.ai_base_url = url;
    c.ai_api_key = "sk-test-own-key";
    c.ai_model = "gpt-test";
    c.ai_provider = opts.provider;
    c.ai_use_managed = opts.use_managed;
  };
  return setup;
}

struct AnalyticsRig {
  // Must stay declared before `srv`: members are built in this order, and the server's setup
  // already needs the fake's address. Destruction runs the other way, so the server goes first.
  FakeModelServer models;
  TestServer srv;

  explicit AnalyticsRig(AnalyticsRigOptions opts = {}) : srv(analytics_setup(models, opts)) {
    srv.start();
    // The routes read the AI settings from the tables at each call, as the
    // settings routes leave them.
    auto c = conn();
    db::ConfigMap rows{{"ai_base_url", models.url() + "/v1"}, {"ai_model", "gpt-test"}};
    if (opts.provider) rows["ai_provider"] = *opts.provider;
    if (opts.use_managed) rows["ai_use_managed"] = *opts.use_managed;
    EXPECT_TRUE(db::set_config_value(c, rows));
    // The key is sealed with the running state's own secret key, so this has to come after the
    // server has started.
    auto sealed = encrypt_secret(*srv.state->secret_key, "sk-test-own-key");
    // ASSERT macros cannot be used in a constructor, so the failure is recorded by hand and the
    // rest of the set-up is skipped.
    if (!sealed) {
      ADD_FAILURE() << sealed.error().message;
      return;
    }
    EXPECT_TRUE(db::put_secret_row(c, "ai_api_key", sealed->ciphertext, sealed->nonce));
    // Comes last so that the reload finds the settings and the key already in place.
    reload_settings(*srv.state);
  }

  db::Db conn() { return db::open_db(srv.state->db_path).value(); }
  // Takes several statements at once. A failed ASSERT leaves only this function: the test is
  // marked as failed, but the caller carries on.
  void exec(const std::string& sql) {
    auto c = conn();
    auto r = c.exec_batch(sql);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
    reload_settings(*srv.state);
  }
  // Without `ended` the column is stored as NULL, which the insight routes treat as a stream still
  // running.
  std::int64_t add_stream(const std::string& started, const std::optional<std::string>& ended = std::nullopt,
                          const std::optional<std::string>& title = std::nullopt,
                          const std::optional<std::string>& game = std::nullopt) {
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT INTO streams (started_at, ended_at, title, game) VALUES (?1, ?2, ?3, ?4)", started,
                          ended, title, game));
    return c.last_insert_rowid();
  }
  // Rows added without `created` all get the same time, so tests that depend on order must pass it
  // or rely on the order of insertion.
  std::int64_t add_summary(std::int64_t stream, const std::string& raw,
                           const std::string& created = "2026-02-01 10:00:00") {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO stream_summaries (stream_id, provider, model, raw_response, created_at) "
                  "VALUES (?1, 'openai', 'm', ?2, ?3)",
                  stream, raw, created));
    return c.last_insert_rowid();
  }
  // A failed query and a missing value both come back as nullopt, so a mistake in the SQL looks
  // like an absent row.
  std::optional<std::int64_t> scalar(const std::string& sql) {
    auto c = conn();
    auto v = c.query_value<std::int64_t>(sql);
    return v ? *v : std::nullopt;
  }
  std::optional<std::string> text(const std::string& sql) {
    auto c = conn();
    auto v = c.query_value<std::string>(sql);
    return v ? *v : std::nullopt;
  }

  // nullopt sends neither a body nor a content type, while the default sends the JSON text null.
  // Some routes refuse the first form, so the two are not interchangeable.
  Response post(const std::string& path, const std::optional<std::string>& json_body = std::string("null")) {
    std::vector<std::string> headers{bearer()};
    if (json_body) headers.push_back("content-type: application/json");
    return fetch(srv.port, "POST", path, headers, json_body.value_or(""));
  }
  Response get(const std::string& path) { return fetch(srv.port, "GET", path, {bearer()}); }

  std::size_t model_calls() const { return models.requests_to_chat().size(); }
  // Returns an empty text when no request was made, so a missing call fails the comparison instead
  // of reading past the end.
  std::string last_user_text() const {
    auto r = models.requests_to_chat();
    return r.empty() ? std::string() : FakeModelServer::user_text(r.back());
  }
  std::string last_system_text() const {
    auto r = models.requests_to_chat();
    return r.empty() ? std::string() : FakeModelServer::system_text(r.back());
  }
};

// The body as JSON, objects in the order they were written.
inline nlohmann::ordered_json analytics_body(const Response& r) {
  // Parsing does not throw: an unreadable body gives a discarded value, for which analytics_keys
  // returns an empty list.
  return nlohmann::ordered_json::parse(r.body, nullptr, false);
}

// The keys of an object in the order they were written.
inline std::vector<std::string> analytics_keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

}  // namespace vantorel::test
