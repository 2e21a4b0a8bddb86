/*
 * Runs one outside command under a time limit and turns a runner error or a timeout into a failed
 * result, so a caller that gets a CapturedRun knows the limit did not cut it short.
 */
#include "audio/tool_run.hpp"

#include <fmt/format.h>

#include "infra/log.hpp"

namespace vantorel {

awaitable<Result<CapturedRun>> run_transcriber_tool(std::vector<std::string> argv,
                                                    std::optional<std::vector<std::string>> env,
                                                    std::chrono::milliseconds limit) {
  ProcessOptions p;
  p.argv = std::move(argv);
  p.env = std::move(env);
  // Copied before p is moved into the runner, because the timeout message still needs it; an empty
  // argv gives an empty name.
  const std::string program = p.argv.empty() ? std::string() : p.argv[0];
  auto run = co_await run_program(std::move(p), limit);
  if (!run) co_return fail(run.error());
  if (run->timed_out) {
    const std::string what = fmt::format("{} timed out after {}s", program, seconds_text(limit));
    log::warn("[transcriber] " + what + ", killed");
    co_return fail(what);
  }
  co_return std::move(*run);
}

}  // namespace vantorel
