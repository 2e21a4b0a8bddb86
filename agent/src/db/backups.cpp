#include "db/backups.hpp"

namespace vantorel::db {

Status set_backup_time(Db& db, std::string_view key, std::string_view value) {
  return status_of(db.execute(
      "INSERT INTO config (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2", key, value));
}

// Resetting both cloud columns puts a rewritten file back into unsynced_backup_files, which tests
// both.
Status log_backup_file(Db& db, std::string_view filename, bool manual) {
  return status_of(
      db.execute("INSERT INTO backup_log (filename, cloud_synced, manual) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(filename) DO UPDATE SET cloud_synced = ?2, cloud_deleted_at = NULL",
                 filename, 0, manual ? 1 : 0));
}

Status mark_backup_synced(Db& db, std::string_view filename) {
  return status_of(db.execute("UPDATE backup_log SET cloud_synced = 1 WHERE filename = ?1", filename));
}

Result<std::vector<std::string>> unsynced_backup_files(Db& db) {
  return db.query(
      "SELECT filename FROM backup_log WHERE cloud_synced = 0 AND cloud_deleted_at IS NULL "
      "ORDER BY created_at ASC",
      [](const Row& r) { return r.get<std::string>(0); });
}

Result<std::map<std::string, BackupFlags>> backup_log_flags(Db& db) {
  auto rows = db.query("SELECT filename, cloud_synced, manual FROM backup_log",
                       [](const Row& r) -> Result<std::pair<std::string, BackupFlags>> {
                         std::string name;
                         std::int64_t synced = 0, manual = 0;
                         if (auto st = read_columns(r, name, synced, manual); !st) return fail(st.error());
                         return std::pair{std::move(name), BackupFlags{synced != 0, manual != 0}};
                       });
  if (!rows) return fail(rows.error());
  std::map<std::string, BackupFlags> out;
  // filename is unique, as the upsert above requires, so no entry replaces another.
  for (auto& [name, flags] : *rows) out[std::move(name)] = flags;
  return out;
}

// Pending uploads are derived from the row itself, so a reel drops out as soon as its cloud_url is
// set.
Result<std::vector<std::pair<std::int64_t, std::string>>> collect_pending_reel_uploads(Db& db) {
  return db.query(
      "SELECT id, output_path FROM social_reels WHERE render_status = 'done' AND cloud_url IS NULL "
      "AND output_path IS NOT NULL AND deleted_at IS NULL AND cloud_deleted_at IS NULL",
      [](const Row& r) -> Result<std::pair<std::int64_t, std::string>> {
        std::int64_t id = 0;
        std::string path;
        if (auto st = read_columns(r, id, path); !st) return fail(st.error());
        return std::pair{id, std::move(path)};
      });
}

// Without syncing, a power loss can corrupt the file, so this suits only a copy that can be made
// again.
Status set_work_copy_pragmas(Db& db) { return db.exec_batch("PRAGMA synchronous = OFF"); }

Status distrust_schema(Db& db) { return db.exec_batch("PRAGMA trusted_schema = OFF"); }

// Damage is reported as text in a successful result, so callers must compare with "ok"; an error
// means the check itself did not run.
Result<std::string> check_integrity(Db& db) {
  auto v = db.query_value<std::string>("PRAGMA integrity_check");
  if (!v) return fail(v.error());
  return v->value_or("");
}

}  // namespace vantorel::db
