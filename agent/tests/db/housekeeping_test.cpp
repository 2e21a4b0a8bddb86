// The purge statements of housekeeping on real SQLite files: a bounded
// batch deletes only old rows and at most its bound, the purge columns are
// indexed on a new file and on an old one after its first start, and a
// purge with nothing to delete reads an index, never the whole table (its
// statements as the code runs them, caught by SQLite's trace and explained
// by EXPLAIN QUERY PLAN).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/housekeeping.hpp"
#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using db::Db;

std::int64_t housekeeping_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Five rows of `table` past a 30-day retention and two within it.
void plant_old_and_young(Db& conn, std::string_view table) {
  const std::string t(table);
  for (int i = 0; i < 7; ++i) {
    const bool old = i < 5;
    const std::string age = old ? "'-40 days'" : "'-5 days'";
    if (t == "chat_messages")
      exec(conn,
           "INSERT INTO chat_messages (platform, username, message, timestamp) VALUES "
           "('twitch', 'u', 'm', datetime('now', " +
               age + "))");
    else if (t == "events")
      exec(conn,
           "INSERT INTO events (platform, event_type, username, display_name, created_at) VALUES "
           "('twitch', 'follow', 'u', 'U', datetime('now', " +
               age + "))");
    else if (t == "viewer_snapshots")
      exec(conn,
           "INSERT INTO viewer_snapshots (platform, viewer_count, timestamp) VALUES ('twitch', 1, datetime('now', " +
               age + "))");
    else if (t == "transcriptions")
      exec(conn, "INSERT INTO transcriptions (start_time, end_time, text) VALUES (" +
                     std::to_string(housekeeping_now_ms() - (old ? 40 : 5) * 86'400'000LL) + ", 0, 't')");
    else if (t == "clips")
      exec(conn,
           "INSERT INTO clips (recording_path, start_seconds, end_seconds, trigger_type, deleted_at) VALUES "
           "('/r', 0, 1, 'api', datetime('now', " +
               age + "))");
  }
}

TEST(PurgeStatements, ABatchDeletesOnlyOldRowsAndAtMostItsBound) {
  for (const db::PurgeTable& t : db::purge_tables()) {
    SCOPED_TRACE(std::string(t.table));
    FreshDb f;
    exec(f.db, "DELETE FROM " + std::string(t.table));
    plant_old_and_young(f.db, t.table);
    std::vector<std::int64_t> batches;
    for (int i = 0; i < 4; ++i) {
      auto n = db::purge_table(f.db, t, 30, 2);
      ASSERT_TRUE(n) << n.error().message;
      batches.push_back(n->deleted);
    }
    EXPECT_EQ(batches, (std::vector<std::int64_t>{2, 2, 1, 0}));
    EXPECT_EQ(count_rows(f.db, std::string(t.table)), 2);
    // Without a bound one statement takes every old row.
    plant_old_and_young(f.db, t.table);
    auto all = db::purge_table(f.db, t, 30);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->deleted, 5);
    EXPECT_EQ(count_rows(f.db, std::string(t.table)), 4);
  }
}

// The text of every statement `run` makes SQLite start on `conn`.
std::vector<std::string> statements_run(Db& conn, const std::function<void()>& run) {
  std::vector<std::string> out;
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* ctx, void* p, void*) -> int {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(p));
        static_cast<std::vector<std::string>*>(ctx)->push_back(sql ? sql : "");
        return 0;
      },
      &out);
  run();
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);
  return out;
}

// The detail lines of EXPLAIN QUERY PLAN for `sql`.
std::vector<std::string> plan_of(Db& conn, const std::string& sql) {
  auto rows = conn.query("EXPLAIN QUERY PLAN " + sql, [](const db::Row& r) { return r.get<std::string>(3); });
  EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message);
  return rows ? *rows : std::vector<std::string>{};
}

// Every statement a purge of each table runs searches an index of the purge
// column; none scans its table. The rows each purge deleted, by table.
std::map<std::string, std::int64_t> expect_purges_read_indexes(Db& conn) {
  std::map<std::string, std::int64_t> deleted;
  const std::map<std::string_view, std::string> index_of = {
      {"chat_messages", "idx_chat_timestamp"},
      {"events", "idx_events_created"},
      {"transcriptions", "idx_transcriptions_start"},
      {"viewer_snapshots", "idx_snapshots_timestamp"},
      {"clips", "idx_clips_active"},
  };
  for (const db::PurgeTable& t : db::purge_tables()) {
    SCOPED_TRACE(std::string(t.table));
    Result<db::PurgedRows> n = db::PurgedRows{};
    auto statements = statements_run(conn, [&] { n = db::purge_table(conn, t, 30, 10000); });
    EXPECT_TRUE(n) << n.error().message;
    deleted[std::string(t.table)] = n ? n->deleted : -1;
    // The transaction around a purge aside, one statement.
    std::erase_if(statements, [](const std::string& sql) {
      return sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK");
    });
    EXPECT_EQ(statements.size(), 1u);
    if (statements.empty()) continue;
    std::string joined;
    for (const auto& line : plan_of(conn, statements.front())) {
      EXPECT_FALSE(line.starts_with("SCAN ")) << line;
      joined += line + "\n";
    }
    EXPECT_NE(joined.find(index_of.at(t.table)), std::string::npos) << joined;
  }
  return deleted;
}

TEST(PurgeStatements, APurgeWithNothingToDeleteReadsAnIndexOfANewFile) {
  FreshDb f;
  // Young rows only, and enough of them that a table scan would be chosen
  // if there were no index.
  exec(f.db,
       "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 2000) "
       "INSERT INTO chat_messages (platform, username, message) SELECT 'twitch', 'u' || n, 'm' FROM k");
  exec(f.db, "ANALYZE");
  for (const auto& [table, n] : expect_purges_read_indexes(f.db)) EXPECT_EQ(n, 0) << table;
}

TEST(PurgeStatements, AnOldFileGetsTheIndexesAtItsFirstStart) {
  TempDir dir;
  const std::filesystem::path path = dir / "vantorel.db";
  {
    auto raw = must(Db::open(path));
    exec(raw, "BEGIN;" + read_file(std::filesystem::path(VANTOREL_TEST_SOURCE_DIR) / "fixtures" / "old_version.sql") +
                  "COMMIT;");
    EXPECT_EQ(scalar(raw, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 0);
  }
  auto d = must(db::init_database(path));
  for (const char* name : {"idx_chat_timestamp", "idx_events_created", "idx_transcriptions_start",
                           "idx_snapshots_timestamp", "idx_clips_active"})
    EXPECT_EQ(
        scalar(d, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + name + "'"), 1)
        << name;
  expect_purges_read_indexes(d);
}

}  // namespace
}  // namespace vantorel::test
