#pragma once
// Backups and restores of the running agent: the blocking work of
// backup/local.hpp and backup/restore.hpp on the blocking pool, on
// connections of their own (never the shared one), with the database file
// and data directory of the agent's state.
//
// They run one at a time: each job waits for the lock of backups
// (AppState::backup_runs) on the event loop before it takes a thread of the
// blocking pool, so jobs queued behind a long one hold no thread.
#include <cstdint>
#include <filesystem>

#include "backup/local.hpp"
#include "backup/restore.hpp"
#include "core/config.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::backup {

// The folder that holds vantorel.db.
std::filesystem::path data_dir_of(const AppState& state);

// backup_and_prune of `db` into the backups folder of `data`, keeping
// `keep` files, once `runs` is held.
awaitable<Result<LocalBackup>> run_backup_job(AsyncMutex& runs, asio::thread_pool& pool, std::filesystem::path db,
                                              std::filesystem::path data, std::uint64_t keep);

// How many backup files a run keeps: backup_local_retention in effect
// (parse_backup_retention), 7 without a row or for a text it refuses.
std::uint64_t local_retention(const Config& config);

// backup_and_prune of the agent's database, keeping the retention in effect
// when the job's turn comes; manual and automatic backups alike.
awaitable<Result<LocalBackup>> run_backup_job(AppState& state);

// restore_backup_file of `backup` into the agent's database.
awaitable<Status> run_restore_job(AppState& state, std::filesystem::path backup, AfterChecks after_checks = {});

// What a killed agent left of backups, cloud downloads and restores (the
// work files of a backup run, partial outputs in the backups folder, the
// restore's decompressed copy) beside the database `db_path`, removed.
// Blocking; for the start of the agent, before it serves anything, when no
// job can run.
void remove_backup_leftovers(const std::filesystem::path& db_path);

}  // namespace vantorel::backup
