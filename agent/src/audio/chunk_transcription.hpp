#pragma once
// One chunk file to text: the silence gate (a quiet chunk runs no engine),
// the backend's route (the relay's cloud speech-to-text, whisper-cli or
// faster-whisper), then the loudness levels of a chunk that said something.
#include "audio/chunk.hpp"
#include "audio/stt_engine.hpp"
#include "infra/async.hpp"

namespace vantorel {

awaitable<ChunkOutcome> transcribe_chunk(asio::thread_pool& pool, ChunkInputs in, EngineTools tools = {});

}  // namespace vantorel
