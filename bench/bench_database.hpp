#pragma once
// The database file of a benchmark program: a fresh schema (init_database) in
// a temporary directory that goes at exit, filled once in one transaction.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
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

// A clip library: 10 streams and 10,000 clips over them (every 97th labelled
// "POG moment", a third pending, every 7th starred). Any failed insert aborts
// the program: a clip of a stream that does not exist is refused by the
// foreign key, and a benchmark must never measure an empty table.
inline void fill_clip_library(db::Db& d) {
  for (int i = 0; i < 10; ++i)
    if (!d.execute("INSERT INTO streams (mode, started_at) VALUES ('streaming', '2024-05-01 20:00:00')")) std::abort();
  static const char* kTriggers[] = {"chat_spike", "audio_spike", "keyword", "manual", "raid"};
  for (int i = 0; i < 10000; ++i) {
    const std::string label = i % 97 == 0 ? "POG moment " + std::to_string(i) : "clip " + std::to_string(i);
    auto n = d.execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
        "status, starred, ai_title, ai_description) VALUES (?1, '/rec/2024-05-01 20-15-07.mkv', ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, 'a moment of the stream')",
        std::int64_t{i % 10 + 1}, "/clips/" + std::to_string(i) + ".mkv", i * 10.0, i * 10.0 + 5 + i % 30,
        kTriggers[i % 5], label, i % 3 ? "approved" : "pending", std::int64_t{i % 7 == 0},
        "title " + std::to_string(i));
    if (!n) {
      std::cerr << "insert clip: " << n.error().message << "\n";
      std::abort();
    }
  }
}

}  // namespace vantorel::bench
