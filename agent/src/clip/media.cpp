#include "clip/media.hpp"

#include <fmt/format.h>

#include "common/text.hpp"
#include "infra/async_race.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/process.hpp"

namespace vantorel {

MediaTools default_media_tools() {
  MediaTools t;
  t.ffmpeg = ffmpeg_path();
  t.ffprobe = ffprobe_path();
  return t;
}

namespace {

awaitable<std::string> drain(asio::posix::stream_descriptor& pipe) {
  if (!pipe.is_open()) co_return std::string();
  co_return co_await read_all(pipe, 16 << 20);
}

awaitable<ToolRun> finish(ChildProcess& child) {
  auto [out, err] = co_await (drain(child.stdout_pipe()) && drain(child.stderr_pipe()));
  ToolRun run;
  run.out = std::move(out);
  run.err = std::move(err);
  run.status = co_await child.wait();
  co_return run;
}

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
  auto ex = co_await asio::this_coro::executor;
  auto spawned = ChildProcess::spawn(ex, opts);
  if (!spawned) co_return std::unexpected(ToolError{ToolError::Kind::start, spawned.error().message});
  std::unique_ptr<ChildProcess> child = std::move(*spawned);
  asio::steady_timer timer(ex, limit);
  auto raced = co_await (finish(*child) || timer.async_wait(use_awaitable));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  child->kill_and_reap();
  co_return std::unexpected(
      ToolError{ToolError::Kind::timeout,
                fmt::format("timed out after {}s", std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
}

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
