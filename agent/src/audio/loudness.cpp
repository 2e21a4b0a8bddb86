/*
 * Runs ffmpeg over a chunk with the null muxer, so no audio is written, and reads the measurements
 * from its standard error. The two functions treat failure differently: the silence gate passes a
 * run error to its caller, while the level measurement falls back to defaults.
 */
#include "audio/loudness.hpp"

#include "audio/engine_output.hpp"
#include "audio/tool_run.hpp"
#include "common/text.hpp"

namespace vantorel {

awaitable<Result<bool>> chunk_is_quiet(const std::string& ffmpeg, const std::string& wav, float threshold_db,
                                       std::chrono::milliseconds limit) {
  std::vector<std::string> argv{ffmpeg, "-i", wav, "-af", "volumedetect", "-f", "null", "/dev/null"};
  auto gate = co_await run_transcriber_tool(std::move(argv), std::nullopt, limit);
  if (!gate) co_return fail(gate.error());
  auto mean = parse_mean_volume(text::utf8_lossy(gate->err));
  // An unreadable mean counts as not quiet. With a threshold of -45, a mean of -52.1 gives true,
  // and no mean gives false.
  co_return mean&&* mean < threshold_db;
}

awaitable<ChunkLevels> chunk_levels(const std::string& ffmpeg, const std::string& wav,
                                    std::chrono::milliseconds limit) {
  std::vector<std::string> argv{ffmpeg, "-i", wav, "-af", "astats=metadata=1:reset=0", "-f", "null", "/dev/null"};
  auto levels = co_await run_transcriber_tool(std::move(argv), std::nullopt, limit);
  ChunkLevels l;
  // A failed run is not reported: the levels are returned with the defaults from ChunkLevels. Each
  // value also falls back by itself when its line is absent or unreadable.
  if (levels) {
    const std::string err = text::utf8_lossy(levels->err);
    l.rms_db = parse_astats_value(err, "RMS level dB").value_or(l.rms_db);
    l.peak_db = parse_astats_value(err, "Peak level dB").value_or(l.peak_db);
    l.crest_factor = parse_astats_value(err, "Crest factor").value_or(l.crest_factor);
  }
  co_return l;
}

}  // namespace vantorel
