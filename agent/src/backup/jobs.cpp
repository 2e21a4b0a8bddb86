/*
 * Queues backups and restores behind one mutex and runs their blocking work on a thread pool. A
 * job first waits for the lock, then suspends while the pool works, and its coroutine frame keeps
 * both the lock and the paths the lambda borrows until the work returns. Startup cleanup takes no
 * lock, so it has to finish before a job can start.
 */
#include "backup/jobs.hpp"

#include "core/app_state.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"

namespace vantorel::backup {

std::filesystem::path data_dir_of(const AppState& state) {
  const std::filesystem::path db(state.db_path);
  // A bare file name such as "vantorel.db" has an empty parent, which stands for the current
  // directory.
  return db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
}

awaitable<Result<LocalBackup>> run_backup_job(AsyncMutex& runs, asio::thread_pool& pool, std::filesystem::path db,
                                              std::filesystem::path data, std::uint64_t keep) {
  // Excludes only jobs that lock the same mutex, so callers must share one for each database.
  auto held = co_await runs.lock();
  co_return co_await blocking(pool, [&] { return backup_and_prune(db, data, keep); });
}

std::uint64_t local_retention(const Config& config) {
  auto v = setting_text(config, "backup_local_retention");
  // A stored 0 is passed on as 0, and pruning still keeps the newest file.
  return v ? parse_backup_retention(*v).value_or(7) : 7;
}

awaitable<Result<LocalBackup>> run_backup_job(AppState& state) {
  auto held = co_await state.backup_runs->lock();
  // Read once the turn has come: a change made while waiting applies.
  const std::uint64_t keep = local_retention(*current_config(state));
  const std::filesystem::path db = state.db_path, data = data_dir_of(state);
  co_return co_await blocking(state.pool, [&] { return backup_and_prune(db, data, keep); });
}

awaitable<Status> run_restore_job(AppState& state, std::filesystem::path backup, AfterChecks after_checks) {
  const std::filesystem::path db = state.db_path;
  // The same lock as the backups, so no backup job copies the database while a restore replaces
  // it.
  auto held = co_await state.backup_runs->lock();
  co_return co_await blocking(state.pool, [&] { return restore_backup_file(backup, db, after_checks); });
}

void remove_backup_leftovers(const std::filesystem::path& db_path) {
  const std::filesystem::path data = db_path.has_parent_path() ? db_path.parent_path() : ".";
  const std::filesystem::path dir = backups_dir(data);
  const std::size_t removed = remove_backup_work_files(dir) + remove_partial_outputs(dir.string());
  if (removed > 0) log::info("removed unfinished backup files", {{"dir", dir.string()}, {"count", removed}});
  // Works from the database path, and its removals are not part of the count logged above.
  remove_restore_leftovers(db_path);
}

}  // namespace vantorel::backup
