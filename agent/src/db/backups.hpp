#pragma once
// The backup records: `backup_log` (one row per backup file the agent made,
// with its cloud flag and whether a user asked for it), the backup times in
// `config`, and the reels still waiting for their cloud copy.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace vantorel::db {

// Upserts the time text `value` under `key` ("last_backup_at",
// "last_auto_backup_at").
Status set_backup_time(Db& db, std::string_view key, std::string_view value);

// Records a new backup file; a row of the same name keeps its `manual` and
// `created_at`, goes back to not synced and loses its cloud deletion mark.
Status log_backup_file(Db& db, std::string_view filename, bool manual);

// Marks the backup file as uploaded to the relay.
Status mark_backup_synced(Db& db, std::string_view filename);

// The names of the backup files not yet uploaded, oldest row first; those
// whose cloud copies the user deleted are not among them.
Result<std::vector<std::string>> unsynced_backup_files(Db& db);

struct BackupFlags {
  bool cloud_synced = false;
  bool manual = false;
};
// Every row of backup_log by file name.
Result<std::map<std::string, BackupFlags>> backup_log_flags(Db& db);

// Rendered reels with a file, no cloud copy, not deleted and not taken from
// the cloud by the user since their render: (id, output_path).
Result<std::vector<std::pair<std::int64_t, std::string>>> collect_pending_reel_uploads(Db& db);

// A connection to a backup's work copy (a file checked, compressed and
// removed): writes to it are not synced.
Status set_work_copy_pragmas(Db& db);

// A connection to a database file from outside: nothing of its schema runs
// functions such a file should not reach.
Status distrust_schema(Db& db);

// "ok", or the first line of SQLite's integrity report on the database.
Result<std::string> check_integrity(Db& db);

}  // namespace vantorel::db
