#pragma once
// The chunk file the engines read: mono 32-bit float RIFF/WAVE.
#include <cstdint>
#include <span>
#include <string>

#include "infra/result.hpp"

namespace vantorel {

// Writes `samples` as a mono 32-bit float RIFF/WAVE file (created or
// truncated, mode 0600, never through a symbolic link).
Status write_chunk_wav(const std::string& path, std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace vantorel
