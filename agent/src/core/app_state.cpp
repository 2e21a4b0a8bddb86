/*
 * Changes the shared state where several parts must move together. Settings and relay credentials
 * arrive on separate paths, yet each change takes the configuration cell's lock, merges both into
 * a new snapshot and stores it atomically, so readers load a whole configuration without that
 * lock. The broadcaster's status is likewise changed and published under its own lock, and events
 * leave through the event bus.
 */
#include "core/app_state.hpp"

#include <utility>

#include "core/config.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "model/live.hpp"
#include "model/obs_status.hpp"
#include "model/records.hpp"

namespace vantorel {

namespace {

// The settings' configuration with the relay link's credentials over it.
std::shared_ptr<const Config> with_relay(const std::shared_ptr<const Config>& settings,
                                         const std::optional<RelayOverride>& creds, bool unlinked) {
  if (!creds && !unlinked) return settings;
  // Readers may still hold the old snapshot, so a copy is changed instead. Credentials win over
  // `unlinked`; the unlink alone clears three values and leaves the port as configured.
  auto c = std::make_shared<Config>(*settings);
  if (creds) {
    c->relay_url = creds->url;
    c->relay_code = creds->code;
    c->relay_token = creds->token;
    c->relay_port = creds->port;
  } else {
    c->relay_url.reset();
    c->relay_code.reset();
    c->relay_token.reset();
  }
  return c;
}

}  // namespace

RelayCredentials get_relay_credentials(const AppState& state) { return relay_credentials(*current_config(state)); }

std::shared_ptr<const Config> current_config(const AppState& state) { return state.config->load(); }

std::shared_ptr<const Config> publish_config(AppState& state, std::shared_ptr<const Config> from_settings,
                                             std::uint64_t reading) {
  ConfigCell& cell = *state.config;
  std::lock_guard lk(cell.m_);
  // With reading 5 in effect, 4 is refused and 5 or 6 goes in. Null means refused, not failed.
  if (reading < cell.reading_) return nullptr;
  cell.reading_ = reading;
  auto before = std::exchange(cell.settings_, std::move(from_settings));
  // The relay setters take the same lock, so the override and the flag cannot change during this
  // merge.
  cell.current_.store(with_relay(cell.settings_, state.settings_watches->relay.get(), state.relay_unlinked.load()));
  return before;
}

void set_relay_override(AppState& state, std::optional<RelayOverride> creds) {
  ConfigCell& cell = *state.config;
  std::lock_guard lk(cell.m_);
  // None or an incomplete set leaves the flag alone, so passing none after an unlink does not
  // bring the configured credentials back.
  if (creds && !creds->url.empty() && !creds->code.empty() && !creds->token.empty()) state.relay_unlinked.store(false);
  state.settings_watches->relay.send(creds);
  cell.current_.store(with_relay(cell.settings_, creds, state.relay_unlinked.load()));
}

void unlink_relay_override(AppState& state) {
  ConfigCell& cell = *state.config;
  std::lock_guard lk(cell.m_);
  // Flagged before the override goes, so that no reader falls back to the
  // configured credentials in between.
  state.relay_unlinked.store(true);
  state.settings_watches->relay.send(std::nullopt);
  cell.current_.store(with_relay(cell.settings_, std::nullopt, true));
}

bool publish_event(const AppState& state, SseEvent event, const char* debug_kind) {
  if (state.event_bus.send(std::move(event))) return true;
  if (debug_kind) log::debug(std::string("no SSE subscribers for ") + debug_kind, {{"error", "channel closed"}});
  return false;
}

void publish_note_event(const AppState& state, const model::StreamNote& note) {
  publish_event(state, SseEvent{SseKind::NewNote, model::dump(model::to_json(note))});
}

std::string obs_status_json(const ObsStatus& s) { return model::dump(model::to_json(s)); }

void publish_status_events(AppState& state, const ObsChange& change) {
  state.obs_status->with([&](ObsStatus& s) {
    switch (change.kind) {
      case ObsChange::Kind::connected: s.connected = true; break;
      // A fresh status drops the old scene, canvas size and activity flags along with the
      // connection.
      case ObsChange::Kind::disconnected: s = ObsStatus{}; break;
      case ObsChange::Kind::scene_changed: s.current_scene = change.scene; break;
      case ObsChange::Kind::video_settings:
        s.canvas_width = change.width;
        s.canvas_height = change.height;
        break;
      case ObsChange::Kind::streaming: s.is_streaming = change.active; break;
      case ObsChange::Kind::recording: s.is_recording = change.active; break;
    }
    // Every change sends the whole status, even one that altered no field.
    publish_event(state, SseEvent{SseKind::Obs, obs_status_json(s)}, "obs status");
  });
}

}  // namespace vantorel
