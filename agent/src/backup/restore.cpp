#include "backup/restore.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "backup/gzip.hpp"
#include "backup/local.hpp"
#include "db/backups.hpp"
#include "db/busy_wait.hpp"
#include "db/own_schema.hpp"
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

constexpr std::string_view kNotOurs = "backup is not a database of this agent";
constexpr std::string_view kTooLarge = "backup is larger than this machine can restore";
constexpr std::string_view kNotUpgradable = "backup cannot be upgraded to this agent's schema";
// What a restore leaves free on the data folder's file system at least.
constexpr std::uint64_t kKeepFree = std::uint64_t{1} << 30;

// A backup refused for what it is: bad input, with its reason logged.
Error refusal(std::string_view message, std::string_view why) {
  Error e = backup_failure(message, why);
  e.kind = ErrorKind::BadInput;
  return e;
}

// Gives a backup of an older version what the start-up gives an older
// database (create_schema: the tables, columns and indexes it lacks, the
// repairs, the seed rows), on the decompressed copy. A step that the
// backup's own rows break (a unique index over duplicates, say) refuses the
// backup; any other failure is the machine's.
Status upgrade_copy(db::Db& copy) {
  auto upgraded = db::create_schema(copy);
  if (upgraded) return {};
  switch (sqlite3_errcode(copy.handle()) & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_CORRUPT: return fail(refusal(kNotUpgradable, upgraded.error().message));
    default: return fail(backup_failure("failed to upgrade the restored backup's schema", upgraded.error().message));
  }
}

fs::path restore_temp_of(const fs::path& db_path) {
  const fs::path parent = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
  return parent / ".vantorel-restore.db.tmp";
}

}  // namespace

void remove_restore_leftovers(const fs::path& db_path) { remove_restore_files(restore_temp_of(db_path)); }

Status restore_backup_file(const fs::path& backup_path, const fs::path& db_path, const AfterChecks& after_checks) {
  log::info("restoring backup", {{"backup", backup_path.string()}, {"db", db_path.string()}});
  const fs::path temp = restore_temp_of(db_path);
  remove_restore_files(temp);

  // What the decompression may write: the size the database's header
  // states, and never so much that less than kKeepFree would stay free.
  std::error_code ec;
  const fs::space_info room = fs::space(temp.parent_path(), ec);
  if (ec) return fail(backup_failure("failed to write temp restore file", ec.message()));
  const std::uint64_t spare = room.available > kKeepFree ? room.available - kKeepFree : 0;
  std::optional<std::uint64_t> declared;
  const OutputLimit limit{db::kFileHeaderSize, [&](std::string_view head) -> std::optional<std::uint64_t> {
                            declared = db::declared_file_size(head);
                            if (!declared) return std::nullopt;
                            return *declared <= spare ? *declared : 0;
                          }};
  auto unpacked = gunzip_file(backup_path.string(), temp.string(), limit);
  if (!unpacked) {
    remove_restore_files(temp);
    using Step = GunzipFailure::Step;
    switch (unpacked.error().step) {
      case Step::create_output:
      case Step::write: return fail(backup_failure("failed to write temp restore file", unpacked.error().cause));
      case Step::refused: return fail(refusal(kNotOurs, "no SQLite header stating its size"));
      case Step::over_limit:
        return fail(refusal(
            kTooLarge,
            declared && *declared > spare
                ? "it states " + std::to_string(*declared) + " bytes, " + std::to_string(spare) + " can be spared"
                : "it holds more than the " + std::to_string(declared.value_or(0)) + " bytes it states"));
      case Step::open_input:
      case Step::decompress: break;
    }
    return fail(backup_failure("failed to decompress backup", unpacked.error().cause));
  }
  if (*unpacked != declared.value_or(0)) {
    remove_restore_files(temp);
    return fail(refusal(kNotOurs, "it holds " + std::to_string(*unpacked) + " of the " +
                                      std::to_string(declared.value_or(0)) + " bytes it states"));
  }

  {
    auto check = db::open_db(temp);
    if (!check) {
      remove_restore_files(temp);
      return fail(backup_failure("failed to open restored db for integrity check", check.error().message));
    }
    auto closed = [&] {
      check = fail("closed");
      remove_restore_files(temp);
    };
    // Nothing of the backup's schema runs functions an outside file should not reach.
    if (auto st = db::distrust_schema(*check); !st) {
      closed();
      return fail(backup_failure("failed to open restored db for integrity check", st.error().message));
    }
    auto verdict = db::check_integrity(*check);
    if (!verdict) {
      closed();
      return fail(backup_failure("integrity check query failed on restored backup", verdict.error().message));
    }
    if (*verdict != "ok") {
      closed();
      return fail("restored backup integrity check failed: " + *verdict);
    }
    if (auto own = db::match_own_schema(*check); !own) {
      closed();
      if (own.error().kind != ErrorKind::BadInput)
        return fail(backup_failure("failed to check the restored backup's schema", own.error().message));
      return fail(refusal(kNotOurs, own.error().message));
    }
    if (auto upgraded = upgrade_copy(*check); !upgraded) {
      closed();
      return upgraded;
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
    // The copy holds the live database's write lock from start to end: the
    // agent's own writes wait for it meanwhile instead of failing.
    db::LongWrite during_copy;
    auto copied = copy_into(*src, *live);
    if (!copied) {
      live = fail("closed");
      src = fail("closed");
      remove_restore_files(temp);
      return fail(backup_failure("failed to copy restored backup into place", copied.error().message));
    }
    // The copy went through the write-ahead log, as large as the database:
    // into the file and out of the log at once, so the disk does not keep
    // both. When a reader keeps it from finishing, the log's size limit
    // truncates it at a later checkpoint.
    if (auto emptied = db::checkpoint_wal(*live); !emptied)
      log::warn("write-ahead log not emptied after the restore", {{"error", emptied.error().message}});
  }
  remove_restore_files(temp);
  log::info("backup restored successfully", {{"db", db_path.string()}});
  return {};
}

}  // namespace vantorel::backup
