#include "ai/review_loop.hpp"

#include <vector>

#include "ai/review.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel::ai {

awaitable<void> run_review_loop(std::shared_ptr<AppState> state, Queue<std::int64_t>::Receiver queue,
                                std::chrono::milliseconds period) {
  log::info("AI clip review batch loop started");
  auto shutdown = state->shutdown_flag->subscribe();
  for (;;) {
    const bool stop = co_await wait_or_shutdown(shutdown, period);
    if (stop) {
      log::info("AI clip review batch loop: shutdown received");
      co_return;
    }
    std::vector<std::int64_t> batch;
    while (auto id = queue.try_recv()) batch.push_back(*id);
    if (batch.empty()) continue;
    log::info("AI clip review batch: processing", {{"count", batch.size()}});
    for (std::int64_t id : batch) {
      auto r = co_await review_clip(ai_context(*state), id, true);
      if (!r) log::warn("AI clip batch review failed", {{"clip_id", id}, {"error", r.error().message}});
    }
  }
}

}  // namespace vantorel::ai
