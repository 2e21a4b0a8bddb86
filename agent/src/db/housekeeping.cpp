/*
 * Deletes aged rows from the tables that grow with use and reports on what is left. One constant
 * list names the purgeable tables; a caller takes an entry from it and hands it to purge_table,
 * which sends clips to their own routine, because those rows name files on disk, and the others to
 * purge_rows. Each call removes at most one batch, so a caller that sets a limit has to call again
 * for the rest.
 */
#include "db/housekeeping.hpp"

#include <array>

#include "db/clips.hpp"

namespace vantorel::db {

namespace {

// A new entry here also needs a branch in purge_rows, or its purge ends in the "unknown table"
// error.
constexpr std::array<PurgeTable, 5> kPurgeTables{{
    {"chat_messages", "housekeeping_chat_messages_days", 30},
    {"events", "housekeeping_events_days", 90},
    {"transcriptions", "housekeeping_transcriptions_days", 30},
    {"viewer_snapshots", "housekeeping_viewer_snapshots_days", 14},
    {"clips", "housekeeping_clips_days", 90},
}};

// Builds the modifier for SQLite's datetime: 30 gives "-30 days". The minus sign is fixed, so days
// must be positive, which purge_table checks first.
std::string days_modifier(std::int64_t days) { return "-" + std::to_string(days) + " days"; }

}  // namespace

std::span<const PurgeTable> purge_tables() { return kPurgeTables; }

std::optional<PurgeTable> find_purge_table(std::string_view name) {
  for (const auto& t : kPurgeTables)
    if (t.table == name) return t;
  return std::nullopt;
}

namespace {

// The LIMIT sits in a subquery because a plain SQLite build does not accept it on DELETE itself. A
// negative limit means no limit. Without an ORDER BY, which of the old rows go first is left open.
Result<std::int64_t> purge_rows(Db& db, const PurgeTable& table, std::int64_t days, std::int64_t limit) {
  // The table names are the constants above, never the caller's text.
  if (table.table == "chat_messages")
    return db.execute(
        "DELETE FROM chat_messages WHERE id IN "
        "(SELECT id FROM chat_messages WHERE timestamp < datetime('now', ?1) LIMIT ?2)",
        days_modifier(days), limit);
  if (table.table == "events")
    return db.execute(
        "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE created_at < datetime('now', ?1) LIMIT ?2)",
        days_modifier(days), limit);
  if (table.table == "transcriptions") return purge_transcriptions_before(db, days, limit);
  if (table.table == "viewer_snapshots")
    return db.execute(
        "DELETE FROM viewer_snapshots WHERE id IN "
        "(SELECT id FROM viewer_snapshots WHERE timestamp < datetime('now', ?1) LIMIT ?2)",
        days_modifier(days), limit);
  return fail(ErrorKind::BadInput, "unknown table: " + std::string(table.table));
}

}  // namespace

Result<PurgedRows> purge_table(Db& db, const PurgeTable& table, std::int64_t days, std::int64_t limit) {
  if (days < 1) return fail(ErrorKind::BadInput, "days must be >= 1");
  if (table.table == "clips") return purge_deleted_clips(db, days, limit);
  auto n = purge_rows(db, table, days, limit);
  if (!n) return fail(n.error());
  return PurgedRows{*n, {}};
}

Result<std::vector<std::pair<std::string, std::int64_t>>> housekeeping_row_counts(Db& db) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kCounts{{
      {"chat_messages", "SELECT COUNT(*) FROM chat_messages"},
      {"clips", "SELECT COUNT(*) FROM clips"},
      {"events", "SELECT COUNT(*) FROM events"},
      {"transcriptions", "SELECT COUNT(*) FROM transcriptions"},
      {"viewer_snapshots", "SELECT COUNT(*) FROM viewer_snapshots"},
  }};
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (auto [table, sql] : kCounts) {
    auto n = db.query_value<std::int64_t>(sql);
    // One failed count drops the whole list, so a caller does not see a partial one.
    if (!n) return fail(n.error());
    out.emplace_back(std::string(table), n->value_or(0));
  }
  return out;
}

Result<std::vector<std::string>> live_clip_paths(Db& db) {
  // Rows without a path are filtered in the SQL, as the reader below takes a plain string and not
  // an optional.
  return db.query("SELECT clip_path FROM clips WHERE deleted_at IS NULL AND clip_path IS NOT NULL",
                  [](const Row& r) { return r.get<std::string>(0); });
}

void optimize_database(Db& db) { (void)db.exec_batch("PRAGMA optimize;"); }

}  // namespace vantorel::db
