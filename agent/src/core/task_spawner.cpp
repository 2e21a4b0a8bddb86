/*
 * Starts detached coroutines on an executor and logs how they end. Tasks also get a callback for
 * their end, while jobs are counted in state.jobs.
 */
#include "core/task_spawner.hpp"

#include "core/app_state.hpp"
#include "infra/log.hpp"

namespace vantorel {

// Only the pointer name is captured, so its text must outlive the task, as a string literal does.
void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task, TaskEnd end) {
  // A weak reference keeps the callback from prolonging the state's life.
  std::weak_ptr<AppState> weak = state;
  // Shared by both callbacks, so that a failed task is not also reported as ended.
  auto failed = std::make_shared<bool>(false);
  spawn_detached(
      state->executor, std::move(task),
      [name, failed](const std::string& error) {
        *failed = true;
        log::error("task failed", {{"task", name}, {"error", error}});
      },
      nullptr,
      [weak, name, end, failed] {
        if (*failed) return;
        auto s = weak.lock();
        if (end == TaskEnd::by_design)
          log::debug("task finished", {{"task", name}});
        else if (!s || !s->shutdown_flag->get())
          log::error("task ended unexpectedly", {{"task", name}});
      });
}

void spawn_job(const AppState& state, std::string name, awaitable<void> job) {
  spawn_job(state.executor, state, std::move(name), std::move(job));
}

void spawn_job(asio::any_io_executor ex, const AppState& state, std::string name, awaitable<void> job) {
  spawn_detached(std::move(ex), std::move(job), log_job_failure(std::move(name)), state.jobs);
}

void spawn_job(const AppState& state, awaitable<void> job, FailureLog on_failure) {
  spawn_detached(state.executor, std::move(job), std::move(on_failure), state.jobs);
}

}  // namespace vantorel
