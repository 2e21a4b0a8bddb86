#include "core/overlay_settings.hpp"

#include <memory>

#include "core/app_state.hpp"
#include "model/json.hpp"

namespace vantorel {

bool is_overlay_key(std::string_view key) { return key.size() >= 8 && key.starts_with("overlay."); }

std::string overlay_settings_json(const std::map<std::string, std::string>& rows) {
  model::ojson overlay = model::ojson::object();
  for (const auto& [key, value] : rows)
    if (is_overlay_key(key)) overlay[key] = value;
  if (overlay.empty()) return {};
  return model::dump(overlay);
}

void refresh_overlay_settings(AppState& state) {
  // The configuration is taken under the cell's lock, and a later one is
  // never replaced by an earlier one: of two refreshes, the one that takes
  // the lock last installs the newer rows.
  state.overlay_settings.with([&](OverlaySettings& cell) {
    const std::shared_ptr<const Config> config = current_config(state);
    cell.json = std::make_shared<const std::string>(overlay_settings_json(config->rows));
  });
}

awaitable<Status> load_overlay_settings(AppState& state) {
  refresh_overlay_settings(state);
  co_return Status{};
}

}  // namespace vantorel
