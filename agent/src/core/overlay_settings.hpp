#pragma once
// The overlay settings (the `config` rows whose key begins with "overlay.")
// of the configuration in effect, kept ready in AppState::overlay_settings,
// so that a new event-stream client gets its "overlay-config" frame as it is.
//
// The cell is filled when the HTTP server starts (load_overlay_settings) and
// again whenever the settings room puts a configuration in effect.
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

// Puts the overlay settings of the configuration in effect into the cell.
void refresh_overlay_settings(AppState& state);

// refresh_overlay_settings for the start of the HTTP server; never fails.
awaitable<Status> load_overlay_settings(AppState& state);

}  // namespace vantorel
