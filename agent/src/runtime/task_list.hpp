#pragma once
// The long-running tasks of the agent and the runtime's own three loops.
#include <chrono>
#include <memory>

#include "ai/clip_loop.hpp"
#include "audio/transcriber.hpp"
#include "backup/housekeeping.hpp"
#include "backup/task.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/transcriptions.hpp"
#include "infra/async.hpp"

namespace vantorel {

using ShutdownReceiver = Watch<bool>::Receiver;
using SharedSupporterTotals = std::shared_ptr<AsyncLocked<SupporterTotals>>;

// The waits of the agent's own tasks that tests shorten.
struct AgentTaskTiming {
  std::chrono::milliseconds orphan_delay{30000};   // until the orphaned-stream closer runs
  std::chrono::milliseconds review_period{60000};  // between two takes of the review queue
  ai::ClipLoopTiming clip_loop{};
  std::chrono::milliseconds obs_reconnect_pause{5000};
  std::chrono::milliseconds obs_gone{120000};  // unreachable broadcaster until its live period ends
  std::chrono::milliseconds relay_reconnect_pause{5000};
  std::chrono::milliseconds analyzer_delay{15000};     // until the live analyzer starts
  std::chrono::milliseconds suggestions_delay{20000};  // until the suggestions monitor starts
  backup::BackupTaskTiming backup{};
  backup::HousekeepingTiming housekeeping{};
};

// The waits the configuration sets, and those that the environment shortens
// for tests: VANTOREL_OBS_GONE_MS, VANTOREL_BACKUP_FIRST_DELAY_MS,
// VANTOREL_BACKUP_PERIOD_MS, VANTOREL_HOUSEKEEPING_FIRST_DELAY_MS and
// VANTOREL_HOUSEKEEPING_PERIOD_MS.
AgentTaskTiming task_timing(const Config& config);

// Starts every long-running task once, in a fixed order, and returns.
void spawn_agent_tasks(std::shared_ptr<AppState> state, AgentTaskTiming timing = {});

}  // namespace vantorel
