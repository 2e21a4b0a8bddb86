#pragma once
// Housekeeping: the hourly purge of old rows (chat messages, events,
// transcriptions, viewer snapshots and clips soft-deleted long ago) while
// "housekeeping_enabled" is exactly "true", then PRAGMA optimize.
#include <chrono>
#include <memory>

#include "infra/async.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::backup {

struct HousekeepingTiming {
  std::chrono::milliseconds first_delay{10000};
  std::chrono::milliseconds period{3600000};
};

// One pass: reads the settings and, when housekeeping is on, purges every
// table whose retention is at least one day.
awaitable<void> run_housekeeping_pass(AppState& state);

// The pass 10 s after the start and then every hour, until shutdown.
awaitable<void> run_housekeeping_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                      HousekeepingTiming timing = {});

}  // namespace vantorel::backup
