#pragma once
// The long-running tasks of the agent and the runtime's own three loops.
#include <chrono>
#include <memory>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "infra/async.hpp"
#include "state.hpp"

namespace vantorel {

using ShutdownReceiver = Watch<bool>::Receiver;
using SharedSupporterTotals = std::shared_ptr<AsyncLocked<SupporterTotals>>;

// Starts every long-running task once, in a fixed order, and returns.
void spawn_agent_tasks(std::shared_ptr<AppState> state, const Config& config,
                       Queue<std::int64_t>::Receiver review_queue);

// Spawns `task` detached. A task that ends while the shutdown flag is still
// down, or fails, is logged at ERROR with its name; nothing restarts it.
// A task spawned with `may_end` (the TikTok connector without a signing
// program) may return early without that being an error.
void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task, bool may_end = false);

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

// One recording-watcher step every `period`.
awaitable<void> run_recording_watcher_task(ShutdownReceiver shutdown, std::shared_ptr<ClipEngine> engine,
                                           std::chrono::milliseconds period = std::chrono::seconds(5));

// Once, after `delay`: ends the stream rows an earlier run left open,
// except the current one.
awaitable<void> close_orphan_streams(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                     std::chrono::milliseconds delay = std::chrono::seconds(30));

// Receives every chat line of the hub: counts it in the platform's
// statistics and, on each tick, publishes the collected lines as one
// "chat-batch", stores them in `chat_messages` for the current stream and
// publishes the clip engine "status". At shutdown it stores the lines of
// the unfinished tick and ends.
awaitable<void> run_chat_detection_task(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                        std::chrono::milliseconds tick = std::chrono::seconds(2));

// The top-three list of every platform, taken from `totals`, placed into `stats`.
void fill_top_supporters(StreamStats& stats, const SupporterTotals& totals);

}  // namespace vantorel
