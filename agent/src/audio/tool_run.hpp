#pragma once
// The transcriber's runs of outside programs (ffmpeg, the engines): through
// the program runner with the engine time limit; a run past it is killed,
// reaped, logged and reported as an error.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "infra/async.hpp"
#include "infra/process.hpp"
#include "infra/result.hpp"

namespace vantorel {

// `env` absent: the agent's child environment.
awaitable<Result<CapturedRun>> run_transcriber_tool(std::vector<std::string> argv,
                                                    std::optional<std::vector<std::string>> env,
                                                    std::chrono::milliseconds limit);

}  // namespace vantorel
