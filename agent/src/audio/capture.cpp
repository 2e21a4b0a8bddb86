/*
 * Moves audio from an ffmpeg child's output through a SampleDecoder into a SampleRing, from which
 * readers copy under the same mutex. start_audio_capture makes the ring and two watches and spawns
 * run_audio_capture: the stop watch asks the loop to end, the done watch reports that it has. The
 * loop alone owns the child and the decoder. Handle and task share just the ring and the watches,
 * so either may outlive the other.
 */
#include "audio/capture.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "infra/async_race.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "infra/spawn.hpp"
#include "infra/unicode.hpp"

namespace vantorel {

static_assert(std::endian::native == std::endian::little, "the f32le decoding copies bytes as they are");

// write_pos_ is the next slot to fill, which in a full ring also holds the oldest sample. Both
// branches copy in two blocks, up to the end of the storage and then from its start.
void SampleRing::push_samples(std::span<const float> in) {
  const std::size_t cap = samples_.size();
  const std::size_t count = in.size();
  if (count >= cap) {
    // Only the last `cap` samples survive; they fill the ring from write_pos on.
    std::span<const float> tail = in.subspan(count - cap);
    // write_pos_ stays put because a full lap ends where it began. With capacity 4, write_pos_ 1
    // and samples a to f, the tail is c d e f: c d e go to slots 1 to 3 and f to slot 0, leaving
    // the oldest, c, at write_pos_.
    const std::size_t first = cap - write_pos_;
    std::copy_n(tail.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(write_pos_));
    std::copy(tail.begin() + static_cast<std::ptrdiff_t>(first), tail.end(), samples_.begin());
  } else {
    // With capacity 5, write_pos_ 3 and 4 new samples, two go to slots 3 and 4, two to slots 0 and
    // 1, and write_pos_ becomes 7 % 5 = 2.
    const std::size_t first = std::min(count, cap - write_pos_);
    std::copy_n(in.begin(), first, samples_.begin() + static_cast<std::ptrdiff_t>(write_pos_));
    std::copy(in.begin() + static_cast<std::ptrdiff_t>(first), in.end(), samples_.begin());
    write_pos_ = (write_pos_ + count) % cap;
  }
  // Counts samples that were dropped too; latest() uses it to tell how much of the ring has been
  // filled.
  total_written_ += count;
}

std::vector<float> SampleRing::latest(std::size_t n) const {
  const std::size_t cap = samples_.size();
  // The limit by total_written_ keeps the zeros of a ring not yet full out of the result.
  const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>({n, total_written_, cap}));
  std::vector<float> out(m);
  // Adding cap first keeps the unsigned subtraction from wrapping; cap must not be 0. With cap 5,
  // write_pos_ 2 and m 3 the start is 4, so slot 4 is copied first, then slots 0 and 1.
  const std::size_t start = (write_pos_ + cap - m) % cap;
  const std::size_t first = std::min(m, cap - start);
  std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(start), first, out.begin());
  std::copy_n(samples_.begin(), m - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

// A 6-byte read gives one sample and keeps 2 bytes; a following 7-byte read uses 2 to finish that
// sample, yields one more and keeps 1.
void SampleDecoder::decode(std::span<const char> bytes, std::vector<float>& out) {
  std::size_t i = 0;
  if (carry_len_ > 0) {
    while (carry_len_ < 4 && i < bytes.size()) carry_[carry_len_++] = static_cast<unsigned char>(bytes[i++]);
    // Still unfinished: the whole input now sits in the carry, and the next call goes on from
    // there.
    if (carry_len_ < 4) return;
    float v;
    std::memcpy(&v, carry_, 4);
    out.push_back(v);
    carry_len_ = 0;
  }
  const std::size_t whole = (bytes.size() - i) / 4;
  const std::size_t base = out.size();
  if (whole > 0) {
    out.resize(base + whole);
    std::memcpy(out.data() + base, bytes.data() + i, whole * 4);
  }
  i += whole * 4;
  while (i < bytes.size()) carry_[carry_len_++] = static_cast<unsigned char>(bytes[i++]);
}

bool audio_source_allowed(std::string_view source) { return unicode::all_alnum_or(source, "._-:/\\ @()"); }

std::vector<std::string> capture_command(const std::string& ffmpeg, const std::string& source,
                                         std::uint32_t sample_rate) {
  if (!audio_source_allowed(source)) {
    log::error("Rejected audio source with invalid characters: " + source);
    // The program "false" ends at once without output, so a rejected name goes through the same
    // growing pauses as a source that cannot be opened.
    return {"false"};
  }
  return {ffmpeg, "-f", "pulse", "-i", source, "-ar", std::to_string(sample_rate), "-ac", "1", "-f", "f32le", "pipe:1"};
}

AudioCapture& AudioCapture::operator=(AudioCapture&& o) noexcept {
  if (this != &o) {
    // Tells the task of the old capture to stop before its signal is let go, without waiting for
    // it to end. The self-assignment test above keeps a handle from stopping its own capture.
    if (stop) stop->close();
    shared = std::move(o.shared);
    stop = std::move(o.stop);
    done = std::move(o.done);
    running = std::exchange(o.running, false);
    sample_rate = o.sample_rate;
  }
  return *this;
}

AudioCapture::~AudioCapture() {
  // The task takes a closed signal for a stop.
  if (stop) stop->close();
}

namespace {

struct ReadOutcome {
  boost::system::error_code ec;
  std::size_t n = 0;
};

awaitable<ReadOutcome> read_some(asio::posix::stream_descriptor& pipe, std::vector<char>& buf) {
  ReadOutcome r;
  r.n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, r.ec));
  co_return r;
}

}  // namespace

awaitable<void> run_audio_capture(std::string source, std::shared_ptr<CaptureShared> shared, Watch<bool>::Receiver stop,
                                  std::uint32_t sample_rate, CaptureOptions options) {
  auto ex = co_await asio::this_coro::executor;
  const std::string ffmpeg = options.ffmpeg_program.empty() ? ffmpeg_path() : options.ffmpeg_program;
  auto stopped = [&] { return stop.borrow() || stop.is_closed(); };
  auto stopped_line = [] { log::info("[audio_capture] capture loop stopped"); };
  std::vector<char> buf(CAPTURE_READ_BYTES);
  std::vector<float> decoded;
  // A read plus at most 3 carried bytes completes no more than 4096 samples, so this buffer never
  // has to grow.
  decoded.reserve(CAPTURE_READ_BYTES / 4 + 1);
  // A source that cannot be opened makes ffmpeg end at once: every run that
  // delivered no audio doubles the pause before the next, up to the limit,
  // so that a missing microphone costs a start now and then, not every
  // second. A run that delivered audio starts the pauses over.
  const auto longest_pause = std::max(options.restart_pause, options.max_restart_pause);
  auto pause = options.restart_pause;
  for (;;) {
    bool delivered = false;
    if (stopped()) {
      stopped_line();
      co_return;
    }
    log::info("[audio_capture] spawning ffmpeg for source: " + source);
    ProcessOptions p;
    p.argv = capture_command(ffmpeg, source, sample_rate);
    p.pipe_stdout = true;
    p.pipe_stderr = false;
    auto child = co_await ChildProcess::spawn(ex, p);
    if (!child) {
      log::error("[audio_capture] failed to spawn ffmpeg: " + child.error().message);
    } else {
      auto& proc = **child;
      if (!proc.stdout_pipe().is_open()) {
        log::error("[audio_capture] ffmpeg stdout not captured");
        proc.kill_and_reap();
      } else {
        SampleDecoder decoder;  // every ffmpeg starts with no leftover bytes
        for (;;) {
          // An empty result means the stop signal changed before the read finished.
          auto r = co_await unless_change(read_some(proc.stdout_pipe(), buf), stop);
          // Stopped while reading (a read cut short by the stop counts as stopped too).
          if (!r || (r->n == 0 && r->ec == asio::error::operation_aborted && stopped())) {
            proc.kill_and_reap();
            stopped_line();
            co_return;
          }
          // Bytes are used before the error code is looked at; a lasting error shows up again on
          // the next read.
          if (r->n > 0) {
            delivered = true;
            decoded.clear();
            decoder.decode(std::span<const char>(buf.data(), r->n), decoded);
            // A very short read may complete no sample, and then the lock is not taken.
            if (!decoded.empty()) {
              std::lock_guard lk(shared->mutex);
              shared->ring.push_samples(decoded);
            }
            continue;
          }
          if (r->ec == asio::error::eof || !r->ec)
            log::warn("[audio_capture] ffmpeg stdout closed (EOF)");
          else
            log::warn("[audio_capture] read error: " + r->ec.message());
          break;
        }
        // After a read error ffmpeg may still be running, so it is killed and reaped before a new
        // one starts.
        proc.kill_and_reap();
        if (stopped()) {
          stopped_line();
          co_return;
        }
        if (delivered) pause = options.restart_pause;
        log::warn(fmt::format("[audio_capture] ffmpeg exited, restarting in {:g}s...",
                              std::chrono::duration<double>(pause).count()));
      }
    }
    const bool elapsed = co_await sleep_unless_change(pause, stop);
    // With the default options, runs without audio are followed by pauses of 1, 2, 4, 8, 16 and
    // then 30 seconds. A failed spawn counts as such a run.
    pause = std::min(pause * 2, longest_pause);
    if (!elapsed && stopped()) {
      stopped_line();
      co_return;
    }
  }
}

AudioCapture start_audio_capture(asio::any_io_executor ex, const std::string& source, CaptureOptions options) {
  AudioCapture cap;
  cap.shared = std::make_shared<CaptureShared>();
  cap.stop = std::make_shared<Watch<bool>>(ex, false);
  cap.done = std::make_shared<Watch<bool>>(ex, false);
  cap.running = true;
  cap.sample_rate = CAPTURE_SAMPLE_RATE;
  // The receiver is subscribed before the handle is returned, so even an immediate stop reaches
  // the task. The final callback keeps its own reference to `done` and can report the end after
  // the handle is gone.
  spawn_detached(
      ex, run_audio_capture(source, cap.shared, cap.stop->subscribe(), CAPTURE_SAMPLE_RATE, options),
      [](const std::string& error) {
        log::error("[audio_capture] capture task failed", {{"error", error}});
      },
      nullptr, [done = cap.done] { done->send(true); });
  return cap;
}

std::vector<float> latest_samples(const AudioCapture& capture, std::size_t n) {
  if (!capture.shared) return {};
  std::lock_guard lk(capture.shared->mutex);
  return capture.shared->ring.latest(n);
}

std::uint64_t captured_sample_count(const AudioCapture& capture) {
  if (!capture.shared) return 0;
  std::lock_guard lk(capture.shared->mutex);
  return capture.shared->ring.total_written();
}

awaitable<void> stop_audio_capture(AudioCapture& capture) {
  if (!capture.stop) co_return;
  capture.stop->send(true);
  // The signal above is sent on every call, but only the first call on a running capture waits for
  // the end.
  if (!std::exchange(capture.running, false)) co_return;
  auto rx = capture.done->subscribe();
  // The value is checked before waiting, so a task that has already ended does not leave the
  // caller waiting for another change.
  while (!rx.borrow_and_update()) {
    const bool open = co_await rx.changed();
    if (!open) break;
  }
}

}  // namespace vantorel
