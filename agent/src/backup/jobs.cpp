#include "backup/jobs.hpp"

#include "core/app_state.hpp"

namespace vantorel::backup {

std::filesystem::path data_dir_of(const AppState& state) {
  const std::filesystem::path db(state.db_path);
  return db.has_parent_path() ? db.parent_path() : std::filesystem::path(".");
}

awaitable<Result<LocalBackup>> run_backup_job(AppState& state, std::uint64_t keep) {
  const std::filesystem::path db = state.db_path;
  const std::filesystem::path data = data_dir_of(state);
  co_return co_await blocking(state.pool, [&] { return backup_and_prune(db, data, keep); });
}

awaitable<Status> run_restore_job(AppState& state, std::filesystem::path backup, AfterChecks after_checks) {
  const std::filesystem::path db = state.db_path;
  co_return co_await blocking(state.pool, [&] { return restore_backup_file(backup, db, after_checks); });
}

}  // namespace vantorel::backup
