#pragma once
// The status broadcast: the platforms' live statistics with their top
// supporters on the event stream every 30 s, and the viewer snapshots.
#include <chrono>
#include <memory>

#include "chat/hub.hpp"
#include "core/task_spawner.hpp"
#include "infra/async.hpp"

namespace vantorel {

struct AppState;
using SharedSupporterTotals = std::shared_ptr<AsyncLocked<SupporterTotals>>;

struct StatusBroadcastTiming {
  std::chrono::milliseconds period{30000};
  std::chrono::milliseconds offline_reset{300000};
};

// Every period: publishes "stream-stats" with each platform's top three
// supporters, caches the snapshot, forgets the supporters after a long
// offline spell, and starts the viewer-snapshot job while live and watched.
awaitable<void> run_status_broadcast_task(ShutdownReceiver shutdown, std::shared_ptr<ChatHub> hub,
                                          SharedSupporterTotals supporters, std::shared_ptr<AppState> state,
                                          StatusBroadcastTiming timing = {});

// The top-three list of every platform, taken from `totals`, placed into `stats`.
void fill_top_supporters(StreamStats& stats, const SupporterTotals& totals);

}  // namespace vantorel
