/*
 * Turns the details of a cloud transcript into live events and clip requests. Audio event times
 * come in seconds from the start of the audio and are shifted by start_ms before they are
 * published. The first passes publish every audio event and entity whatever the switches say; the
 * switches matter only in the last pass, which picks the events that get a clip.
 */
#include "audio/cloud_events.hpp"

#include <cmath>

#include "audio/transcript_segment.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "infra/log.hpp"
#include "infra/unicode.hpp"

namespace vantorel {

using nlohmann::json;

// Only brackets at the two ends go; brackets inside the text and spaces stay.
std::string normalise_audio_event(std::string_view text) {
  while (!text.empty() && (text.front() == '(' || text.front() == ')')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '(' || text.back() == ')')) text.remove_suffix(1);
  return unicode::to_lower(text);
}

void publish_cloud_results(const AppState& state, std::int64_t start_ms, std::int64_t end_ms,
                           const TranscriptDetails& details, const std::string& subtitle_format,
                           const AudioEventSwitches& switches, const AudioEventClipStarter& start_clip) {
  if (details.subtitle_content)
    publish_event(state, cloud_subtitle_chunk_event(*details.subtitle_content, subtitle_format, start_ms, end_ms));
  // With start_ms at 60000, an event at 2.5 s is published as starting at 62500.
  for (const auto& e : details.audio_events)
    publish_event(state, cloud_audio_event(e.text, start_ms + seconds_to_ms(e.start), start_ms + seconds_to_ms(e.end)));
  for (const auto& e : details.entities) publish_event(state, privacy_alert_event(e.entity_type, e.text, start_ms));
  for (const auto& e : details.audio_events) {
    const std::string name = normalise_audio_event(e.text);
    const bool on = (name == "applause" && switches.applause) || (name == "laughter" && switches.laughter) ||
                    (name == "cheering" && switches.cheering) || (name == "music" && switches.music);
    if (!on) continue;
    json meta = json::object();  // sorted keys
    meta["event_type"] = name;
    // JSON has no NaN or infinity, so such a time is stored as null. Unlike the published events,
    // the metadata keeps seconds relative to the audio.
    meta["start"] = std::isfinite(e.start) ? json(e.start) : json(nullptr);
    meta["end"] = std::isfinite(e.end) ? json(e.end) : json(nullptr);
    meta["source"] = "elevenlabs";
    const std::string label = name + " detected";
    // Calling an empty std::function would throw, so without a starter the request is only logged.
    if (start_clip)
      start_clip(label, meta);
    else
      log::info("[transcriber] audio-event clip requested (clip jobs not available)", {{"label", label}});
  }
}

}  // namespace vantorel
