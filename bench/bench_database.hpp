#pragma once
// The database file of a benchmark program: a fresh schema (init_database) in
// a temporary directory that goes at exit, filled once in one transaction.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "common/test_files.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"

namespace vantorel::bench {

class BenchDatabase {
public:
  // `fill(db::Db&)` writes the rows; any failure of the setup aborts the program.
  template <class F>
  explicit BenchDatabase(F fill) {
    path_ = dir_ / "vantorel.db";
    auto d = db::init_database(path_);
    if (!d) std::abort();
    auto tx = db::Transaction::begin(*d);
    if (!tx) std::abort();
    fill(*d);
    if (!tx->commit()) std::abort();
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  test_files::TempDir dir_;
  std::filesystem::path path_;
};

}  // namespace vantorel::bench
