#pragma once
// The loudness of a chunk file as ffmpeg measures it: the mean volume of the
// silence gate (volumedetect) and the levels kept with a segment (astats).
#include <chrono>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

// Whether the chunk's mean volume is known and below `threshold_db`; an
// error when ffmpeg cannot run or runs past `limit`.
awaitable<Result<bool>> chunk_is_quiet(const std::string& ffmpeg, const std::string& wav, float threshold_db,
                                       std::chrono::milliseconds limit);

struct ChunkLevels {
  float rms_db = -100.0f;
  float peak_db = -100.0f;
  float crest_factor = 1.0f;
};

// The chunk's RMS and peak levels and crest factor; each one ffmpeg does not
// give keeps its default.
awaitable<ChunkLevels> chunk_levels(const std::string& ffmpeg, const std::string& wav, std::chrono::milliseconds limit);

}  // namespace vantorel
