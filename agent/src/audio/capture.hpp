#pragma once
// Microphone capture: one ffmpeg child reads a PulseAudio source as 16 kHz
// mono 32-bit float samples into a fixed 30-second ring in memory. The
// capture task restarts ffmpeg (after a pause that grows while ffmpeg keeps
// ending without audio) whenever it ends, until the capture is stopped. It writes no files, touches no database and
// publishes nothing; its only outputs are the ring and its log lines.
//
//   AudioCapture cap = start_audio_capture(ex, "alsa_input.usb-mic");
//   ...
//   std::vector<float> last = latest_samples(cap, cap.sample_rate * 12);
//   co_await stop_audio_capture(cap);
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/async.hpp"

namespace vantorel {

inline constexpr std::uint32_t CAPTURE_SAMPLE_RATE = 16000;
inline constexpr std::size_t SAMPLE_RING_CAPACITY = 30 * CAPTURE_SAMPLE_RATE;  // 30 s
inline constexpr std::size_t CAPTURE_READ_BYTES = 16384;

// The most recent samples, oldest overwritten first. Not locked itself:
// AudioCapture keeps it behind a mutex held only for the block copies.
class SampleRing {
public:
  explicit SampleRing(std::size_t capacity = SAMPLE_RING_CAPACITY) : samples_(capacity, 0.0f) {}

  // Appends in order; of more than the capacity only the last `capacity` stay.
  void push_samples(std::span<const float> in);
  // A copy of the most recent min(n, total_written, capacity) samples, oldest first.
  std::vector<float> latest(std::size_t n) const;

  std::size_t capacity() const { return samples_.size(); }
  std::size_t write_pos() const { return write_pos_; }
  std::uint64_t total_written() const { return total_written_; }

private:
  std::vector<float> samples_;
  std::size_t write_pos_ = 0;
  std::uint64_t total_written_ = 0;
};

// Turns the byte stream of ffmpeg's f32le output into samples, keeping the
// 0 to 3 bytes of an unfinished sample for the next read.
class SampleDecoder {
public:
  // Appends the samples `bytes` completes (little-endian 32-bit floats) to `out`.
  void decode(std::span<const char> bytes, std::vector<float>& out);
  std::size_t pending_bytes() const { return carry_len_; }

private:
  unsigned char carry_[4]{};
  std::size_t carry_len_ = 0;
};

// Whether `source` may reach ffmpeg: every character a Unicode letter or
// digit or one of "._-:/\ @()". The empty name is accepted.
bool audio_source_allowed(std::string_view source);

// The command line of one capture attempt: ffmpeg reading `source` from its
// pulse input, or the program "false" (no arguments) for a rejected name.
std::vector<std::string> capture_command(const std::string& ffmpeg, const std::string& source,
                                         std::uint32_t sample_rate);

struct CaptureOptions {
  std::string ffmpeg_program;  // empty: the located ffmpeg (VANTOREL_FFMPEG, ...)
  // The pause before a restart; it doubles after every run that delivered
  // no audio, up to max_restart_pause, and starts over after one that did.
  std::chrono::milliseconds restart_pause{1000};
  std::chrono::milliseconds max_restart_pause{30000};
};

struct CaptureShared {
  mutable std::mutex mutex;
  SampleRing ring;
};

// The handle of a running (or stopped) capture, owned by its one user.
// Dropping it without stopping counts as a stop; the task then ends at its
// next wait.
class AudioCapture {
public:
  AudioCapture() = default;
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&& o) noexcept;
  AudioCapture(const AudioCapture&) = delete;
  AudioCapture& operator=(const AudioCapture&) = delete;
  ~AudioCapture();

  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<Watch<bool>> stop;  // the stop signal, false while running
  std::shared_ptr<Watch<bool>> done;  // turns true once the task has ended
  bool running = false;               // the task has not been stopped through this handle
  std::uint32_t sample_rate = CAPTURE_SAMPLE_RATE;
};

// Starts the capture task for `source` on `ex` and returns at once; never
// fails (a bad source or a missing ffmpeg shows only in the log).
AudioCapture start_audio_capture(asio::any_io_executor ex, const std::string& source, CaptureOptions options = {});

// A copy of the most recent min(n, captured) samples, oldest first; empty
// before any audio arrived. Leaves the ring as it is.
std::vector<float> latest_samples(const AudioCapture& capture, std::size_t n);

// All samples written into the ring since it was made.
std::uint64_t captured_sample_count(const AudioCapture& capture);

// Sets the stop signal and waits until the task has ended (ffmpeg killed and
// reaped). A second call only repeats the signal. The ring stays readable.
awaitable<void> stop_audio_capture(AudioCapture& capture);

// The task body: runs ffmpeg, fills the ring and restarts ffmpeg after each
// end, until `stop` turns true or its sender is gone.
awaitable<void> run_audio_capture(std::string source, std::shared_ptr<CaptureShared> shared, Watch<bool>::Receiver stop,
                                  std::uint32_t sample_rate, CaptureOptions options);

}  // namespace vantorel
