#pragma once
// The one spawner of the agent's long-running tasks: each runs detached on
// the runtime and its end is logged with its name.
#include <memory>

#include "infra/async.hpp"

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

}  // namespace vantorel
