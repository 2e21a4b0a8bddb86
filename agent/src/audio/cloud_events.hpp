#pragma once
// What a cloud transcript adds to a segment on the live side: its subtitle,
// audio-event and privacy events, and a clip for each switched-on kind of
// audio event.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "audio/chunk.hpp"

namespace vantorel {

class AppState;

// Starts a clip for a cloud audio event: label ("applause detected") and the
// clip metadata object.
using AudioEventClipStarter = std::function<void(const std::string& label, const nlohmann::json& metadata)>;

struct AudioEventSwitches {
  bool applause = true;
  bool laughter = true;
  bool cheering = true;
  bool music = true;
};

// The event name "((Laughter))" is matched as: brackets off both ends, lower-cased.
std::string normalise_audio_event(std::string_view text);

// The live events of a cloud segment ("cloud-subtitle-chunk",
// "cloud-audio-event" for each event, "privacy-alert" for each entity) and a
// clip for each applause, laughter, cheering or music event whose switch is on.
void publish_cloud_results(const AppState& state, std::int64_t start_ms, std::int64_t end_ms,
                           const TranscriptDetails& details, const std::string& subtitle_format,
                           const AudioEventSwitches& switches, const AudioEventClipStarter& start_clip);

}  // namespace vantorel
