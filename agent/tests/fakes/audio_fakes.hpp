#pragma once
// Stand-ins for the outside programs of the audio tests, written as scripts
// into a temporary directory: a microphone (in ffmpeg's place for the
// capture) that plays generated audio through the real ffmpeg in real time,
// and a speech-to-text engine (whisper-cli or faster-whisper) that answers
// from a script of runs. Also a reader of multipart/form-data bodies.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"

namespace vantorel::test {

// Ignores the pulse input it is given and writes f32le mono samples at
// 16 kHz to standard output through the real ffmpeg, at real-time pace.
// Every run appends its arguments (one line, tab-separated) to args.log and
// its process id to pids.log.
//
// With `other_runs_to_ffmpeg`, only a capture (arguments starting with
// "-f pulse") is played; every other run is the real ffmpeg with its own
// arguments and is not logged, so that one program can stand in for ffmpeg
// in the whole agent (its cuts, loudness checks and encodings too).
class FakeMicrophone {
public:
  // `lavfi_source`: the generated input, e.g. "sine=frequency=440:sample_rate=16000"
  // or "anullsrc=r=16000:cl=mono" for silence; `seconds`: how long each run plays.
  explicit FakeMicrophone(const std::string& lavfi_source = "sine=frequency=440:sample_rate=16000", double seconds = 60,
                          bool other_runs_to_ffmpeg = false);
  const std::filesystem::path& program() const { return program_; }
  std::vector<std::vector<std::string>> runs() const;
  std::vector<int> pids() const;

private:
  TempDir dir_;
  std::filesystem::path program_;
};

// A speech-to-text command. Each run takes the next entry of the script
// (the last one repeats) and records its arguments and the environment
// variables GLIBC_TUNABLES, CUDA_FORCE_PTX_JIT and LD_LIBRARY_PATH.
struct EngineRun {
  int exit_code = 0;
  std::string out{};                       // standard output
  std::string err{};                       // standard error
  std::optional<std::string> json_text{};  // written to <--output_dir>/<wav stem>.json
  double sleep_seconds = 0;                // before answering
};

class FakeEngine {
public:
  FakeEngine();
  const std::filesystem::path& program() const { return program_; }
  void script(const std::vector<EngineRun>& runs);

  struct Call {
    std::vector<std::string> args;  // without the program
    std::map<std::string, std::string> env;
  };
  std::vector<Call> calls() const;
  // The value after `flag` in the arguments of a call, if any.
  static std::optional<std::string> flag_value(const Call& c, const std::string& flag);

private:
  TempDir dir_;
  std::filesystem::path program_;
};

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// The parts of a multipart/form-data body, in order; the boundary comes
// from the Content-Type header value.
std::vector<FormPart> parse_multipart(const std::string& content_type, const std::string& body);

}  // namespace vantorel::test
