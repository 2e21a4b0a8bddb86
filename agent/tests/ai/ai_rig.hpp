/*
 * Builds an application state in a temporary directory and gives tests blocking calls to fill its
 * database, run coroutines against it and read back the outcome. Helpers that touch the database
 * open a short-lived connection of their own through conn(), so rows from the test and from the
 * code under test meet in the file. set_config and set_secret reload the state after their write;
 * exec does not. A test usually picks a key route, adds a stream, hangs speech, chat or clips on
 * its id, runs the body, then checks with scalar or text.
 */
#pragma once
// A complete agent state on a real database file, a fake model service and
// helpers to lay down streams, clips, chat and speech, for the AI tests.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ai/services.hpp"
#include "core/app_state.hpp"
#include "coro_runner.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "fakes/tls.hpp"
#include "infra/crypto.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {

using namespace std::chrono_literals;

// Members are built top down and destroyed in reverse. dir has to stay first: data_dir and the
// constructor take paths from it, and it must outlive state.
struct AiRig {
  TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  FakeModelServer models;
  std::shared_ptr<AppState> state;
  // The effective configuration starts from the environment: point the data
  // directory here so the credit rows land in this database.
  ScopedEnv data_dir{"VANTOREL_DATA_DIR", dir.path().string()};

  AiRig() {
    Config config;
    config.data_dir = dir.path().string();
    config.db_path = (dir / "vantorel.db").string();
    config.clips_dir = (dir / "clips").string();
    state = make_test_state(io.get_executor(), pool, config);
  }
  // This body runs before any member is destroyed, so work still queued on the pool ends while
  // state, models and dir exist.
  ~AiRig() { pool.join(); }

  ai::AiContext ctx() { return ai::ai_context(*state); }

  // Runs `body` on the io_context (two threads) until it returns.
  void run(const std::function<awaitable<void>()>& body) { run_on(io, body); }

  // Throws when the database cannot be opened, which also works in the helpers that return a
  // value.
  db::Db conn() {
    auto c = db::open_db(state->db_path);
    if (!c) throw std::runtime_error(c.error().message);
    return std::move(*c);
  }
  // ASSERT_TRUE leaves only this function: after a failing statement the test is marked failed,
  // but the caller goes on.
  void exec(const std::string& sql) {
    auto c = conn();
    auto r = c.exec_batch(sql);
    ASSERT_TRUE(r) << r.error().message << " in " << sql;
  }
  // Gives -1 when the query finds no value, so it cannot tell that from a stored -1. A failing
  // query throws from value() instead.
  std::int64_t scalar(const std::string& sql) {
    auto c = conn();
    return c.query_value<std::int64_t>(sql).value().value_or(-1);
  }
  // A failing query, no row and a NULL column all come back as nullopt.
  std::optional<std::string> text(const std::string& sql) {
    auto c = conn();
    auto r = c.query_one(sql, [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
    if (!r || !*r) return std::nullopt;
    return **r;
  }
  void set_config(const std::string& key, const std::string& value) {
    auto c = conn();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value));
    reload_settings(*state);
  }
  // The value is encrypted under the state's own key, and the nonce is stored beside the
  // ciphertext because decryption needs both.
  void set_secret(const std::string& key, const std::string& value) {
    auto enc = encrypt_secret(*state->secret_key, value);
    ASSERT_TRUE(enc);
    auto c = conn();
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO secrets (key, ciphertext, nonce) VALUES (?1, ?2, ?3)", key,
                          enc->ciphertext, enc->nonce));
    reload_settings(*state);
  }
  // Own key through the fake's OpenAI-compatible route.
  void use_own_key(const std::string& key = "sk-test-own-key") {
    set_secret("ai_api_key", key);
    set_config("ai_base_url", models.url() + "/v1");
    set_config("ai_model", "gpt-test");
  }
  // Managed AI through the fake relay.
  void use_managed() {
    set_config("ai_use_managed", "true");
    set_config("relay_url", models.url());
    set_config("relay_code", "PAIR-42");
    set_secret("relay_token", "relay-secret-token");
  }

  // EXPECT is used because ASSERT macros need a void function. The id is read on the inserting
  // connection, since SQLite keeps the last rowid per connection.
  std::int64_t add_stream(const std::string& started_at, const std::optional<std::string>& ended_at = std::nullopt) {
    auto c = conn();
    EXPECT_TRUE(
        c.execute("INSERT INTO streams (started_at, ended_at, title, game) VALUES (?1, ?2, 'Night run', 'Chess')",
                  started_at, ended_at));
    return c.last_insert_rowid();
  }
  std::int64_t add_clip(std::int64_t stream_id, double start, double end, const std::string& trigger = "chat_spike",
                        const std::string& recording = "/nonexistent/rec.mkv",
                        const std::optional<std::string>& clip_path = std::string("/nonexistent/clip.mp4")) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
        "status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'hype', 'pending')",
        stream_id, recording, clip_path, start, end, trigger));
    return c.last_insert_rowid();
  }
  // ?3 is bound once and fills both username and display_name.
  void add_chat(std::int64_t stream_id, const std::string& ts, const std::string& user, const std::string& msg,
                bool mod = false, bool sub = false) {
    auto c = conn();
    EXPECT_TRUE(c.execute(
        "INSERT INTO chat_messages (stream_id, platform, timestamp, username, display_name, message, is_mod, is_sub) "
        "VALUES (?1, 'twitch', ?2, ?3, ?3, ?4, ?5, ?6)",
        stream_id, ts, user, msg, mod ? 1 : 0, sub ? 1 : 0));
  }
  void add_speech(std::int64_t stream_id, std::int64_t start_ms, std::int64_t end_ms, const std::string& text) {
    auto c = conn();
    EXPECT_TRUE(c.execute("INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, ?3, ?4)",
                          stream_id, start_ms, end_ms, text));
  }

  // Waits (a hang guard) until `sql` gives `want`.
  bool wait_scalar(const std::string& sql, std::int64_t want, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (scalar(sql) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    // One last look after the deadline, so a value that arrived during the final sleep still
    // counts.
    return scalar(sql) == want;
  }
};

// 2026-03-01 18:00:00 UTC in epoch milliseconds.
inline constexpr std::int64_t kStreamStartMs = 1772388000000;
inline constexpr const char* kStreamStart = "2026-03-01 18:00:00";

}  // namespace vantorel::test
