/*
 * Turns typed arguments into live events. Most builders fill a payload record, payload_event
 * writes it out as compact JSON, and make_event pairs that text with its kind. String views are
 * copied into the record, so an event owns its data and callers may drop their buffers on return.
 * featured_chat_event and overlay_config_event skip the record and take finished JSON text. The
 * two publish functions build an event and hand it to publish_event at once, while channels_json
 * reads its values from the state and returns bare text.
 */
#include "core/event_builders.hpp"

#include "core/app_state.hpp"
#include "model/event_payloads.hpp"
#include "model/json.hpp"
#include "model/live.hpp"

namespace vantorel {

// The text is moved into the event, so a caller that passes a temporary causes no copy. It is not
// parsed here: empty text is accepted, and event_wire later gives nothing for such an event.
SseEvent make_event(SseKind kind, std::string json_text) { return SseEvent{kind, std::move(json_text)}; }

// ---------------------------------------------------------------------------
// Builders

namespace {

// The event of `kind` whose data is the payload record's JSON text.
template <class Payload>
SseEvent payload_event(SseKind kind, const Payload& p) {
  // The record's type selects the to_json overload, but the kind is a separate argument and
  // nothing ties the two together. Each builder has to name the kind that belongs to its record.
  return make_event(kind, model::dump(model::to_json(p)));
}

}  // namespace

SseEvent transcription_event(std::string_view text, std::int64_t start_ms, std::int64_t end_ms,
                             const std::optional<std::string>& speaker_id,
                             const std::vector<std::string>& audio_events) {
  // Designated initialisers must follow the order in which the record declares its members, which
  // is why end_ms stands before start_ms here although the parameters run the other way. A new
  // field has to go in at its declared place, or this stops compiling.
  return payload_event(SseKind::Transcription, model::TranscriptionPayload{.audio_events = audio_events,
                                                                           .end_ms = end_ms,
                                                                           .speaker_id = speaker_id,
                                                                           .start_ms = start_ms,
                                                                           .text = std::string(text)});
}

// content and format share a type, as do the two times, so a call with either pair swapped still
// compiles. The field names below guard only the step from parameter to record.
SseEvent cloud_subtitle_chunk_event(std::string_view content, std::string_view format, std::int64_t start_ms,
                                    std::int64_t end_ms) {
  return payload_event(
      SseKind::CloudSubtitleChunk,
      model::CloudSubtitleChunkPayload{
          .content = std::string(content), .end_ms = end_ms, .format = std::string(format), .start_ms = start_ms});
}

SseEvent audio_analysis_event(float current_energy, float baseline_energy, float spike_ratio) {
  // A type local to this function serves because audio_energy_json works from the member names.
  // The members stay float: widened to double, 0.1f is 0.10000000149011612, and a writer that
  // prints every significant digit would show that tail.
  struct Energy {
    float current_energy, baseline_energy, spike_ratio;
  };
  return make_event(SseKind::AudioAnalysis,
                    model::dump(model::audio_energy_json(Energy{current_energy, baseline_energy, spike_ratio})));
}

SseEvent featured_chat_event(std::string json_text) { return make_event(SseKind::FeaturedChat, std::move(json_text)); }
// overlay_settings_json gives empty text when no overlay row exists. Passed on here, it makes an
// event without data, which event_wire does not write.
SseEvent overlay_config_event(std::string json_text) {
  return make_event(SseKind::OverlayConfig, std::move(json_text));
}

// The event is serialised in full before publish_event runs. Nothing is returned, so a caller
// cannot tell from this call whether the publication was lost.
void publish_transcription(const AppState& state, const std::string& text, std::int64_t start_ms, std::int64_t end_ms,
                           const std::optional<std::string>& speaker_id, const std::vector<std::string>& audio_events) {
  publish_event(state, transcription_event(text, start_ms, end_ms, speaker_id, audio_events), "transcription");
}

void publish_chat_sentiment(const AppState& state, std::int64_t stream_id, std::int64_t timestamp_ms,
                            std::int64_t sample_size, const std::optional<std::string>& mood, double score) {
  // score and sample_size change places between the two signatures, and double and int64 convert
  // into each other silently. With sample_size 40 and score 0.75, swapping them would compile and
  // send a score of 40 and a sample size of 0.
  publish_event(state, chat_sentiment_event(stream_id, timestamp_ms, score, sample_size, "llm", mood));
}

// An empty list still yields an event, so a caller with nothing to report has to skip the call
// itself.
SseEvent shoutout_detected_event(const std::vector<std::int64_t>& event_ids) {
  return payload_event(SseKind::ShoutoutDetected, model::ShoutoutDetectedPayload{.event_ids = event_ids});
}

SseEvent cloud_audio_event(std::string_view event_type, std::int64_t start_ms, std::int64_t end_ms) {
  return payload_event(
      SseKind::CloudAudioEvent,
      model::CloudAudioEventPayload{.end_ms = end_ms, .event_type = std::string(event_type), .start_ms = start_ms});
}

// The time is handed in, not read from a clock here, so the result depends on the arguments alone.
SseEvent privacy_alert_event(std::string_view entity_type, std::string_view text, std::int64_t timestamp) {
  return payload_event(SseKind::PrivacyAlert,
                       model::PrivacyAlertPayload{
                           .entity_type = std::string(entity_type), .text = std::string(text), .timestamp = timestamp});
}

SseEvent vocal_spike_event(std::string_view excerpt, std::string_view intensity) {
  return payload_event(
      SseKind::VocalSpikeDetected,
      model::VocalSpikeDetectedPayload{.excerpt = std::string(excerpt), .intensity = std::string(intensity)});
}

// Four neighbouring parameters are string views, and their order differs from the record's, where
// message comes first and username last. Check call sites against this signature, not against the
// payload.
SseEvent toxic_chat_event(std::string_view username, std::string_view message, std::string_view reason,
                          std::string_view severity, std::int64_t timestamp) {
  return payload_event(SseKind::ToxicChatDetected, model::ToxicChatDetectedPayload{.message = std::string(message),
                                                                                   .reason = std::string(reason),
                                                                                   .severity = std::string(severity),
                                                                                   .timestamp = timestamp,
                                                                                   .username = std::string(username)});
}

// An absent mood stays an empty optional and does not become an empty string. source is free text:
// publish_chat_sentiment passes "llm".
SseEvent chat_sentiment_event(std::int64_t stream_id, std::int64_t timestamp, double score, std::int64_t sample_size,
                              std::string_view source, const std::optional<std::string>& mood) {
  return payload_event(SseKind::ChatSentiment, model::ChatSentimentPayload{.mood = mood,
                                                                           .sample_size = sample_size,
                                                                           .score = score,
                                                                           .source = std::string(source),
                                                                           .stream_id = stream_id,
                                                                           .timestamp = timestamp});
}

// The rate arrives already computed. No division happens here, so an empty or zero-length window
// has to be dealt with before the call.
SseEvent chat_velocity_event(std::int64_t stream_id, std::int64_t timestamp, double messages_per_sec,
                             std::int64_t unique_chatters) {
  return payload_event(SseKind::ChatVelocity, model::ChatVelocityPayload{.messages_per_sec = messages_per_sec,
                                                                         .stream_id = stream_id,
                                                                         .timestamp = timestamp,
                                                                         .unique_chatters = unique_chatters});
}

// Both lists have the same type and the record takes them in the opposite order, so only the field
// names keep talking points and prompts apart.
SseEvent ai_suggestions_event(const std::vector<std::string>& talking_points,
                              const std::vector<std::string>& engagement_prompts, std::string_view reason,
                              std::string_view trigger, std::int64_t timestamp) {
  return payload_event(SseKind::AiSuggestions, model::AiSuggestionsPayload{.engagement_prompts = engagement_prompts,
                                                                           .reason = std::string(reason),
                                                                           .talking_points = talking_points,
                                                                           .timestamp = timestamp,
                                                                           .trigger = std::string(trigger)});
}

// Fills the same record as channels_json, which keeps the two texts alike in form, but takes its
// values from the caller and reads no state.
SseEvent channels_event(std::string_view kick, std::string_view tiktok, std::string_view twitch,
                        std::string_view twitch_id, std::string_view youtube) {
  return payload_event(SseKind::Channels, model::ChannelsPayload{.kick = std::string(kick),
                                                                 .tiktok = std::string(tiktok),
                                                                 .twitch = std::string(twitch),
                                                                 .twitch_id = std::string(twitch_id),
                                                                 .youtube = std::string(youtube)});
}

// Success and failure share this builder. output_path, error and status are passed on
// independently and not compared, so the caller has to keep them consistent.
SseEvent reel_render_complete_event(std::int64_t reel_id, std::string_view status,
                                    const std::optional<std::string>& output_path,
                                    const std::optional<std::string>& error) {
  return payload_event(
      SseKind::ReelRenderComplete,
      model::ReelRenderCompletePayload{
          .error = error, .output_path = output_path, .reel_id = reel_id, .status = std::string(status)});
}

// progress goes out as given, neither clamped nor rescaled.
SseEvent social_post_progress_event(std::int64_t post_id, std::string_view platform, double progress,
                                    std::string_view status, const std::optional<std::string>& platform_url,
                                    const std::optional<std::string>& error) {
  return payload_event(SseKind::SocialPostProgress, model::SocialPostProgressPayload{.error = error,
                                                                                     .platform = std::string(platform),
                                                                                     .platform_url = platform_url,
                                                                                     .post_id = post_id,
                                                                                     .progress = progress,
                                                                                     .status = std::string(status)});
}

SseEvent social_account_connected_event(std::string_view platform, std::string_view username) {
  return payload_event(
      SseKind::SocialAccountConnected,
      model::SocialAccountConnectedPayload{.platform = std::string(platform), .username = std::string(username)});
}

SseEvent schedule_missed_event(std::int64_t post_id, std::string_view platform,
                               const std::optional<std::string>& reel_title,
                               const std::optional<std::string>& scheduled_at) {
  return payload_event(SseKind::ScheduleMissed, model::ScheduleMissedPayload{.platform = std::string(platform),
                                                                             .post_id = post_id,
                                                                             .reel_title = reel_title,
                                                                             .scheduled_at = scheduled_at});
}

std::string channels_json(const AppState& state) {
  // A channel that is not set becomes an empty string, so the record has a text for every channel.
  // The string is returned by value and does not depend on the watch afterwards.
  auto value = [](const Watch<std::optional<std::string>>& w) { return w.get().value_or(std::string()); };
  model::ChannelsPayload p{.kick = value(state.settings_watches->kick),
                           .tiktok = value(state.settings_watches->tiktok),
                           .twitch = value(state.settings_watches->twitch),
                           .twitch_id = state.twitch_connection.with([](const std::optional<TwitchConnection>& c) {
                             return c ? c->broadcaster_id : std::string();
                           }),
                           .youtube = value(state.settings_watches->youtube)};
  return model::dump(model::to_json(p));
}

}  // namespace vantorel
