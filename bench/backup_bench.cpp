// Backup of a large database (1 GiB unless VANTOREL_BENCH_BACKUP_MB says
// otherwise): the agent's backup (online copy, integrity check, gzip -6)
// against the sqlite3 command's .backup followed by gzip -6 on the same file
// in the same run, and the longest stall the backup causes to a writer that
// inserts rows meanwhile. The files live under $TMPDIR/vantorel-backup-bench
// and are removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "backup/local.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "vantorel-backup-bench";
}

int database_megabytes() {
  const char* v = std::getenv("VANTOREL_BENCH_BACKUP_MB");
  return v && *v ? std::atoi(v) : 1024;
}

// The database: chat-like rows (text that compresses as chat does) up to the
// wanted size, in WAL mode as the agent keeps it.
const fs::path& bench_db() {
  static const fs::path path = [] {
    fs::remove_all(bench_dir());
    fs::create_directories(bench_dir() / "data");
    const fs::path p = bench_dir() / "data" / "vantorel.db";
    auto conn = db::open_db(p);
    if (!conn || !conn->exec_batch("PRAGMA journal_mode=WAL; CREATE TABLE chat (id INTEGER PRIMARY KEY, "
                                   "at TEXT NOT NULL DEFAULT (datetime('now')), user TEXT, message TEXT);"))
      std::abort();
    const std::uintmax_t want = std::uintmax_t(database_megabytes()) << 20;
    while (fs::file_size(p) + (fs::exists(p.string() + "-wal") ? fs::file_size(p.string() + "-wal") : 0) < want) {
      if (!conn->exec_batch("BEGIN; WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 200000) "
                            "INSERT INTO chat (user, message) SELECT 'viewer' || (abs(random()) % 5000), "
                            "'message ' || n || ' pog lol that was ' || hex(randomblob(12)) || ' gg' FROM k; COMMIT;"))
        std::abort();
    }
    (void)conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    return p;
  }();
  return path;
}

double g_baseline_s = 0;

int run(const std::string& command) { return std::system(command.c_str()); }

void BM_Baseline_Sqlite3BackupThenGzip(benchmark::State& state) {
  const fs::path& src = bench_db();
  const fs::path copy = bench_dir() / "baseline.db", gz = bench_dir() / "baseline.db.gz";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (run("sqlite3 '" + src.string() + "' \".backup '" + copy.string() + "'\"") != 0) state.SkipWithError("sqlite3");
    if (run("gzip -6 -c '" + copy.string() + "' > '" + gz.string() + "'") != 0) state.SkipWithError("gzip");
    g_baseline_s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(g_baseline_s);
  }
  state.counters["db_MiB"] = double(fs::file_size(src)) / (1 << 20);
  state.counters["gz_MiB"] = double(fs::file_size(gz)) / (1 << 20);
  fs::remove(copy);
  fs::remove(gz);
}

// The agent's backup with a writer inserting `rate` rows a second through
// its own connection (none for 0); the writer's longest insert is the stall.
void agent_backup(benchmark::State& state, int rate) {
  const fs::path& src = bench_db();
  const fs::path data = src.parent_path();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long long> worst_us{0}, rows{0};
    std::thread writer;
    if (rate > 0)
      writer = std::thread([&] {
        auto conn = db::open_db(src);
        if (!conn) return;
        const auto gap = std::chrono::microseconds(1000000 / rate);
        auto next = Clock::now();
        while (!stop) {
          const auto t0 = Clock::now();
          (void)conn->execute("INSERT INTO chat (user, message) VALUES ('writer', 'during the backup')");
          const long long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
          if (us > worst_us) worst_us = us;
          ++rows;
          next += gap;
          std::this_thread::sleep_until(next);
        }
      });
    const auto t0 = Clock::now();
    auto made = backup::create_local_backup(src, data);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    if (writer.joinable()) writer.join();
    if (!made) {
      state.SkipWithError(made.error().message.c_str());
      return;
    }
    state.SetIterationTime(s);
    state.counters["one_step"] = made->one_step ? 1 : 0;
    state.counters["restarts"] = made->restarts;
    state.counters["gz_MiB"] = double(made->size_bytes) / (1 << 20);
    if (g_baseline_s > 0) state.counters["x_baseline"] = s / g_baseline_s;
    if (rate > 0) {
      state.counters["max_stall_ms"] = double(worst_us) / 1000;
      state.counters["rows_written"] = double(rows);
    }
    fs::remove(made->path);
  }
}

// The same writer for 20 s without a backup: the stalls the machine itself causes.
void BM_WriterAlone(benchmark::State& state) {
  const fs::path& src = bench_db();
  for (auto _ : state) {
    auto conn = db::open_db(src);
    if (!conn) std::abort();
    long long worst_us = 0;
    const auto end = Clock::now() + std::chrono::seconds(20);
    auto next = Clock::now();
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      (void)conn->execute("INSERT INTO chat (user, message) VALUES ('writer', 'alone')");
      worst_us = std::max<long long>(worst_us,
                                     std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    state.SetIterationTime(20);
    state.counters["max_stall_ms"] = double(worst_us) / 1000;
  }
}

void BM_AgentBackup_Quiet(benchmark::State& state) { agent_backup(state, 0); }
void BM_AgentBackup_1000RowsPerSecond(benchmark::State& state) { agent_backup(state, 1000); }

void BM_Cleanup(benchmark::State& state) {
  for (auto _ : state) fs::remove_all(bench_dir());
}

BENCHMARK(BM_WriterAlone)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Baseline_Sqlite3BackupThenGzip)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentBackup_Quiet)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_AgentBackup_1000RowsPerSecond)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
