// Chat history benchmark.
//
//   BM_ChatHistoryPage/0   the newest page of 100 of a stream with 1,000,000
//                          messages through GET /api/chat on a keep-alive
//                          connection
//   BM_ChatHistoryPage/1   the same page narrowed by a search term that one
//                          message in 2,000 holds
//   BM_ChatHistoryRead     the same two pages without HTTP: statement,
//                          records and JSON text on a work connection
//
// Each run alternates, sample by sample, the agent's page with the same
// statement (same text, same parameters) run by the sqlite3 command on the
// same file: one sqlite3 process reads the statement from a pipe, answers in
// its JSON mode, and a marker line ends each answer. Reported: p50 and p99 of
// both in microseconds and the ratios agent / sqlite3 (target p50 at most 1.1).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "bench_agent.hpp"
#include "bench_database.hpp"
#include "bench_net.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "model/json_write.hpp"
#include "model/records.hpp"

extern char** environ;

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

constexpr std::int64_t kChatStream = 2;
constexpr int kChatMessages = 1'000'000;
constexpr const char* kSearchTerm = "clutch";

// Three streams; stream 2 holds the million messages, the others a few each.
void fill_chat_history(db::Db& d) {
  for (int i = 0; i < 3; ++i)
    if (!d.execute("INSERT INTO streams (mode, started_at) VALUES ('streaming', '2024-05-01 20:00:00')")) std::abort();
  auto st = d.prepare(
      "INSERT INTO chat_messages (stream_id, platform, timestamp, username, display_name, message, badges, is_mod, "
      "is_sub) VALUES (?1, ?2, '2024-05-01 20:15:07', ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) std::abort();
  static const char* kPlatforms[] = {"twitch", "youtube", "kick", "tiktok"};
  static const char* kWords[] = {"pog", "gg", "lol", "nice shot", "what a play", "hello chat", "KEKW", "let's go"};
  for (int i = 0; i < kChatMessages + 3000; ++i) {
    const std::int64_t stream = i < kChatMessages ? kChatStream : (i % 2 ? 1 : 3);
    std::string text = std::string(kWords[i % 8]) + " " + std::to_string(i);
    if (i % 2000 == 1999) text += std::string(" ") + kSearchTerm + " moment";
    const std::string user = "viewer" + std::to_string(i % 5000);
    std::optional<std::string> badges;
    if (i % 10 == 0) badges = "subscriber/12";
    if (!st->bind_all(stream, kPlatforms[i % 4], user, "Viewer " + std::to_string(i % 5000), text, badges,
                      std::int64_t{i % 50 == 0}, std::int64_t{i % 10 == 0}))
      std::abort();
    if (!st->run()) std::abort();
    st->reset();
  }
}

const fs::path& chat_database() {
  static const bench::BenchDatabase database(fill_chat_history);
  return database.path();
}

// One sqlite3 process on the file, fed statements through a pipe.
class SqliteShell {
public:
  explicit SqliteShell(const fs::path& file) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string path = file.string();
    char* argv[] = {const_cast<char*>("sqlite3"), const_cast<char*>("-readonly"), path.data(), nullptr};
    if (posix_spawnp(&pid_, "sqlite3", &fa, nullptr, argv, environ) != 0) {
      std::cerr << "sqlite3 could not be started\n";
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  SqliteShell(const SqliteShell&) = delete;
  SqliteShell& operator=(const SqliteShell&) = delete;
  ~SqliteShell() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  // Sends `script` and reads until the marker line; the output before it.
  std::string run(const std::string& script) {
    const std::string text = script + "\nSELECT 'end-of-answer';\n";
    for (std::size_t sent = 0; sent < text.size();) {
      const auto n = ::write(to_, text.data() + sent, text.size() - sent);
      if (n <= 0) return {};
      sent += static_cast<std::size_t>(n);
    }
    std::string got;
    char buf[65536];
    for (;;) {
      const auto marker = got.find("end-of-answer");
      if (marker != std::string::npos && got.find('\n', marker) != std::string::npos) {
        const auto line = got.rfind('\n', marker);
        got.resize(line == std::string::npos ? 0 : line + 1);
        return got;
      }
      const auto n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return {};
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

private:
  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
};

// The page without HTTP: the statement on a work connection, the rows read
// into records and written as JSON, as the route does under its lock.
void BM_ChatHistoryRead(benchmark::State& st) {
  auto conn = db::open_db(chat_database());
  if (!conn) std::exit(1);
  db::ChatHistoryFilter filter;
  filter.stream_id = kChatStream;
  if (st.range(0)) filter.search = kSearchTerm;
  for (auto _ : st) {
    auto rows = db::list_chat_history(*conn, filter);
    if (!rows || rows->size() != 100) {
      st.SkipWithError("no page of 100");
      return;
    }
    benchmark::DoNotOptimize(model::record_array_text(*rows));
  }
}
BENCHMARK(BM_ChatHistoryRead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

double percentile_us(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[i];
}

void BM_ChatHistoryPage(benchmark::State& st) {
  const bool search = st.range(0) != 0;
  const fs::path& file = chat_database();
  const test_files::TempDir data;
  auto conn = db::open_db(file);
  if (!conn) std::exit(1);
  bench::BenchAgent agent(std::move(*conn), file, data.path(), {4});
  const int fd = bench::connect_loopback(agent.port);
  std::string target = "/api/chat?stream_id=" + std::to_string(kChatStream);
  if (search) target += std::string("&search=") + kSearchTerm;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + bench::kBenchToken + "\r\n\r\n";

  db::ChatHistoryFilter filter;
  filter.stream_id = kChatStream;
  if (search) filter.search = kSearchTerm;
  SqliteShell shell(file);
  std::string setup = ".mode json\n.parameter init\n.parameter set :stream_id " + std::to_string(kChatStream) +
                      "\n.parameter set :limit 100\n.parameter set :offset 0";
  if (search) setup += "\n.parameter set :search \"'" + db::like_contains_pattern(kSearchTerm) + "'\"";
  shell.run(setup);
  const std::string statement = db::chat_history_sql(filter) + ";";

  // Both answer the same hundred rows.
  const std::string page = bench::keep_alive_get(fd, request);
  const std::string rows = shell.run(statement);
  const auto count = [](const std::string& s) {
    std::size_t n = 0;
    for (auto at = s.find("\"id\":"); at != std::string::npos; at = s.find("\"id\":", at + 1)) ++n;
    return n;
  };
  if (page.empty() || count(page) != 100 || count(rows) != 100) {
    st.SkipWithError("the agent and sqlite3 do not both answer a page of 100");
    ::close(fd);
    return;
  }

  // The route floor: a route of the same server that reads no table.
  const std::string floor_request = "GET /api/streams/current HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                                    std::string(bench::kBenchToken) + "\r\n\r\n";
  const int samples = search ? 60 : 600;
  std::vector<double> agent_us, sqlite_us, floor_us;
  for (auto _ : st) {
    agent_us.clear();
    sqlite_us.clear();
    floor_us.clear();
    for (int i = 0; i < samples; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bench::keep_alive_get(fd, request));
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(shell.run(statement));
      auto t2 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bench::keep_alive_get(fd, floor_request));
      auto t3 = std::chrono::steady_clock::now();
      agent_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      floor_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
      sqlite_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
  }
  const double a50 = percentile_us(agent_us, 0.5), a99 = percentile_us(agent_us, 0.99);
  const double s50 = percentile_us(sqlite_us, 0.5), s99 = percentile_us(sqlite_us, 0.99);
  st.counters["agent_p50_us"] = a50;
  st.counters["agent_p99_us"] = a99;
  st.counters["sqlite3_p50_us"] = s50;
  st.counters["sqlite3_p99_us"] = s99;
  st.counters["floor_p50_us"] = percentile_us(floor_us, 0.5);
  st.counters["ratio_p50"] = a50 / s50;
  st.counters["ratio_p99"] = a99 / s99;
  ::close(fd);
}
BENCHMARK(BM_ChatHistoryPage)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
