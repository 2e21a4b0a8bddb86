#pragma once
// The local speech-to-text engines: which command a backend runs, the
// environment it runs in, and one chunk run through whisper-cli or
// faster-whisper (its GPU fallbacks: float16, then the CPU).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "audio/chunk.hpp"
#include "infra/async.hpp"

namespace vantorel {

// The outside programs and their limits.
struct EngineTools {
  std::string ffmpeg{};  // empty: the located ffmpeg
  std::chrono::milliseconds time_limit{60000};
  std::chrono::milliseconds probe_limit{10000};  // the engine's --help at start
  // The directories of CUDA libraries put in front of LD_LIBRARY_PATH when they exist.
  std::vector<std::string> cuda_library_dirs{"/opt/cuda/lib64", "/usr/local/cuda/lib64", "/usr/lib/x86_64-linux-gnu"};
};

// The LD_LIBRARY_PATH for the engine: the existing of `cuda_dirs` joined
// with ":", then the inherited value; empty when both are.
std::string engine_library_path(const std::vector<std::string>& existing_cuda_dirs, std::string_view inherited);

// Where the engine of `backend` is run from, and whether it is local.
struct EngineChoice {
  std::string engine_path;
  bool local = false;
};
EngineChoice choose_engine(const std::string& backend, const std::string& data_dir,
                           const std::string& startup_engine_path);

// Runs the engine's --help once, at most `tools.probe_limit` (then it is
// killed and reaped); false when it cannot start, fails or runs too long.
awaitable<bool> probe_engine(const std::string& engine, const EngineTools& tools);

// The chunk through whisper-cli: its text on standard output.
awaitable<ChunkOutcome> transcribe_with_whisper_cpp(const ChunkInputs& in, const EngineTools& tools);

// The chunk through faster-whisper: its JSON result in `in.stt_dir` (read on
// `pool`), else its standard output; a cuBLAS failure on the GPU is retried
// with float16, then on the CPU, and the outcome says which was used.
awaitable<ChunkOutcome> transcribe_with_faster_whisper(asio::thread_pool& pool, const ChunkInputs& in,
                                                       const EngineTools& tools);

}  // namespace vantorel
