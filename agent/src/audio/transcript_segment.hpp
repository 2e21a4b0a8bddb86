#pragma once
// One transcribed segment as the transcriber hands it on, and the row of
// `transcriptions` it becomes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "audio/chunk.hpp"
#include "db/transcriptions.hpp"

namespace vantorel {

// Seconds to whole milliseconds: toward zero, saturating, NaN as 0.
std::int64_t seconds_to_ms(double seconds);

struct TranscriptSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float rms_db = -100.0f;
  float peak_db = -100.0f;
  float crest_factor = 1.0f;
  std::optional<TranscriptDetails> details;
};
// Called once per segment on the transcriber's own task; must not block.
using TranscriptSegmentHandler = std::function<void(const TranscriptSegment&)>;

// The row of `transcriptions` a segment becomes (without its stream id).
db::NewTranscription transcription_row(const TranscriptSegment& segment);

}  // namespace vantorel
