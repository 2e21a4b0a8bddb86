#pragma once
// Opening vantorel.db: the start-up routine that creates and upgrades the
// schema, and the two kinds of short-lived connections.
//
// Connections:
// - the start-up connection from init_database (WAL, busy timeout 5000 ms)
//   becomes the HTTP handlers' shared connection;
// - work connections from open_db (busy timeout 5000 ms), one per unit of
//   background work;
// both wait for locks as db/busy_wait.hpp says (longer during a restore) and
// keep the write-ahead log they leave after a checkpoint under
// kJournalSizeLimit;
// - read-only connections from open_db_readonly (no busy timeout), for the
//   clip window lookup.
// Every connection has foreign-key enforcement on.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "db/sqlite.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::int64_t kJournalSizeLimit = std::int64_t{64} << 20;
inline constexpr std::string_view kDatabaseFileName = "vantorel.db";

// Creates or upgrades the database at `db_path` (normally the data directory
// joined with "vantorel.db"): creates missing parent directories, sets WAL
// and the busy timeout, creates the tables, adds missing columns (a column
// that already exists is the normal case; any other failure is fatal),
// inserts missing seed rows (edited seed rows keep their values), creates
// the indexes, repairs old data and closes work left running by a killed
// agent (renders and in-flight posts). Returns the open start-up connection.
Result<Db> init_database(const std::filesystem::path& db_path);

// The schema steps of init_database on an open connection: the tables, the
// columns of later versions, the seed rows, the indexes and the data
// repairs. Each step changes nothing when its work is already done.
Status create_schema(Db& db);

// The data repairs of create_schema. Each reads by an index of its own
// (named, so that no planner choice makes a start read a whole table): clips
// that were cut but never reviewed count as accepted; transcription times
// stored as text by old versions (dates, or numbers as text) become epoch
// milliseconds. Text sorts after every number, so the text times are the
// index's range from ''.
inline constexpr std::string_view kRepairUnreviewedClips =
    "UPDATE clips INDEXED BY idx_clips_unreviewed SET status = 'approved' "
    "WHERE status = 'pending' AND clip_path IS NOT NULL AND deleted_at IS NULL";
inline constexpr std::string_view kRepairDateTextTimes =
    "UPDATE transcriptions INDEXED BY idx_transcriptions_start "
    "SET start_time = CAST(strftime('%s', start_time) AS INTEGER) * 1000, "
    "end_time = CAST(strftime('%s', end_time) AS INTEGER) * 1000 "
    "WHERE start_time >= '' AND typeof(start_time) = 'text' AND instr(start_time, '-') > 0";
inline constexpr std::string_view kRepairNumberTextTimes =
    "UPDATE transcriptions INDEXED BY idx_transcriptions_start "
    "SET start_time = CAST(start_time AS INTEGER), end_time = CAST(end_time AS INTEGER) "
    "WHERE start_time >= '' AND typeof(start_time) = 'text'";

// Whether create_schema adds `table`.`column` to the files of older
// versions (ALTER TABLE ... ADD COLUMN): a column such a file may lack.
bool is_added_column(std::string_view table, std::string_view column);

// A work connection: read-write, create when missing, busy timeout 5000 ms.
Result<Db> open_db(const std::filesystem::path& path);

// A read-only connection without busy timeout.
Result<Db> open_db_readonly(const std::filesystem::path& path);

// Copies every page of the write-ahead log into the database file and
// empties the log (PRAGMA wal_checkpoint(TRUNCATE)), for the end of the
// process. An error when another connection kept it from finishing.
Status checkpoint_wal(Db& db);

// The seed steps of init_database. The single-row settings tables get
// their row when they are empty.
Status seed_default_rule_rows(Db& db);
// The default keyword rules, and the default catch phrases (after the
// catch-phrase settings row), each only into a table that has never held a
// row: a database keeps its rules as the user left them, deleted defaults
// included, also one made before the defaults were written only once.
Status seed_keyword_rules(Db& db);
Status seed_catch_phrases(Db& db);
// The voice-command settings row and, only when that row is new, the
// default commands: a deleted default stays deleted.
Status seed_voice_commands(Db& db);

}  // namespace vantorel::db
