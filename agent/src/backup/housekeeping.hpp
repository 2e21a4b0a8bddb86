#pragma once
// Housekeeping: the hourly purge of old rows (chat messages, events,
// transcriptions, viewer snapshots and clips soft-deleted long ago) while
// "housekeeping_enabled" is exactly "true", then PRAGMA optimize. A purged
// clip takes its files with it.
//
// A purge runs in batches on the shared connection: each batch deletes a
// bounded number of rows in a transaction of its own under its own hold of
// the lock, and the purge pauses between batches, so the handlers and the
// other writers get the database in between however much there is to delete.
#include <chrono>
#include <cstdint>
#include <memory>

#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::db {
struct PurgeTable;
}

namespace vantorel::backup {

// How a purge paces its batches: it starts at `first_rows` rows, doubles
// while a batch takes less than half of `target` and halves (down to
// `min_rows`) while one takes longer, never past `max_rows`.
struct PurgePacing {
  std::int64_t first_rows = 1000;
  std::int64_t min_rows = 100;
  std::int64_t max_rows = 10000;
  std::chrono::milliseconds target{50};
  // Between two batches, with the lock released: long enough for a writer
  // of another connection that waits for the write lock to get it.
  std::chrono::milliseconds pause{20};
};

struct PurgeOutcome {
  std::int64_t deleted = 0;
  int batches = 0;
  std::int64_t largest_batch = 0;  // rows
  std::int64_t files_removed = 0;  // clip and subtitle files of purged clips
};

// Deletes the rows of `table` older than `days` days (at least 1) batch by
// batch until a batch finds fewer than it may delete. After each batch of
// clips, the clip and subtitle files that only its rows named are removed
// from the clips folder (never a file outside it). A failing batch ends
// the purge with its error; the batches before it stay deleted.
awaitable<Result<PurgeOutcome>> purge_in_batches(AppState& state, const db::PurgeTable& table, std::int64_t days,
                                                 PurgePacing pacing = {});

struct HousekeepingTiming {
  std::chrono::milliseconds first_delay{10000};
  std::chrono::milliseconds period{3600000};
  PurgePacing pacing{};
};

// One pass: reads the settings and, when housekeeping is on, purges every
// table whose retention is at least one day.
awaitable<void> run_housekeeping_pass(AppState& state, PurgePacing pacing = {});

// The pass 10 s after the start and then every hour, until shutdown.
awaitable<void> run_housekeeping_task(std::shared_ptr<AppState> state, Watch<bool>::Receiver shutdown,
                                      HousekeepingTiming timing = {});

}  // namespace vantorel::backup
