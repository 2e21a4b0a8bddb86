#pragma once
// Checkpoints that never run under the shared connection's lock. SQLite
// checkpoints the write-ahead log in the commit that makes it long (1,000
// pages by default): the commit copies the log into the database file and
// syncs it, and on the shared connection every request waits for that. The
// shared connection hands its checkpoints off instead: its commits only note
// how long the log is, and a task checkpoints from a connection of its own
// (PASSIVE: it never waits for a writer or a reader, and they never wait for
// it).
//
//   auto log = std::make_shared<db::WalLength>();
//   db::hand_off_checkpoints(shared, log);
//   ... on the task, off the event loop:
//   if (log->due()) db::checkpoint_passive(own, *log);
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "db/sqlite.hpp"
#include "infra/async.hpp"
#include "infra/async_race.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

// The log's length in pages, as the shared connection's last commit saw it,
// and the length at the last checkpoint.
struct WalLength {
  // A log this long (or longer than the last checkpoint left it by as much)
  // is checkpointed: SQLite's own default.
  static constexpr int kCheckpointPages = 1000;
  std::atomic<int> pages{0};
  std::atomic<int> at_last_checkpoint{0};

  bool due() const {
    const int now = pages.load();
    const int last = at_last_checkpoint.load();
    // A log shorter than at the last checkpoint has started over.
    return now >= kCheckpointPages && (now < last || now - last >= kCheckpointPages || last == 0);
  }
};

// Switches `shared`'s own checkpoints off and makes its commits record the
// log's length in `length` (which the connection keeps until it closes).
Status hand_off_checkpoints(Db& shared, std::shared_ptr<WalLength> length);

// One PASSIVE checkpoint on `own` (not the shared connection): copies what
// no reader still needs, syncs, and records the length it checkpointed.
Status checkpoint_passive(Db& own, WalLength& length);

// Until shutdown: every `period`, a checkpoint on the blocking pool from a
// connection of its own on `path` when `length` says one is due.
awaitable<void> run_wal_checkpoints(asio::thread_pool& pool, std::filesystem::path path,
                                    std::shared_ptr<WalLength> length, Watch<bool>::Receiver shutdown,
                                    std::chrono::milliseconds period = std::chrono::milliseconds(250));

}  // namespace vantorel::db
