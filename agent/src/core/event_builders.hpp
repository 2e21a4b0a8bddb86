#pragma once
// The builders of the live event payloads that are objects of their own
// fields (keys written in ascending order), one per kind, and the two
// publications made from more than one place.
//
// Publishing from anywhere in the agent:
//   publish_event(state, transcription_event("hi", 0, 900, std::nullopt, {}), "transcription");
//   publish_event(state, SseEvent{SseKind::NewClip, model::dump(model::to_json(clip))});
// Record payloads (chat-batch, event, status, stream-stats, obs, new-clip,
// clip-verdict-update, new-note) are the records' own JSON texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/events.hpp"
#include "model/live.hpp"

namespace vantorel {

struct AppState;

// An event of `kind` carrying `json` (compact JSON text) as it stands.
SseEvent make_event(SseKind kind, std::string json);

// The "channels" object: the four channel watches and the Twitch broadcaster id.
std::string channels_json(const AppState& state);

SseEvent transcription_event(std::string_view text, std::int64_t start_ms, std::int64_t end_ms,
                             const std::optional<std::string>& speaker_id,
                             const std::vector<std::string>& audio_events);
SseEvent cloud_subtitle_chunk_event(std::string_view content, std::string_view format, std::int64_t start_ms,
                                    std::int64_t end_ms);
// Record order: current_energy, baseline_energy, spike_ratio (single precision).
SseEvent audio_analysis_event(float current_energy, float baseline_energy, float spike_ratio);

// Any reading with the members of model::hype_metrics_json (the chat hype analyzer's).
template <class Hype>
SseEvent chat_analysis_event(const Hype& h) {
  return make_event(SseKind::ChatAnalysis, model::dump(model::hype_metrics_json(h)));
}

SseEvent featured_chat_event(std::string json);
SseEvent overlay_config_event(std::string json);

SseEvent shoutout_detected_event(const std::vector<std::int64_t>& event_ids);
SseEvent cloud_audio_event(std::string_view event_type, std::int64_t start_ms, std::int64_t end_ms);
SseEvent privacy_alert_event(std::string_view entity_type, std::string_view text, std::int64_t timestamp);
SseEvent vocal_spike_event(std::string_view excerpt, std::string_view intensity);
SseEvent toxic_chat_event(std::string_view username, std::string_view message, std::string_view reason,
                          std::string_view severity, std::int64_t timestamp);
SseEvent chat_sentiment_event(std::int64_t stream_id, std::int64_t timestamp, double score, std::int64_t sample_size,
                              std::string_view source, const std::optional<std::string>& mood);
SseEvent chat_velocity_event(std::int64_t stream_id, std::int64_t timestamp, double messages_per_sec,
                             std::int64_t unique_chatters);
SseEvent ai_suggestions_event(const std::vector<std::string>& talking_points,
                              const std::vector<std::string>& engagement_prompts, std::string_view reason,
                              std::string_view trigger, std::int64_t timestamp);
SseEvent channels_event(std::string_view kick, std::string_view tiktok, std::string_view twitch,
                        std::string_view twitch_id, std::string_view youtube);
SseEvent reel_render_complete_event(std::int64_t reel_id, std::string_view status,
                                    const std::optional<std::string>& output_path,
                                    const std::optional<std::string>& error);
SseEvent social_post_progress_event(std::int64_t post_id, std::string_view platform, double progress,
                                    std::string_view status, const std::optional<std::string>& platform_url,
                                    const std::optional<std::string>& error);
SseEvent social_account_connected_event(std::string_view platform, std::string_view username);
SseEvent schedule_missed_event(std::int64_t post_id, std::string_view platform,
                               const std::optional<std::string>& reel_title,
                               const std::optional<std::string>& scheduled_at);

// "transcription" with the segment, published; a lost publication logs at DEBUG.
void publish_transcription(const AppState& state, const std::string& text, std::int64_t start_ms, std::int64_t end_ms,
                           const std::optional<std::string>& speaker_id, const std::vector<std::string>& audio_events);

// "chat-sentiment" from the AI analyzer (source "llm"), published.
void publish_chat_sentiment(const AppState& state, std::int64_t stream_id, std::int64_t timestamp_ms,
                            std::int64_t sample_size, const std::optional<std::string>& mood, double score);

}  // namespace vantorel
