#include "core/overlay_settings.hpp"

#include <atomic>
#include <memory>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace {

// Orders the readings of the table: a reading is put into the cell only when
// it is newer than the one there, so two writers that finish in the other
// order than they read never leave the older reading behind.
std::atomic<std::uint64_t> g_readings{0};

struct Reading {
  std::uint64_t version = 0;
  std::string json;
};

// Reads the table; runs on the shared connection.
Result<Reading> read_overlay_rows(db::Db& conn) {
  auto rows = db::get_all_config(conn);
  if (!rows) return fail(rows.error());
  return Reading{g_readings.fetch_add(1) + 1, overlay_settings_json(*rows)};
}

void install(AppState& state, Reading r) {
  auto json = std::make_shared<const std::string>(std::move(r.json));
  state.overlay_settings.with([&](OverlaySettings& cell) {
    if (r.version <= cell.version) return;
    cell.version = r.version;
    cell.json = std::move(json);
  });
}

}  // namespace

bool is_overlay_key(std::string_view key) { return key.size() >= 8 && key.starts_with("overlay."); }

std::string overlay_settings_json(const std::map<std::string, std::string>& rows) {
  model::ojson overlay = model::ojson::object();
  for (const auto& [key, value] : rows)
    if (is_overlay_key(key)) overlay[key] = value;
  if (overlay.empty()) return {};
  return model::dump(overlay);
}

awaitable<Status> load_overlay_settings(AppState& state) {
  auto r = co_await with_shared_db(state, [](db::Db& conn) { return read_overlay_rows(conn); });
  if (!r) co_return fail(r.error().context("read overlay settings"));
  install(state, std::move(*r));
  co_return Status{};
}

awaitable<Status> store_config(AppState& state, const std::map<std::string, std::string>& entries) {
  bool overlay = false;
  for (const auto& [key, value] : entries) overlay = overlay || is_overlay_key(key);
  struct Outcome {
    Status stored;
    std::optional<Reading> reading;
  };
  auto out = co_await with_shared_db(state, [&](db::Db& conn) {
    Outcome o;
    o.stored = db::set_config_value(conn, entries);
    // A failed store stored nothing: the cell stays as it is.
    if (overlay && o.stored)
      if (auto r = read_overlay_rows(conn)) o.reading = std::move(*r);
    return o;
  });
  if (out.reading) install(state, std::move(*out.reading));
  co_return out.stored;
}

}  // namespace vantorel
