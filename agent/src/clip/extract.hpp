#pragma once
// Cutting a time range out of a recording by stream copy, with one retry
// without moving the index to the front, and measuring the cut (its header's
// duration, else ffprobe).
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
  double duration = 0;  // measured, or the requested one when no measurement gives one
  std::uint64_t size = 0;
  // Where the bytes are while the cut is not yet committed to `path` (a hidden
  // name beside it); empty once they are at `path`.
  std::string partial_path;
};

// A cut clip as clip triggering hands it on. The JSON form leaves the metadata out.
struct ExtractedClip {
  std::string path;  // the cut's name (the stored clip's file gets its id in front)
  double duration = 0;
  std::uint64_t size = 0;
  // The complete cut under its hidden partial name until clip creation moves
  // it to the stored clip's name (after the row is written); empty when the
  // file is already at `path`.
  std::string partial_path;
  TriggerType trigger = TriggerType::Manual;
  std::string recording_path;
  double start_seconds = 0;
  double end_seconds = 0;  // start_seconds + duration
  std::optional<nlohmann::json> metadata;
};

// Whether [start, end] seconds can be cut: both finite, start at least 0 and
// before end; else the refusal's text.
std::optional<std::string> clip_range_problem(double start, double end);

// Cuts [start, end] of `recording` into `output`. ffmpeg writes a fresh
// hidden file beside `output` (created here, so no link there is followed);
// the complete cut is then renamed over whatever is at `output`, or, with
// `commit` false, left under its partial name for the caller to move
// (ExtractResult::partial_path). A failed cut removes what it wrote; a cut
// that ran out of space says so. The error texts are those the clip routes
// pass on; a run over its time limit is killed and fails with "ffmpeg timed
// out: ...".
awaitable<std::expected<ExtractResult, std::string>> extract_clip(const MediaTools& tools, std::string recording,
                                                                  std::string output, double start, double end,
                                                                  bool commit = true);

// Creates the empty file a program then writes in place of `target`: a fresh
// partial name beside it (see partial_output_path), created exclusively and
// without following a link. Its path, or the system's error.
std::expected<std::string, std::string> reserve_partial_output(const std::string& target);

// Whether a program's error output tells that its output's file system is full.

// The clip's JSON form: path, duration, size, trigger, recording_path, start_seconds, end_seconds.
std::string extracted_clip_json(const ExtractedClip& c);

}  // namespace vantorel
