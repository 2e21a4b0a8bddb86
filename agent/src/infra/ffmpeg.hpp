#pragma once
// Where ffmpeg and ffprobe are, resolved once per process, and the probe of
// the encoders the installed ffmpeg offers.
#include <string>
#include <vector>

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

// Runs ffmpeg once and parses its list; empty when ffmpeg cannot run.
EncoderSupport probe_encoders();

}  // namespace vantorel
