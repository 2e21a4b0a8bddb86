/*
 * Locates the media programs, bounds their parallel runs and turns a child process's outcome into
 * a result or a ToolError. run_media_tool packs its arguments into ProcessOptions and passes them
 * to run_tool, which maps a start failure and a time-out to their own kinds. A non-zero exit
 * status still comes back as a ToolRun, so the caller has to test it.
 */
#include "clip/media.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/process.hpp"

namespace vantorel {

MediaTools default_media_tools() {
  MediaTools t;
  t.ffmpeg = ffmpeg_path();
  t.ffprobe = ffprobe_path();
  std::size_t jobs = default_job_limit();
  if (auto v = env::get_nonempty("VANTOREL_MEDIA_JOBS"))
    if (auto n = text::parse_decimal<std::uint32_t>(*v); n && *n > 0) jobs = *n;
  // Two separate limits of the same size: with jobs at 4, four renders leave the four cut slots
  // free.
  t.cut_slots = JobLimit::make(jobs);
  t.render_slots = JobLimit::make(jobs);
  return t;
}

namespace {

constexpr std::size_t kMediaOutputLimit = std::size_t{16} << 20;

}  // namespace

awaitable<std::expected<ToolRun, ToolError>> run_media_tool(std::vector<std::string> argv, bool capture_stdout,
                                                            bool capture_stderr, std::chrono::milliseconds limit) {
  ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.pipe_stdout = capture_stdout;
  opts.pipe_stderr = capture_stderr;
  co_return co_await run_tool(std::move(opts), limit);
}

awaitable<std::expected<ToolRun, ToolError>> run_tool(ProcessOptions opts, std::chrono::milliseconds limit) {
  auto run = co_await run_program(std::move(opts), limit, kMediaOutputLimit);
  if (!run) co_return std::unexpected(ToolError{ToolError::Kind::start, run.error().message});
  if (run->timed_out)
    co_return std::unexpected(
        ToolError{ToolError::Kind::timeout,
                  fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
  co_return std::move(*run);
}

// With n = 1, "aé" (3 bytes) steps from 3 to 2, then over the continuation byte to 1, giving "é".
// An n beyond the text's length returns it whole.
std::string last_chars(const std::string& text, std::size_t n) {
  std::size_t pos = text.size();
  std::size_t taken = 0;
  while (pos > 0 && taken < n) {
    --pos;
    // Step back over continuation bytes to the start of the character.
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
    ++taken;
  }
  return text.substr(pos);
}

}  // namespace vantorel
