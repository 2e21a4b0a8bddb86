#include "backup/jobs.hpp"

#include "core/app_state.hpp"
#include "infra/atomic_file.hpp"

namespace vantorel::backup {

std::filesystem::path data_dir_of(const AppState& state) {
  const std::filesystem::path db(state.db_path);
  return db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
}

awaitable<Result<LocalBackup>> run_backup_job(AsyncMutex& runs, asio::thread_pool& pool, std::filesystem::path db,
                                              std::filesystem::path data, std::uint64_t keep) {
  auto held = co_await runs.lock();
  co_return co_await blocking(pool, [&] { return backup_and_prune(db, data, keep); });
}

awaitable<Result<LocalBackup>> run_backup_job(AppState& state, std::uint64_t keep) {
  co_return co_await run_backup_job(*state.backup_runs, state.pool, state.db_path, data_dir_of(state), keep);
}

awaitable<Status> run_restore_job(AppState& state, std::filesystem::path backup, AfterChecks after_checks) {
  const std::filesystem::path db = state.db_path;
  auto held = co_await state.backup_runs->lock();
  co_return co_await blocking(state.pool, [&] { return restore_backup_file(backup, db, after_checks); });
}

awaitable<void> remove_backup_leftovers(AppState& state) {
  const std::string dir = backups_dir(data_dir_of(state)).string();
  const std::string db = state.db_path;
  auto held = co_await state.backup_runs->lock();
  co_await blocking(state.pool, [&] {
    (void)remove_partial_outputs(dir);
    remove_restore_leftovers(db);
  });
}

}  // namespace vantorel::backup
