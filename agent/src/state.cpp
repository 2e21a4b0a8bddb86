/*
 * Answers which relay credentials and configuration are in force, and turns changes in the agent
 * into SSE events. The publishing functions build their event and hand it to publish_event, which
 * puts it on the event bus. The OBS status is also kept in the state, so publish_status_events
 * changes it and publishes it in one step.
 */
#include "state.hpp"

#include <nlohmann/json.hpp>

#include "db/live.hpp"
#include "infra/log.hpp"
#include "server/sse.hpp"

namespace vantorel {

RelayCredentials get_relay_credentials(const AppState& state) {
  // A stored override replaces all three values together, even those it leaves unset.
  // current_config differs: with an override that has no code, this returns no code, while
  // current_config keeps the start-up one.
  if (auto o = state.settings_watches->relay.get()) return RelayCredentials{o->url, o->code, o->token};
  return RelayCredentials{state.config->relay_url, state.config->relay_code, state.config->relay_token};
}

Config current_config(const AppState& state) {
  Config c = *state.config;
  auto creds = get_relay_credentials(state);
  if (creds.url) c.relay_url = creds.url;
  if (creds.code) c.relay_code = creds.code;
  if (creds.token) c.relay_token = creds.token;
  return c;
}

bool publish_event(const AppState& state, SseEvent event, const char* debug_kind) {
  if (state.event_bus.send(std::move(event))) return true;
  if (debug_kind) log::debug(std::string("no SSE subscribers for ") + debug_kind, {{"error", "channel closed"}});
  return false;
}

void publish_note_event(const AppState& state, const db::StreamNote& note) {
  publish_event(state, SseEvent{"new-note", db::dump(db::to_json(note))});
}

void publish_transcription(const AppState& state, const std::string& text, std::int64_t start_ms, std::int64_t end_ms,
                           const std::optional<std::string>& speaker_id, const std::vector<std::string>& audio_events) {
  publish_event(state, server::transcription_event(text, start_ms, end_ms, speaker_id, audio_events), "transcription");
}

void publish_server_event(const AppState& state, std::int64_t stream_id, std::int64_t timestamp_ms,
                          std::int64_t sample_size, const std::optional<std::string>& mood, double score) {
  // The score goes before the sample size here, the reverse of this function's own parameters.
  publish_event(state, server::chat_sentiment_event(stream_id, timestamp_ms, score, sample_size, "llm", mood));
}

std::string obs_status_json(const ObsStatus& s) { return db::dump(db::to_json(s)); }

void publish_status_events(AppState& state, const ObsChange& change) {
  state.obs_status->with([&](ObsStatus& s) {
    switch (change.kind) {
      case ObsChange::Kind::connected: s.connected = true; break;
      // Resets everything, so no scene, canvas size or activity flag outlives the connection.
      case ObsChange::Kind::disconnected: s = ObsStatus{}; break;
      case ObsChange::Kind::scene_changed: s.current_scene = change.scene; break;
      case ObsChange::Kind::video_settings:
        s.canvas_width = change.width;
        s.canvas_height = change.height;
        break;
      case ObsChange::Kind::streaming: s.is_streaming = change.active; break;
      case ObsChange::Kind::recording: s.is_recording = change.active; break;
    }
    // Sent inside `with`, so events leave in the order of the changes; each carries the whole
    // status.
    publish_event(state, SseEvent{"obs", obs_status_json(s)}, "obs status");
  });
}

}  // namespace vantorel
