#pragma once
// The runner every ffmpeg and ffprobe call of the clip engine goes through:
// the located program, the captured output, an asynchronous wait and a time
// limit after which the child is killed and reaped.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/process.hpp"

namespace vantorel {

// The programs and the time limits of the media runs.
struct MediaTools {
  std::string ffmpeg;
  std::string ffprobe;
  std::chrono::milliseconds cut_limit{120000};
  std::chrono::milliseconds probe_limit{30000};
  std::chrono::milliseconds transcode_limit{1800000};
};

// ffmpeg and ffprobe as located once per process, with the default limits.
MediaTools default_media_tools();

struct ToolRun {
  int status = 0;  // exit code, or -N when killed by signal N
  std::string out;
  std::string err;
};

struct ToolError {
  enum class Kind { start, timeout } kind = Kind::start;
  std::string message;  // the system error, or "timed out after {}s"
};

// Runs argv (argv[0] the program) with standard input on the null device and
// each of standard output and standard error captured or sent to the null
// device; waits for the end, at most `limit`, then kills and reaps it.
awaitable<std::expected<ToolRun, ToolError>> run_media_tool(std::vector<std::string> argv, bool capture_stdout,
                                                            bool capture_stderr, std::chrono::milliseconds limit);

// The same run with every option of the child given (its environment, for one).
awaitable<std::expected<ToolRun, ToolError>> run_tool(ProcessOptions opts, std::chrono::milliseconds limit);

// The last `n` Unicode scalar values of UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n);

}  // namespace vantorel
