#pragma once
// One chunk of microphone audio on its way to text: what it is transcribed
// with (the chunk file, the backend, the engine and the cloud route) and
// what comes out of it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/cloud_stt.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct TranscriptDetails {
  std::vector<SttAudioEvent> audio_events;
  std::vector<model::Entity> entities;
  std::vector<std::string> speakers;
  std::vector<SttWord> words;
  std::optional<std::string> subtitle_content;
};

struct ChunkTranscript {
  std::string text;  // trimmed, never empty
  float rms_db = -100.0f;
  float peak_db = -100.0f;
  float crest_factor = 1.0f;
  bool used_cpu_fallback = false;
  bool used_float16 = false;
  std::optional<TranscriptDetails> details;
};

// What one chunk is transcribed with.
struct ChunkInputs {
  std::string wav_path{};
  std::string engine_path{};
  std::string model{};
  std::string backend{};  // "elevenlabs", "local-whisper-cpp", anything else: faster-whisper
  std::string language{};
  std::string compute_device{};
  std::string data_dir{};
  std::string relay_url{};
  std::string relay_code{};
  std::string relay_token{};
  CloudSttOptions cloud{};
  std::uint32_t sample_rate = CAPTURE_SAMPLE_RATE;
  float silence_threshold = -55.0f;
  double duration_seconds = 0;  // of the audio in the chunk file
  bool force_cpu = false;
  bool use_float16 = false;
  std::string stt_dir{};  // where faster-whisper writes its JSON result
};

// An error, no transcript (silence, nothing recognised, a skipped cloud
// chunk), or a transcript.
using ChunkOutcome = Result<std::optional<ChunkTranscript>>;

}  // namespace vantorel
