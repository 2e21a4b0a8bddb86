#pragma once
// The one spawner of the agent's detached work: the long-running tasks, and
// the jobs (a clip cut, an upload, a piece of work per event) that nobody
// awaits. Each runs detached on the runtime and its failure is logged with
// its name; both build on infra/spawn.hpp.
#include <memory>
#include <string>

#include "infra/async.hpp"
#include "infra/spawn.hpp"

namespace vantorel {

struct AppState;

using ShutdownReceiver = Watch<bool>::Receiver;

// How a task is meant to end.
enum class TaskEnd {
  at_shutdown,  // runs until the shutdown flag: an earlier end is a fault
  by_design,    // may finish its work and return at any time (the orphaned-stream
                // closer after its one run, the TikTok connector without a signing program)
};

// Spawns `task` detached. A task that fails is logged at ERROR "task failed"
// with its name and the error; one of TaskEnd::at_shutdown that returns while
// the shutdown flag is still down is logged at ERROR "task ended
// unexpectedly"; one that ends by design logs "task finished" at DEBUG.
// Nothing restarts a task.
void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task,
                TaskEnd end = TaskEnd::at_shutdown);

// Spawns the job `job` detached on `ex` (the state's executor when not
// given) and counts it in state.jobs until it ends. A job that fails is
// logged at ERROR "job failed" with job=<name> and the error, or through
// `on_failure` when the job has a log text of its own.
void spawn_job(const AppState& state, std::string name, awaitable<void> job);
void spawn_job(asio::any_io_executor ex, const AppState& state, std::string name, awaitable<void> job);
void spawn_job(const AppState& state, awaitable<void> job, FailureLog on_failure);

}  // namespace vantorel
