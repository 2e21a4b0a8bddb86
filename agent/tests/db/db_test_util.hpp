#pragma once
// Helpers of the database tests: a fresh database in a temporary directory,
// captured log lines, and small query shortcuts.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "db/busy_wait.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "fakes/log_capture.hpp"
#include "support.hpp"

namespace vantorel::test {

inline db::Db must(Result<db::Db> r) {
  if (!r) {
    ADD_FAILURE() << r.error().message;
    std::abort();
  }
  return std::move(*r);
}

// A database created by init_database in its own temporary directory.
struct FreshDb {
  TempDir dir;
  std::filesystem::path path = dir / "vantorel.db";
  db::Db db = must(db::init_database(path));
};

// The process's lock waits (db/busy_wait.hpp) for one test, put back afterwards.
struct ScopedBusyWaits {
  explicit ScopedBusyWaits(db::BusyWaits w) : before(db::busy_waits()) { db::set_busy_waits(w); }
  ~ScopedBusyWaits() { db::set_busy_waits(before); }
  ScopedBusyWaits(const ScopedBusyWaits&) = delete;
  ScopedBusyWaits& operator=(const ScopedBusyWaits&) = delete;
  db::BusyWaits before;
};

inline void exec(db::Db& db, const std::string& sql) {
  auto st = db.exec_batch(sql);
  ASSERT_TRUE(st) << sql << ": " << st.error().message;
}

inline std::int64_t scalar(db::Db& db, const std::string& sql) {
  auto v = db.query_value<std::int64_t>(sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  if (!v || !*v) return -1;
  return **v;
}

inline std::string text_of(db::Db& db, const std::string& sql) {
  auto v = db.query_value<std::string>(sql);
  EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().message);
  if (!v || !*v) return "<none>";
  return **v;
}

inline std::int64_t count_rows(db::Db& db, const std::string& table) {
  return scalar(db, "SELECT COUNT(*) FROM " + table);
}

inline bool has_column(db::Db& db, const std::string& table, const std::string& column) {
  return scalar(db, "SELECT COUNT(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == 1;
}

}  // namespace vantorel::test
