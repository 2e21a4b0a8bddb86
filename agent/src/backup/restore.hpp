#pragma once
// Restoring vantorel.db from a backup file. The backup is decompressed
// beside the database (".vantorel-restore.db.tmp") and checked before
// anything touches the live database: the decompression stops at the size
// the database's own header states and at what the disk can spare, and the
// result must pass PRAGMA integrity_check and be a database of this agent's
// own schema (db/own_schema.hpp). A backup of an older version is then
// upgraded there by the start-up's own schema steps (db::create_schema), so
// that it holds every table and column the running agent uses. Then
// SQLite's backup API copies the checked database into the live one through
// a connection of its own. That
// copy is one write transaction of the live database: the other connections
// of the agent (the shared one included) see the restored content from its
// commit on, nothing written afterwards goes to a replaced file, and a copy
// that fails or is killed half-way leaves the old content whole. While the
// copy holds the write lock, the agent's writes wait for it (a long write,
// db/busy_wait.hpp); once it committed, the write-ahead log it filled is
// checkpointed and emptied.
//
// Blocking: run it on the blocking pool, never beside a backup or another
// restore (backup/local.hpp; the agent's jobs see to it, backup/jobs.hpp).
#include <filesystem>
#include <functional>

#include "infra/result.hpp"

namespace vantorel::backup {

// Runs once the backup has passed its checks, before the live database is
// touched; an error stops the restore there.
using AfterChecks = std::function<Status()>;

// Replaces the content of `db_path` by that of the backup file (a regular
// file, never read through a link at its name). Refusals of the backup
// itself, with the BadInput kind: "backup is not a database of this agent",
// "backup is larger than this machine can restore", "backup cannot be
// upgraded to this agent's schema" (its rows break a schema step, for
// example a unique index over duplicates). Other failures: "failed
// to decompress backup", "failed to write temp restore file", "failed to
// open restored db for integrity check", "integrity check query failed on
// restored backup", "restored backup integrity check failed: {first line}",
// "failed to check the restored backup's schema", "failed to upgrade the
// restored backup's schema", "failed to copy restored backup into place". After any failure the live database is as it
// was and the decompressed copy is gone.
Status restore_backup_file(const std::filesystem::path& backup_path, const std::filesystem::path& db_path,
                           const AfterChecks& after_checks = {});

// Removes what a restore killed half-way left beside `db_path` (its
// decompressed copy); for the start of the agent, when none runs.
void remove_restore_leftovers(const std::filesystem::path& db_path);

}  // namespace vantorel::backup
