#pragma once
// Backups and restores of the running agent: the blocking work of
// backup/local.hpp and backup/restore.hpp on the blocking pool, on
// connections of their own (never the shared one), with the database file
// and data directory of the agent's state.
#include <cstdint>
#include <filesystem>

#include "backup/local.hpp"
#include "backup/restore.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"

namespace vantorel {
class AppState;
}

namespace vantorel::backup {

// The folder that holds vantorel.db.
std::filesystem::path data_dir_of(const AppState& state);

// backup_and_prune of the agent's database, keeping `keep` files.
awaitable<Result<LocalBackup>> run_backup_job(AppState& state, std::uint64_t keep);

// restore_backup_file of `backup` into the agent's database.
awaitable<Status> run_restore_job(AppState& state, std::filesystem::path backup, AfterChecks after_checks = {});

}  // namespace vantorel::backup
