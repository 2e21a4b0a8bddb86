#pragma once
// The transcriber: while transcription is enabled and something is live it
// keeps a microphone capture running and, every `chunk_seconds`, cuts the
// latest `chunk_seconds` + 2 seconds into a WAV file, has it transcribed by
// a local engine command (whisper-cli, faster-whisper) or the relay's cloud
// speech-to-text, removes the words the overlap repeats, hands each segment
// to its callback, publishes "transcription" and, for cloud results, the
// subtitle, audio-event and privacy events and the audio-event clips.
//
// Scratch files (the chunk WAV and the engine's JSON output) live in a
// private scratch directory under the temporary directory for the task's
// lifetime; they are opened without following links. Every outside command
// and the cloud call run with a time limit.
#include <chrono>
#include <memory>
#include <string>

#include "audio/capture.hpp"
#include "audio/cloud_events.hpp"
#include "audio/stt_engine.hpp"
#include "audio/transcript_segment.hpp"
#include "infra/async.hpp"

namespace vantorel {

class AppState;

struct TranscriberOptions {
  CaptureOptions capture{};
  EngineTools tools{};
  std::chrono::milliseconds blocked_pause{5000};  // a backend that lacks its key or the relay
  std::chrono::milliseconds idle_pause{2000};     // disabled, or nothing live
  std::string temp_dir{};                         // empty: TMPDIR, else /tmp
  // Starts the clip of a cloud audio event; when empty the request is only logged.
  AudioEventClipStarter start_clip{};
};

// The transcriber task: runs until the shutdown flag (or its sender is gone).
// The model and engine paths are those of the configuration in effect at
// each chunk.
awaitable<void> run_transcriber(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                TranscriptSegmentHandler on_segment, TranscriberOptions options = {});

}  // namespace vantorel
