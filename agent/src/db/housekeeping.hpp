#pragma once
// The statements of housekeeping: the purge of old rows from the tables that
// grow with every stream (a batch at a time), the row counts of those
// tables, the live clip files and the planner's statistics.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"

namespace vantorel::db {

// One purgeable table: its name, the config key of its retention in days
// and the retention used when that key is absent or not a number.
struct PurgeTable {
  std::string_view table;
  std::string_view config_key;
  std::int64_t default_days;
};

// In the order the periodic purge works through them.
std::span<const PurgeTable> purge_tables();

// The table of that exact name (case-sensitive), or none.
std::optional<PurgeTable> find_purge_table(std::string_view name);

// What one purge removed: the number of rows and, for clips, the files
// (clip and subtitle) that only those rows named: no remaining clip row and
// no reel's output_path names them. They are to go from the disk once the
// rows are gone.
struct PurgedRows {
  std::int64_t deleted = 0;
  std::vector<std::string> unnamed_files;
};

// Deletes the rows of `table` older than `days` days (clips: soft-deleted
// longer ago than that), at most `limit` of them (negative: all), in one
// transaction. `days` must be at least 1. Each table's time column has an
// index, so a purge with nothing to delete is cheap.
Result<PurgedRows> purge_table(Db& db, const PurgeTable& table, std::int64_t days, std::int64_t limit = -1);

// Row counts of chat_messages, clips (soft-deleted ones included), events,
// transcriptions and viewer_snapshots, in that order.
Result<std::vector<std::pair<std::string, std::int64_t>>> housekeeping_row_counts(Db& db);

// The file paths of the clips that are not deleted.
Result<std::vector<std::string>> live_clip_paths(Db& db);

// PRAGMA optimize; its outcome does not matter.
void optimize_database(Db& db);

}  // namespace vantorel::db
