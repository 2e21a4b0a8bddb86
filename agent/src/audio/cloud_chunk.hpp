#pragma once
// A chunk through the relay's cloud speech-to-text: the WAV file encoded to
// Opus by ffmpeg, sent, and the transcript with its details (audio events,
// entities, speakers, words, subtitle) logged and handed back. An upstream
// failure skips the chunk.
#include <chrono>
#include <string>

#include "audio/chunk.hpp"
#include "infra/async.hpp"

namespace vantorel {

awaitable<ChunkOutcome> transcribe_in_cloud(asio::thread_pool& pool, const ChunkInputs& in, const std::string& ffmpeg,
                                            std::chrono::milliseconds limit);

}  // namespace vantorel
