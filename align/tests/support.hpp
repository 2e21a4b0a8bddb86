#pragma once
// Helpers of the aligner's tests: temporary directories, WAV files written
// byte by byte, the generated models, and running the real binary.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/test_files.hpp"

namespace vantorel::align::test {

using test_files::TempDir;
using test_files::write_file;

// A RIFF/WAVE file image. `format` 1 is integer PCM, 3 is IEEE float; the
// samples are given as raw little-endian bytes.
std::string wav_bytes(std::uint16_t format, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data);
std::string pcm16(const std::vector<std::int16_t>& samples);
std::string float32(const std::vector<float>& samples);

// Samples of frames for the generated models: each 320-sample frame is zero
// except sample `winner`, which holds `level`; a negative winner leaves the
// frame all zero (every label equally likely).
std::vector<float> frames_choosing(const std::vector<int>& winners, float level = 1.0f);

// The path of a generated model ("ctc32", "rank2", ...), made on first use.
std::filesystem::path model(const std::string& name);

struct RunResult {
  int status = -1;  // exit status, or -signal
  std::string out;
  std::string err;
};

// Runs the built vantorel-align with `args`; `env` replaces the environment
// when given.
RunResult run_aligner(const std::vector<std::string>& args,
                      const std::optional<std::map<std::string, std::string>>& env = std::nullopt,
                      const std::filesystem::path& program = {});

}  // namespace vantorel::align::test
