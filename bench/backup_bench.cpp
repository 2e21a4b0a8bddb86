// Backup of a large database (1 GiB unless VANTOREL_BENCH_BACKUP_MB says
// otherwise): the agent's backup (online copy, integrity check, gzip -6)
// against the sqlite3 command's .backup followed by gzip -6 on the same file
// in the same run, the best of three runs of each taken in turns, quiet and
// under a writer of 1,000 rows a second, and that writer's slowest insert
// during the backups against its slowest insert alone. The files live under $TMPDIR/vantorel-backup-bench
// and are removed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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

int run(const std::string& command) { return std::system(command.c_str()); }

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The sqlite3 command's .backup then gzip -6 of the copy: the time, or a
// negative one when either command failed.
double baseline_once(const fs::path& src, double& gz_mib) {
  const fs::path copy = bench_dir() / "baseline.db", gz = bench_dir() / "baseline.db.gz";
  const auto t0 = Clock::now();
  const bool ok = run("sqlite3 '" + src.string() + "' \".backup '" + copy.string() + "'\"") == 0 &&
                  run("gzip -6 -c '" + copy.string() + "' > '" + gz.string() + "'") == 0;
  const double s = seconds_since(t0);
  std::error_code ec;
  gz_mib = double(fs::file_size(gz, ec)) / (1 << 20);
  fs::remove(copy, ec);
  fs::remove(gz, ec);
  return ok ? s : -1;
}

// A writer that commits one row at a time through its own connection,
// `rate` rows a second, until stopped; its slowest insert is the stall.
class Writer {
public:
  Writer(const fs::path& db, int rate) {
    thread_ = std::thread([this, db, rate] {
      auto conn = db::open_db(db);
      if (!conn) std::abort();
      const auto gap = std::chrono::microseconds(1000000 / rate);
      auto next = Clock::now();
      while (!stop_) {
        const auto t0 = Clock::now();
        (void)conn->execute("INSERT INTO chat (user, message) VALUES ('writer', 'one row of a steady writer')");
        worst_us_ = std::max<long long>(
            worst_us_, std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
        ++rows_;
        next += gap;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Stops the writer: its slowest insert in milliseconds.
  double stop() {
    stop_ = true;
    thread_.join();
    return double(worst_us_) / 1000;
  }
  long long rows() const { return rows_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long long> worst_us_{0}, rows_{0};
  std::thread thread_;
};

struct AgentRun {
  double seconds = -1;  // negative when the backup failed
  double gz_mib = 0;
  int restarts = 0;
  bool one_step = false;
};

AgentRun agent_once(const fs::path& src) {
  AgentRun r;
  const auto t0 = Clock::now();
  auto made = backup::create_local_backup(src, src.parent_path());
  const double s = seconds_since(t0);
  if (!made) {
    std::fprintf(stderr, "backup failed: %s\n", made.error().message.c_str());
    return r;
  }
  r.seconds = s;
  r.gz_mib = double(made->size_bytes) / (1 << 20);
  r.restarts = made->restarts;
  r.one_step = made->one_step;
  std::error_code ec;
  fs::remove(made->path, ec);
  return r;
}

constexpr int kRounds = 3;
constexpr int kWriterRate = 1000;

// Rounds of: the baseline, the agent's backup with no other writer, the
// agent's backup under a writer of 1,000 rows a second, and that writer
// alone for as long as the backup under it took. Interleaved, so that the
// machine's load of the moment weighs on all four alike; the best time of
// each, and the writer's slowest insert over all rounds with and without a
// backup.
void BM_Backup_BestOf3Interleaved(benchmark::State& state) {
  const fs::path& src = bench_db();
  for (auto _ : state) {
    double baseline = 1e300, quiet = 1e300, busy = 1e300, stall_ms = 0, alone_ms = 0, base_gz = 0;
    AgentRun last;
    long long rows = 0;
    for (int round = 1; round <= kRounds; ++round) {
      const double b = baseline_once(src, base_gz);
      const AgentRun q = agent_once(src);
      Writer writer(src, kWriterRate);
      const AgentRun w = agent_once(src);
      const double during = writer.stop();
      rows += writer.rows();
      Writer alone(src, kWriterRate);
      std::this_thread::sleep_for(std::chrono::duration<double>(std::max(w.seconds, 5.0)));
      const double without = alone.stop();
      if (b < 0 || q.seconds < 0 || w.seconds < 0) {
        state.SkipWithError("a run failed");
        return;
      }
      std::fprintf(stderr,
                   "round %d: baseline %.2f s, quiet %.2f s, under the writer %.2f s (restarts %d, one step %d), "
                   "slowest insert %.1f ms during, %.1f ms alone\n",
                   round, b, q.seconds, w.seconds, w.restarts, w.one_step ? 1 : 0, during, without);
      baseline = std::min(baseline, b);
      quiet = std::min(quiet, q.seconds);
      busy = std::min(busy, w.seconds);
      stall_ms = std::max(stall_ms, during);
      alone_ms = std::max(alone_ms, without);
      last = q;
    }
    state.SetIterationTime(quiet);
    state.counters["db_MiB"] = double(fs::file_size(src)) / (1 << 20);
    state.counters["baseline_s"] = baseline;
    state.counters["baseline_gz_MiB"] = base_gz;
    state.counters["quiet_s"] = quiet;
    state.counters["quiet_x"] = quiet / baseline;
    state.counters["writer_s"] = busy;
    state.counters["writer_x"] = busy / baseline;
    state.counters["gz_MiB"] = last.gz_mib;
    state.counters["stall_ms"] = stall_ms;
    state.counters["alone_stall_ms"] = alone_ms;
    state.counters["stall_x"] = alone_ms > 0 ? stall_ms / alone_ms : 0;
    state.counters["rows_written"] = double(rows);
  }
}

void BM_Cleanup(benchmark::State& state) {
  for (auto _ : state) fs::remove_all(bench_dir());
}

BENCHMARK(BM_Backup_BestOf3Interleaved)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Cleanup)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
