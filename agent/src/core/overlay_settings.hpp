#pragma once
// The overlay settings (the `config` rows whose key begins with "overlay.")
// kept live in AppState::overlay_settings, so that a new event-stream client
// gets its "overlay-config" frame without reading the table.
//
// The cell is filled when the HTTP server starts (load_overlay_settings) and
// replaced by every write of settings that goes through store_config.
#include <map>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

class AppState;

// Whether `key` names an overlay setting: at least 8 bytes, beginning with
// "overlay." (exact bytes, lower case).
bool is_overlay_key(std::string_view key);

// The compact JSON object of the overlay settings among `rows`: each full
// key (prefix kept) with its value as a JSON text, in the map's order. Empty
// when `rows` holds none.
std::string overlay_settings_json(const std::map<std::string, std::string>& rows);

// Reads the `config` table on the shared connection and puts its overlay
// settings into the cell. On a failed read the cell keeps what it held.
awaitable<Status> load_overlay_settings(AppState& state);

// Stores `entries` in the `config` table on the shared connection, all in
// one transaction (db::set_config_value: a failing entry stores none) and,
// when any of them is an overlay setting, refreshes the cell from the table
// in the same turn of the connection, so the cell never lags the rows.
awaitable<Status> store_config(AppState& state, const std::map<std::string, std::string>& entries);

}  // namespace vantorel
