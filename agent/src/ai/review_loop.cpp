#include "ai/review_loop.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "ai/review.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"

namespace vantorel::ai {

awaitable<void> run_review_loop(std::shared_ptr<AppState> state, Queue<std::int64_t>::Receiver queue,
                                std::chrono::milliseconds period) {
  log::info("AI clip review batch loop started");
  auto shutdown = state->shutdown_flag->subscribe();
  std::vector<std::int64_t> again;      // asked again in the next batch
  std::map<std::int64_t, int> retries;  // the tries after the first, per clip
  for (;;) {
    const bool stop = co_await wait_or_shutdown(shutdown, period);
    if (stop) {
      log::info("AI clip review batch loop: shutdown received");
      co_return;
    }
    // The clips asked again (after an answer without a verdict) come first,
    // then everything queued since; a clip asked again waits one period, so
    // it never holds up the others.
    std::vector<std::int64_t> batch = std::move(again);
    again.clear();
    while (auto id = queue.try_recv()) batch.push_back(*id);
    if (batch.empty()) continue;
    log::info("AI clip review batch: processing", {{"count", batch.size()}});
    for (std::int64_t id : batch) {
      const int retried = retries.contains(id) ? retries[id] : 0;
      auto r = co_await review_clip(ai_context(*state), id, true, retried >= kReviewRetries);
      if (r && *r == ReviewOutcome::no_verdict) {
        retries[id] = retried + 1;
        if (std::find(again.begin(), again.end(), id) == again.end()) again.push_back(id);
        continue;
      }
      retries.erase(id);
      if (!r) log::warn("AI clip batch review failed", {{"clip_id", id}, {"error", r.error().message}});
    }
  }
}

}  // namespace vantorel::ai
