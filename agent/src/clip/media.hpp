#pragma once
// The ffmpeg and ffprobe runs of the clip engine: the located programs, their
// time limits, and the program runner's outcome told as a start failure or a
// time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/job_limit.hpp"
#include "infra/process.hpp"

namespace vantorel {

// The programs, the time limits of the media runs, and the bounds on how
// many cuts and renders run at once (none: no bound).
struct MediaTools {
  std::string ffmpeg;
  std::string ffprobe;
  std::chrono::milliseconds cut_limit{120000};
  std::chrono::milliseconds probe_limit{30000};
  std::chrono::milliseconds transcode_limit{1800000};
  std::shared_ptr<JobLimit> cut_slots{};
  std::shared_ptr<JobLimit> render_slots{};
};

// ffmpeg and ffprobe as located once per process, with the default limits
// and a bound of their own on cuts and on renders: the machine's cores, or
// VANTOREL_MEDIA_JOBS when that is a number above 0.
MediaTools default_media_tools();

// A run that ended by itself (timed_out is never set).
using ToolRun = CapturedRun;

struct ToolError {
  enum class Kind { start, timeout } kind = Kind::start;
  std::string message;  // the system error, or "timed out after {}s"
};

// Runs argv (argv[0] the program) through the program runner with each of
// standard output and standard error captured (up to 16 MiB) or sent to the
// null device; waits for the end, at most `limit`, then kills and reaps it.
awaitable<std::expected<ToolRun, ToolError>> run_media_tool(std::vector<std::string> argv, bool capture_stdout,
                                                            bool capture_stderr, std::chrono::milliseconds limit);

// The same run with every option of the child given (its environment, for one).
awaitable<std::expected<ToolRun, ToolError>> run_tool(ProcessOptions opts, std::chrono::milliseconds limit);

// The last `n` Unicode scalar values of UTF-8 text.
std::string last_chars(const std::string& text, std::size_t n);

}  // namespace vantorel
