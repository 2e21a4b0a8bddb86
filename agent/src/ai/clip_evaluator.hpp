#pragma once
// The model's side of the AI clip loop: the prompt built from one window of
// signals, the call, and the strict reading of the verdict.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ai/llm.hpp"
#include "model/json_read.hpp"

namespace vantorel::ai {

struct ClipSignals {
  std::string transcript;
  std::vector<std::string> audio_events;
  std::vector<std::string> recent_events;
  double hype = 0;
  double velocity = 0;
  std::uint32_t unique_users = 0;
  std::string top_emote;
  double sentiment = 0;
  std::string mood = "neutral";
  double rms_db = -60.0;
  double peak_db = -60.0;
  double crest_factor = 0.0;
};

// The model's answer; every key is required (read with model::read_json).
struct ClipVerdict {
  bool clip = false;
  double confidence = 0;
  std::string reason;
  double start_seconds_ago = 0;
  double duration_seconds = 0;
  static constexpr std::string_view json_name = "ClipVerdict";
  static constexpr auto json_fields() {
    using model::field;
    return model::FieldList{field("clip", &ClipVerdict::clip), field("confidence", &ClipVerdict::confidence),
                            field("reason", &ClipVerdict::reason),
                            field("start_seconds_ago", &ClipVerdict::start_seconds_ago),
                            field("duration_seconds", &ClipVerdict::duration_seconds)};
  }
};

extern const std::string_view kClipEvaluatorSystem;

std::string build_clip_signals_prompt(const ClipSignals& signals, std::uint32_t lookback_s);

// The reply as a ClipVerdict: all five keys required, none twice, nothing
// after the value; "Failed to parse AI clip verdict: <why> — raw: <reply>".
Result<ClipVerdict> parse_clip_verdict(std::string_view reply);

// Duration into [45, max] (45 when max is below 45 or not a number),
// confidence into [0, 1], start_seconds_ago to at least 0.
ClipVerdict clamp_verdict(ClipVerdict v, double max_duration_s);

awaitable<Result<ClipVerdict>> evaluate_clip_signals(LlmEnv env, const Config& config, const ClipSignals& signals,
                                                     std::uint32_t lookback_s, double max_duration_s);

}  // namespace vantorel::ai
