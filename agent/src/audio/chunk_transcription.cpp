/*
 * Takes a chunk through a silence check, one of three engines and a loudness measurement, and
 * leaves at the first step that gives an error or no transcript.
 */
#include "audio/chunk_transcription.hpp"

#include "audio/cloud_chunk.hpp"
#include "audio/loudness.hpp"
#include "infra/ffmpeg.hpp"

namespace vantorel {

awaitable<ChunkOutcome> transcribe_chunk(asio::thread_pool& pool, ChunkInputs in, EngineTools tools) {
  const std::string ffmpeg = tools.ffmpeg.empty() ? ffmpeg_path() : tools.ffmpeg;
  auto quiet = co_await chunk_is_quiet(ffmpeg, in.wav_path, in.silence_threshold, tools.time_limit);
  if (!quiet) co_return fail(quiet.error());
  if (*quiet) co_return std::optional<ChunkTranscript>{};

  ChunkOutcome outcome;
  if (in.backend == "elevenlabs") {
    auto o = co_await transcribe_in_cloud(pool, in, ffmpeg, tools.time_limit);
    outcome = std::move(o);
  } else if (in.backend == "local-whisper-cpp") {
    auto o = co_await transcribe_with_whisper_cpp(in, tools);
    outcome = std::move(o);
  } else {
    auto o = co_await transcribe_with_faster_whisper(pool, in, tools);
    outcome = std::move(o);
  }
  // Errors and missing transcripts go back unchanged; past this line both layers of the outcome
  // hold a value.
  if (!outcome || !*outcome) co_return outcome;
  ChunkTranscript& c = **outcome;
  if (c.text.empty()) co_return std::optional<ChunkTranscript>{};

  // Measured last, so ffmpeg does this work only for chunks with text. `c` refers into `outcome`,
  // so the levels land in the returned transcript.
  const ChunkLevels levels = co_await chunk_levels(ffmpeg, in.wav_path, tools.time_limit);
  c.rms_db = levels.rms_db;
  c.peak_db = levels.peak_db;
  c.crest_factor = levels.crest_factor;
  co_return outcome;
}

}  // namespace vantorel
