#include "core/app_state.hpp"

#include "core/config.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "model/live.hpp"
#include "model/obs_status.hpp"
#include "model/records.hpp"

namespace vantorel {

RelayCredentials get_relay_credentials(const AppState& state) {
  if (auto o = state.settings_watches->relay.get()) return RelayCredentials{o->url, o->code, o->token};
  if (state.relay_unlinked.load()) return RelayCredentials{};
  return relay_credentials(*state.config);
}

Config current_config(const AppState& state) {
  Config c = *state.config;
  RelayCredentials creds = get_relay_credentials(state);
  c.relay_url = std::move(creds.url);
  c.relay_code = std::move(creds.code);
  c.relay_token = std::move(creds.token);
  if (auto o = state.settings_watches->relay.get()) c.relay_port = o->port;
  return c;
}

Config live_config(db::Db& conn, const AppState& state) {
  Config c = load_effective_config(conn, *state.secret_key);
  c.db_path = state.db_path;
  if (auto o = state.settings_watches->relay.get())
    apply_relay_credentials(c, RelayCredentials{o->url, o->code, o->token});
  return c;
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
      case ObsChange::Kind::disconnected: s = ObsStatus{}; break;
      case ObsChange::Kind::scene_changed: s.current_scene = change.scene; break;
      case ObsChange::Kind::video_settings:
        s.canvas_width = change.width;
        s.canvas_height = change.height;
        break;
      case ObsChange::Kind::streaming: s.is_streaming = change.active; break;
      case ObsChange::Kind::recording: s.is_recording = change.active; break;
    }
    publish_event(state, SseEvent{SseKind::Obs, obs_status_json(s)}, "obs status");
  });
}

}  // namespace vantorel
