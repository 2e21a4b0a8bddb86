/*
 * Has ffmpeg turn one WAV file into Ogg/Opus bytes held in memory, passes them to cloud_transcribe
 * and folds the answer into a ChunkTranscript. The result takes one of three forms: a transcript,
 * an empty optional for a chunk to be skipped, or an error. The encoding and the request each get
 * the full limit, one after the other.
 */
#include "audio/cloud_chunk.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/tool_run.hpp"
#include "infra/log.hpp"

namespace vantorel {

awaitable<ChunkOutcome> transcribe_in_cloud(asio::thread_pool& pool, const ChunkInputs& in, const std::string& ffmpeg,
                                            std::chrono::milliseconds limit) {
  // "pipe:1" sends the output to stdout, which is how it arrives in enc->out. With no file name to
  // infer a container from, "-f ogg" has to name it.
  std::vector<std::string> argv{ffmpeg, "-i", in.wav_path, "-c:a", "libopus", "-b:a", "32k", "-f", "ogg", "pipe:1"};
  auto enc = co_await run_transcriber_tool(std::move(argv), std::nullopt, limit);
  if (!enc) co_return fail(enc.error());
  if (enc->status != 0) co_return fail("ffmpeg WAV→Opus encoding failed");
  relay::Access relay{in.relay_url, in.relay_code, in.relay_token};
  auto res = co_await cloud_transcribe(pool, std::move(enc->out), std::move(relay), in.language, in.cloud,
                                       in.duration_seconds, limit);
  if (!res) {
    if (res.error().kind == CloudSttError::Kind::Upstream) {
      log::warn("[transcriber] ElevenLabs upstream error — skipping chunk");
      // An empty optional is still a success, so the caller can tell a skipped chunk from a failed
      // one.
      co_return std::optional<ChunkTranscript>{};
    }
    co_return fail(res.error().text());
  }
  CloudTranscript& t = *res;
  // The logging has to come before the moves below, which empty these lists.
  for (const auto& e : t.audio_events)
    log::info(fmt::format("[cloud-stt] audio event: {} at {:.1f}s-{:.1f}s", e.text, e.start, e.end));
  if (!t.speakers.empty()) log::debug(fmt::format("[cloud-stt] speakers: {}", t.speakers));
  for (const auto& e : t.entities)
    log::warn(fmt::format("[cloud-stt] entity detected: {} ({})", e.entity_type, e.text));
  ChunkTranscript c;
  c.text = std::move(t.text);
  c.details = TranscriptDetails{std::move(t.audio_events), std::move(t.entities), std::move(t.speakers),
                                std::move(t.words), std::move(t.subtitle_content)};
  co_return std::optional<ChunkTranscript>(std::move(c));
}

}  // namespace vantorel
