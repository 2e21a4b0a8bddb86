#include "state.hpp"

#include <nlohmann/json.hpp>

#include "infra/log.hpp"

namespace vantorel {

RelayCredentials get_relay_credentials(const AppState& state) {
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

void publish_transcription(const AppState& state, const std::string& text, std::int64_t start_ms,
                           std::int64_t end_ms, const std::optional<std::string>& speaker_id,
                           const std::vector<std::string>& audio_events) {
  nlohmann::ordered_json j;
  j["text"] = text;
  j["start_ms"] = start_ms;
  j["end_ms"] = end_ms;
  j["speaker_id"] = speaker_id ? nlohmann::ordered_json(*speaker_id) : nullptr;
  j["audio_events"] = audio_events;
  publish_event(state, SseEvent{"transcription", db::dump(j)}, "transcription");
}

void publish_server_event(const AppState& state, std::int64_t stream_id, std::int64_t timestamp_ms,
                          std::int64_t sample_size, const std::optional<std::string>& mood, double score) {
  nlohmann::ordered_json j;
  j["stream_id"] = stream_id;
  j["timestamp"] = timestamp_ms;
  j["score"] = score;
  j["sample_size"] = sample_size;
  j["source"] = "llm";
  j["mood"] = mood ? nlohmann::ordered_json(*mood) : nullptr;
  publish_event(state, SseEvent{"chat-sentiment", db::dump(j)});
}

std::string obs_status_json(const ObsStatus& s) {
  nlohmann::ordered_json j;
  j["connected"] = s.connected;
  j["is_recording"] = s.is_recording;
  j["is_streaming"] = s.is_streaming;
  j["current_scene"] = s.current_scene ? nlohmann::ordered_json(*s.current_scene) : nullptr;
  if (s.canvas_width) j["canvas_width"] = *s.canvas_width;
  if (s.canvas_height) j["canvas_height"] = *s.canvas_height;
  return j.dump();
}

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
    publish_event(state, SseEvent{"obs", obs_status_json(s)}, "obs status");
  });
}

}  // namespace vantorel
