#pragma once
// Reading the aligner's audio: a RIFF/WAVE file of 16 kHz mono samples.
#include <cstddef>
#include <string>
#include <vector>

#include "result.hpp"

namespace vantorel::align {

inline constexpr int kSampleRate = 16000;

// Above this many samples (about 4.6 hours) the file is refused.
inline constexpr std::size_t kMaxSamples = std::size_t{1} << 28;

// The samples of a 16 kHz mono WAV file as 32-bit floats, in file order.
// Integer samples are divided by 2^(bits - 1), so full scale maps onto
// [-1, 1); float samples are taken as they are. Nothing is resampled, mixed
// or normalised. The messages of the failures carry their step's prefix:
// "cannot open WAV: ", "expected 16kHz, got {}Hz", "expected mono, got {}
// channels", "error reading samples: ".
Result<std::vector<float>> read_wav_samples(const std::string& path);

}  // namespace vantorel::align
