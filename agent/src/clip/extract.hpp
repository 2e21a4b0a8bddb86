#pragma once
// Cutting a time range out of a recording by stream copy, with one retry
// without moving the index to the front, and measuring the cut with ffprobe.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "clip/media.hpp"
#include "infra/async.hpp"
#include "model/enums.hpp"

namespace vantorel {

struct ExtractResult {
  std::string path;
  double duration = 0;  // measured, or the requested one when ffprobe gives none
  std::uint64_t size = 0;
};

// A cut clip as clip triggering hands it on. The JSON form leaves the metadata out.
struct ExtractedClip {
  std::string path;
  double duration = 0;
  std::uint64_t size = 0;
  TriggerType trigger = TriggerType::Manual;
  std::string recording_path;
  double start_seconds = 0;
  double end_seconds = 0;  // start_seconds + duration
  std::optional<nlohmann::json> metadata;
};

// Cuts [start, end] of `recording` into `output` (overwritten). The error
// texts are those the clip routes pass on; a run over its time limit is
// killed and fails with "ffmpeg timed out: ...".
awaitable<std::expected<ExtractResult, std::string>> extract_clip(const MediaTools& tools, std::string recording,
                                                                  std::string output, double start, double end);

// The clip's JSON form: path, duration, size, trigger, recording_path, start_seconds, end_seconds.
std::string extracted_clip_json(const ExtractedClip& c);

}  // namespace vantorel
