#pragma once
// A complete AppState for tests, built by the agent's own factory on a real
// database file.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/app_state.hpp"
#include "core/config.hpp"
#include "coro_runner.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "runtime/state_assembly.hpp"
#include "settings/room.hpp"
#include "support.hpp"

namespace vantorel::test {

// A freshly initialised database file, made once per test program and closed again.
inline const std::filesystem::path& template_db() {
  static TempDir holder;
  static const std::filesystem::path path = [] {
    auto p = holder / "template.db";
    auto db = db::init_database(p);
    if (!db) throw std::runtime_error("init_database: " + db.error().message);
    return p;
  }();
  return path;
}

// The state for `config` with `token` as its API token and an all-zero key.
// Its database is the file at config.db_path (by default "vantorel.db" in
// config.data_dir, which must be set): a copy of template_db() unless a file
// is there already (creating the schema takes a while).
inline std::shared_ptr<AppState> make_test_state(asio::any_io_executor ex, asio::thread_pool& pool, Config config,
                                                 std::string token = {}) {
  namespace fs = std::filesystem;
  if (config.data_dir.empty()) throw std::invalid_argument("make_test_state: no data directory");
  if (config.db_path.empty()) config.db_path = (fs::path(config.data_dir) / "vantorel.db").string();
  fs::create_directories(fs::path(config.db_path).parent_path());
  if (!fs::exists(config.db_path)) fs::copy_file(template_db(), config.db_path);
  auto conn = db::open_db(config.db_path);
  if (!conn) throw std::runtime_error("open_db: " + conn.error().message);
  AppStateParts parts;
  parts.config = std::make_shared<const Config>(std::move(config));
  parts.db = std::make_unique<db::Db>(std::move(*conn));
  parts.secret_key = std::make_shared<const SecretKey>();
  parts.auth_token = std::move(token);
  return make_app_state(ex, pool, std::move(parts));
}

// Puts `edit` of the configuration in effect in its place, without the
// hand-over a settings write makes: for a test that needs a value in effect
// that no route sets (a credential it would otherwise store first).
template <class F>
void change_config(AppState& state, F edit) {
  Config c = *current_config(state);
  edit(c);
  publish_config(state, std::make_shared<const Config>(std::move(c)), state.config->next_reading());
}

// After rows were laid down in the settings tables behind the settings
// routes' back: puts them into effect, as a start would.
// The io_context here is left to run out of work rather than stopped: the
// state's blocking pool still holds it for a moment after the last hop back,
// and it must not go away under that hold.
inline void reload_settings(AppState& state) {
  asio::io_context io;
  std::exception_ptr err;
  asio::co_spawn(
      asio::make_strand(io),
      [&state]() -> awaitable<void> {
        auto done = co_await settings::reload_settings(state);
        if (!done) ADD_FAILURE() << "reload settings: " << done.error().message;
      },
      [&](std::exception_ptr e) { err = e; });
  io.run();
  if (err) std::rethrow_exception(err);
}

// A connection of its own to the database file of `state`, for a test that
// plants or reads rows beside the code under test.
inline db::Db open_state_db(const AppState& state) {
  auto c = db::open_db(state.db_path);
  if (!c) throw std::runtime_error("open_db: " + c.error().message);
  return std::move(*c);
}

// The first column of the first row of `sql` on that file as text; none for
// no row or NULL.
inline std::optional<std::string> state_db_text(const AppState& state, const std::string& sql) {
  auto c = open_state_db(state);
  auto r = c.query_one(sql, [](const db::Row& row) { return row.get<std::optional<std::string>>(0); });
  if (!r || !*r) return std::nullopt;
  return **r;
}

}  // namespace vantorel::test
