#include "backup/restore.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "backup/gzip.hpp"
#include "backup/local.hpp"
#include "db/schema.hpp"
#include "infra/log.hpp"

namespace vantorel::backup {

namespace fs = std::filesystem;

namespace {

void remove_restore_files(const fs::path& temp) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    fs::remove(temp.string() + suffix, ec);
  }
}

// Copies every page of `src` into `dst` in one step: one write transaction
// of `dst`, rolled back unless the whole copy commits. A busy or locked
// database is waited for.
Status copy_into(db::Db& src, db::Db& dst) {
  sqlite3_backup* b = sqlite3_backup_init(dst.handle(), "main", src.handle(), "main");
  if (!b) return fail(dst.last_error_message());
  int rc;
  for (;;) {
    rc = sqlite3_backup_step(b, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const int finished = sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return fail(sqlite3_errstr(rc));
  if (finished != SQLITE_OK) return fail(sqlite3_errstr(finished));
  return {};
}

fs::path restore_temp_of(const fs::path& db_path) {
  const fs::path parent = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  return parent / ".vantorel-restore.db.tmp";
}

}  // namespace

void remove_restore_leftovers(const fs::path& db_path) {
  std::lock_guard lock(backup_restore_lock());
  remove_restore_files(restore_temp_of(db_path));
}

Status restore_backup_file(const fs::path& backup_path, const fs::path& db_path, const AfterChecks& after_checks) {
  std::lock_guard lock(backup_restore_lock());
  log::info("restoring backup", {{"backup", backup_path.string()}, {"db", db_path.string()}});
  const fs::path temp = restore_temp_of(db_path);
  remove_restore_files(temp);

  auto unpacked = gunzip_file(backup_path.string(), temp.string());
  if (!unpacked) {
    remove_restore_files(temp);
    if (unpacked.error().starts_with("cannot create output") || unpacked.error().starts_with("write failed"))
      return fail(backup_failure("failed to write temp restore file", unpacked.error()));
    return fail(backup_failure("failed to decompress backup", unpacked.error()));
  }

  {
    auto check = db::open_db(temp);
    if (!check) {
      remove_restore_files(temp);
      return fail(backup_failure("failed to open restored db for integrity check", check.error().message));
    }
    auto verdict = check->query_value<std::string>("PRAGMA integrity_check");
    if (!verdict) {
      check = fail("closed");
      remove_restore_files(temp);
      return fail(backup_failure("integrity check query failed on restored backup", verdict.error().message));
    }
    if (verdict->value_or("") != "ok") {
      check = fail("closed");
      remove_restore_files(temp);
      return fail("restored backup integrity check failed: " + verdict->value_or(""));
    }
  }

  if (after_checks) {
    if (auto st = after_checks(); !st) {
      remove_restore_files(temp);
      return st;
    }
  }

  {
    auto src = db::open_db(temp);
    if (!src) {
      remove_restore_files(temp);
      return fail(backup_failure("failed to copy restored backup into place", src.error().message));
    }
    auto live = db::open_db(db_path);
    if (!live) {
      src = fail("closed");
      remove_restore_files(temp);
      return fail(backup_failure("failed to copy restored backup into place", live.error().message));
    }
    auto copied = copy_into(*src, *live);
    if (!copied) {
      live = fail("closed");
      src = fail("closed");
      remove_restore_files(temp);
      return fail(backup_failure("failed to copy restored backup into place", copied.error().message));
    }
  }
  remove_restore_files(temp);
  log::info("backup restored successfully", {{"db", db_path.string()}});
  return {};
}

}  // namespace vantorel::backup
