#pragma once
// Helpers of the database tests: a fresh database in a temporary directory,
// captured log lines, and small query shortcuts.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "support.hpp"

namespace vantorel::test {

// Collects every log line while alive (the default logger is swapped). The
// chat tests have a LogCapture of their own in the support library; the inline
// namespace keeps the two classes apart for the linker.
inline namespace db_tests {
class LogCapture {
public:
  LogCapture() {
    previous_ = spdlog::default_logger();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return out_.str(); }
  int count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    for (std::size_t pos = t.find(needle); pos != std::string::npos; pos = t.find(needle, pos + 1)) ++n;
    return n;
  }

private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};
}  // namespace db_tests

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
