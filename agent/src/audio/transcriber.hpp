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
// private directory (0700, made with mkdtemp under the temporary directory)
// for the task's lifetime; they are opened without following links. Every
// outside command and the cloud call run with a time limit.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture.hpp"
#include "audio/cloud_stt.hpp"
#include "db/transcriptions.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

class AppState;

inline constexpr std::uint32_t CHUNK_OVERLAP_SECONDS = 2;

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

// The outside programs and their limits.
struct EngineTools {
  std::string ffmpeg{};  // empty: the located ffmpeg
  std::chrono::milliseconds time_limit{60000};
  // The directories of CUDA libraries put in front of LD_LIBRARY_PATH when they exist.
  std::vector<std::string> cuda_library_dirs{"/opt/cuda/lib64", "/usr/local/cuda/lib64", "/usr/lib/x86_64-linux-gnu"};
};

// An error, no transcript (silence, nothing recognised, a skipped cloud
// chunk), or a transcript.
using ChunkOutcome = Result<std::optional<ChunkTranscript>>;

awaitable<ChunkOutcome> transcribe_chunk(asio::thread_pool& pool, ChunkInputs in, EngineTools tools = {});

// The number after `key` on the first line of ffmpeg's astats output that holds it.
std::optional<float> parse_astats_value(std::string_view stderr_text, std::string_view key);
// The value of the first "mean_volume:" line of ffmpeg's volumedetect output, if it parses.
std::optional<float> parse_mean_volume(std::string_view stderr_text);
// Whether a line of faster-whisper's standard output is progress noise.
bool skip_progress_line(std::string_view line);
// Text and words of faster-whisper's JSON result.
struct FasterWhisperResult {
  std::string text;
  std::vector<SttWord> words;
};
FasterWhisperResult parse_faster_whisper_json(const nlohmann::json& root);
// The LD_LIBRARY_PATH for the engine: the existing of `cuda_dirs` joined
// with ":", then the inherited value; empty when both are.
std::string engine_library_path(const std::vector<std::string>& existing_cuda_dirs, std::string_view inherited);

// The segment text after removing the words the previous tail repeats (at
// least 2, compared lower-cased).
std::string remove_overlap(const std::optional<std::string>& previous_tail, const std::string& text);
// The last min(n, word count) words of `text`, joined with single spaces.
std::string tail_words(std::string_view text, std::size_t n);

// Where the engine of `backend` is run from, and whether it is local.
struct EngineChoice {
  std::string engine_path;
  bool local = false;
};
EngineChoice choose_engine(const std::string& backend, const std::string& data_dir,
                           const std::string& startup_engine_path);

// Writes `samples` as a mono 32-bit float RIFF/WAVE file (created or
// truncated, mode 0600, never through a symbolic link).
Status write_chunk_wav(const std::string& path, std::span<const float> samples, std::uint32_t sample_rate);

// Seconds to whole milliseconds: toward zero, saturating, NaN as 0.
std::int64_t seconds_to_ms(double seconds);

// One transcribed segment as the transcriber hands it on.
struct TranscriptSegment {
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  float rms_db = -100.0f;
  float peak_db = -100.0f;
  float crest_factor = 1.0f;
  std::optional<TranscriptDetails> details;
};
// Called once per segment on the transcriber's own task; must not block.
using TranscriptSegmentHandler = std::function<void(const TranscriptSegment&)>;

// The row of `transcriptions` a segment becomes (without its stream id).
db::NewTranscription transcription_row(const TranscriptSegment& segment);

// Starts a clip for a cloud audio event: label ("applause detected") and the
// clip metadata object.
using AudioEventClipStarter = std::function<void(const std::string& label, const nlohmann::json& metadata)>;

struct AudioEventSwitches {
  bool applause = true;
  bool laughter = true;
  bool cheering = true;
  bool music = true;
};

// The event name "((Laughter))" is matched as: brackets off both ends, lower-cased.
std::string normalise_audio_event(std::string_view text);

// The live events of a cloud segment ("cloud-subtitle-chunk",
// "cloud-audio-event" for each event, "privacy-alert" for each entity) and a
// clip for each applause, laughter, cheering or music event whose switch is on.
void publish_cloud_results(const AppState& state, std::int64_t start_ms, std::int64_t end_ms,
                           const TranscriptDetails& details, const std::string& subtitle_format,
                           const AudioEventSwitches& switches, const AudioEventClipStarter& start_clip);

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
awaitable<void> run_transcriber(std::string startup_model, std::string startup_engine_path,
                                std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                TranscriptSegmentHandler on_segment, TranscriberOptions options = {});

}  // namespace vantorel
