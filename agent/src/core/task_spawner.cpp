#include "core/task_spawner.hpp"

#include "core/app_state.hpp"
#include "infra/log.hpp"

namespace vantorel {

void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task, TaskEnd end) {
  std::weak_ptr<AppState> weak = state;
  asio::co_spawn(state->executor, std::move(task), [weak, name, end](std::exception_ptr e) {
    auto s = weak.lock();
    if (e) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {}
      log::error("task failed", {{"task", name}, {"error", what}});
    } else if (end == TaskEnd::by_design) {
      log::debug("task finished", {{"task", name}});
    } else if (!s || !s->shutdown_flag->get()) {
      log::error("task ended unexpectedly", {{"task", name}});
    }
  });
}

}  // namespace vantorel
