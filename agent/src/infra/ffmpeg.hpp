#pragma once
// Where ffmpeg and ffprobe are, resolved once per process, and the probe of
// the encoders the installed ffmpeg offers and this machine can run.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {

// VANTOREL_<X> override, beside the executable, in "resources" beside it, else
// the bare name for a PATH search. Never fails.
std::string locate_tool(const std::string& program, const std::string& env_var);

const std::string& ffmpeg_path();
const std::string& ffprobe_path();

// The directory of the running executable, or empty when unknown.
std::string executable_dir();

struct EncoderSupport {
  std::vector<std::string> gpu;
  bool libx265 = false;
  bool libsvtav1 = false;
  bool libopus = false;
};

// Scans `ffmpeg -encoders` output.
EncoderSupport parse_encoder_list(std::string_view output);

// Whether `name` is one of the hardware encoders the scan above looks for.
bool is_hardware_encoder_name(std::string_view name);

struct EncoderProbeOptions {
  std::string ffmpeg{};                    // empty: the located ffmpeg
  std::chrono::milliseconds limit{10000};  // each run of ffmpeg
  // Where the answer is kept between runs for the binary it was found with
  // (infra/encoder_store.hpp); empty: found afresh at every start.
  std::string answer_file{};
};

// Runs `ffmpeg -encoders` once (at most `limit`) and parses its list; empty
// when ffmpeg cannot run or does not answer in time.
awaitable<EncoderSupport> probe_encoders(EncoderProbeOptions options = {});

// Encodes a few frames of a generated picture with `encoder`, with no more
// options than a render gives it (at most `limit`): whether this machine can
// really use an encoder that ffmpeg lists. The failure's reason otherwise:
// of kind Outside when the encode failed, Unavailable when there is no
// verdict (ffmpeg could not be started, or did not end in time).
awaitable<Status> try_encoder(const std::string& encoder, EncoderProbeOptions options = {});

// The encoders of this run of the agent: ffmpeg's list with every hardware
// encoder that cannot encode here left out. Found once, off the start path
// (start()), and then the one answer every render and transcode uses. The
// listed hardware encoders are tried side by side; with an answer file, a
// start with the same ffmpeg binary reads the answer instead of probing.
class EncoderCheck {
public:
  // No answer until start() has found it.
  explicit EncoderCheck(asio::any_io_executor ex);
  // The answer known from the outset (a test's, or none at all).
  EncoderCheck(asio::any_io_executor ex, EncoderSupport known);

  // Probes once, detached on `ex` (the answer file is read and written on
  // `pool`); later calls do nothing.
  void start(asio::thread_pool& pool, EncoderProbeOptions options = {});
  // The answer, once it is known (waits while the probe runs).
  awaitable<EncoderSupport> support() const;
  // A hardware encoder failed a real encode all the same: from now on the
  // answer names no hardware encoder. True the first time.
  bool drop_hardware();

private:
  asio::any_io_executor ex_;
  std::shared_ptr<Watch<std::optional<EncoderSupport>>> answer_;
  std::mutex m_;
  bool started_ = false;
};

}  // namespace vantorel
