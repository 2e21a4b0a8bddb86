#pragma once
// Why a program run failed, told in one short text for error messages and
// API answers: the signal that ended it, or the last line of its error
// output that says something (ffmpeg's and ffprobe's banner, build
// configuration and progress lines are not that), or its exit status.
#include <optional>
#include <string>
#include <string_view>

#include "infra/process.hpp"

namespace vantorel {

// The last line of `err` that is neither blank nor one of the lines every
// run of ffmpeg or ffprobe prints (the version banner, "built with",
// "configuration:", the library versions, progress and summary lines);
// "Conversion failed!" and the like give way to the line before them.
// Invalid UTF-8 is replaced, surrounding white space trimmed, and a longer
// line cut to its last 500 characters. None when no line is left.
std::optional<std::string> last_meaningful_line(std::string_view err);

// The reason of a failed run: "killed by signal 11 (SIGSEGV)" when a signal
// ended it, else the last meaningful line of its error output, else its
// exit status in the form "exit status: 1".
std::string program_failure_reason(ExitStatus status, std::string_view err);
inline std::string program_failure_reason(const CapturedRun& run) {
  return run.timed_out ? std::string("timed out") : program_failure_reason(run.status, run.err);
}

// Whether a program's error output, or an error text, says the disk is full
// ("No space left on device").
bool reports_disk_full(std::string_view text);

}  // namespace vantorel
