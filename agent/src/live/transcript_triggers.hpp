#pragma once
// The clip triggers of a transcribed speech segment: keyword rules that
// count speech, and a loud, peaky segment (a vocal spike). The transcriber's
// segment callback calls run_transcript_triggers after queueing the row.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace vantorel {

struct AppState;
struct ClipEngine;

struct SegmentLoudness {
  float rms_db = 0;
  float peak_db = 0;
  float crest_factor = 0;
};

// The voice keyword metadata ("count", "keyword", "window_s") when a rule
// fires on `text` at the segment's end and a recording covers that time.
std::optional<nlohmann::json> voice_keyword_check(ClipEngine& engine, std::string_view text, std::int64_t end_ms);

// The vocal spike metadata ("crest_factor", "excerpt", "rms_db", "source")
// when the crest factor is at least 6 and the level above -20 dB.
std::optional<nlohmann::json> vocal_spike_check(std::string_view text, const std::optional<SegmentLoudness>& loudness);

// Both checks; each hit becomes a clip job ("voice_keyword", "vocal_spike").
void run_transcript_triggers(const std::shared_ptr<AppState>& state, std::string_view text, std::int64_t start_ms,
                             std::int64_t end_ms, const std::optional<SegmentLoudness>& loudness);

}  // namespace vantorel
