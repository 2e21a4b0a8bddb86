// Database benchmarks: storing chat messages through the agent's insert path
// against a bare prepared-statement loop on the same file, and listing and
// searching clips in a table of 10,000 clips.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_database.hpp"
#include "db/clips.hpp"
#include "db/rows.hpp"
#include "db/schema.hpp"
#include "db/streams.hpp"
#include "model/records.hpp"

namespace {

using namespace vantorel;

constexpr int kChatBatch = 1000;
constexpr int kClipCount = 10000;

// One database file per process; the clip table of the listing benchmarks.
const bench::BenchDatabase& bench_file() {
  static bench::BenchDatabase f([](db::Db& d) {
    (void)d.exec_batch("INSERT INTO streams (id) VALUES (1)");
    for (int i = 0; i < kClipCount; ++i) {
      std::string label = i % 10 == 0 ? "big play " + std::to_string(i) : "clip " + std::to_string(i);
      auto id = db::insert_clip(d, 1, "/rec/stream.mkv", "/clips/" + std::to_string(i) + ".mp4", i * 30.0,
                                i * 30.0 + 25, "chat_hype", label, std::string(R"({"hype":0.8})"));
      if (!id) std::abort();
    }
    (void)d.exec_batch(
        "UPDATE clips SET ai_title = 'Title ' || id, deleted_at = CASE WHEN id % 20 = 0 "
        "THEN datetime('now') END");
  });
  return f;
}

db::Db open_work() {
  auto d = db::open_db(bench_file().path());
  if (!d) std::abort();
  return std::move(*d);
}

// Rows per second through insert_chat_message, one transaction per batch.
void BM_StoreChat_AgentInsertPath(benchmark::State& state) {
  auto d = open_work();
  const std::optional<std::string> badges = std::string("subscriber/12");
  for (auto _ : state) {
    auto tx = db::Transaction::begin(d);
    if (!tx) std::abort();
    for (int i = 0; i < kChatBatch; ++i) {
      auto id = db::insert_chat_message(d, 1, "twitch", "viewer_name", "Viewer Name", "PogChamp that was great", badges,
                                        false, i % 3 == 0);
      if (!id) std::abort();
    }
    if (!tx->commit()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kChatBatch);
}
BENCHMARK(BM_StoreChat_AgentInsertPath)->Unit(benchmark::kMillisecond);

// The same rows with the C API alone: one prepared statement, bind, step, reset.
void BM_StoreChat_BarePreparedLoop(benchmark::State& state) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(bench_file().path().c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    std::abort();
  sqlite3_busy_timeout(h, 5000);
  sqlite3_exec(h, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "INSERT INTO chat_messages (stream_id, platform, username, display_name, message, badges, is_mod, is_sub) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) != SQLITE_OK) std::abort();
  for (auto _ : state) {
    sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = 0; i < kChatBatch; ++i) {
      sqlite3_bind_int64(st, 1, 1);
      sqlite3_bind_text(st, 2, "twitch", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, "viewer_name", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 4, "Viewer Name", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 5, "PogChamp that was great", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 6, "subscriber/12", -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 7, 0);
      sqlite3_bind_int64(st, 8, i % 3 == 0);
      if (sqlite3_step(st) != SQLITE_DONE) std::abort();
      sqlite3_reset(st);
    }
    sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  state.SetItemsProcessed(state.iterations() * kChatBatch);
}
BENCHMARK(BM_StoreChat_BarePreparedLoop)->Unit(benchmark::kMillisecond);

// The first page of the clip list (50 newest live clips).
void BM_ListClips_FirstPage(benchmark::State& state) {
  auto d = open_work();
  for (auto _ : state) {
    auto rows = db::list_clips(d, 50, 0, std::nullopt);
    if (!rows || rows->size() != 50) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListClips_FirstPage)->Unit(benchmark::kMicrosecond);

// A deep page of the list filtered by stream.
void BM_ListClips_StreamPage200(benchmark::State& state) {
  auto d = open_work();
  for (auto _ : state) {
    auto rows = db::list_clips(d, 50, 200 * 50 / 5, 1);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListClips_StreamPage200)->Unit(benchmark::kMicrosecond);

// Every live clip of the stream in start order (merge suggestions, highlight plans).
void BM_ListClips_AllOfStream(benchmark::State& state) {
  auto d = open_work();
  for (auto _ : state) {
    auto rows = db::list_clips_for_stream(d, 1);
    if (!rows || rows->size() != kClipCount - kClipCount / 20) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListClips_AllOfStream)->Unit(benchmark::kMillisecond);

// A text search as the clip search route builds it: LIKE over label and the
// AI texts, newest first, one page.
void BM_SearchClips_TextPage(benchmark::State& state) {
  auto d = open_work();
  std::string sql(db::kClipColumns);
  sql +=
      " FROM clips WHERE deleted_at IS NULL AND (label LIKE ?1 OR ai_title LIKE ?1 OR ai_description LIKE ?1)"
      " ORDER BY id DESC LIMIT ?2 OFFSET ?3";
  for (auto _ : state) {
    auto st = d.prepare(sql);
    if (!st || !st->bind_all(std::string_view("%big play%"), 50, 0)) std::abort();
    auto rows = db::collect_records<model::Clip>(*st);
    if (!rows || rows->size() != 50) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchClips_TextPage)->Unit(benchmark::kMicrosecond);

// A search with a text that matches nothing: the whole table is scanned.
void BM_SearchClips_NoMatch(benchmark::State& state) {
  auto d = open_work();
  std::string sql(db::kClipColumns);
  sql +=
      " FROM clips WHERE deleted_at IS NULL AND (label LIKE ?1 OR ai_title LIKE ?1 OR ai_description LIKE ?1)"
      " ORDER BY id DESC LIMIT 50 OFFSET 0";
  for (auto _ : state) {
    auto st = d.prepare(sql);
    if (!st || !st->bind(1, std::string_view("%zzz%"))) std::abort();
    auto rows = db::collect_records<model::Clip>(*st);
    if (!rows || !rows->empty()) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SearchClips_NoMatch)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
