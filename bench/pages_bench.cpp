// Pages and the database work behind them, on the assembled agent binary
// over a big database made by bench/make_database.py (2,000,000 chat rows
// over 200 streams, 400,000 transcriptions, 10,000 clips; about 1 GiB), and
// a second one of 100,000 clips.
//
//   BM_ClipsPageWhileChatSearches  p99 of GET /api/clips?limit=50 while 8
//                                  chat searches (full scans) run, against
//                                  the same route idle, in rounds of each
//                                  in turn (target <= 1.5x)
//   BM_ConfigDuringHeavyWrites     p99 of GET /api/config during a purge of
//                                  the 2,000,000 chat rows and during a PUT
//                                  /api/config of 10,000 keys (<= 50 ms)
//   BM_ChatEveryRowMemory          GET /api/chat?limit=-1: growth of the
//                                  agent's anonymous resident memory (<= 64 MB)
//                                  and the p99 of other routes meanwhile (<= 50 ms)
//   BM_PageAgainstPython/N         a clip page of 50 of 10,000 and of 100,000
//                                  clips, a chat page of 100 of 2,000,000 rows,
//                                  alternated with the same SQL run by python3's
//                                  sqlite3 module and json.dumps (<= 1.0x)
//
// Every timed request's status (and for pages the row count) is checked; a
// benchmark that meets another answer stops with an error instead of a
// figure. The databases are made once in $VANTOREL_BENCH_DATA (default
// $TMPDIR/vantorel-pages-bench) and kept for the next run; the purge runs on
// a copy.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"
#include "db/rows.hpp"
#include "db/streams.hpp"
#include "proc_status.hpp"

extern char** environ;

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kToken = "bench-token";
constexpr std::int64_t kChatStream = 100;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// A child process with its standard input and output on pipes.
class Child {
public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), env.empty() ? environ : envp.data()) != 0) {
      std::cerr << "bench_pages: cannot start " << args[0] << "\n";
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    ::close(to_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(from_);
  }
  pid_t pid() const { return pid_; }
  bool write_line(const std::string& s) {
    const std::string line = s + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      const auto n = ::write(to_, line.data() + sent, line.size() - sent);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // The next line of standard output, without its newline; none at the end.
  std::optional<std::string> read_line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      char b[4096];
      const auto n = ::read(from_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

private:
  pid_t pid_ = 0;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

// One answer: its status and body.
struct Answer {
  int status = 0;
  std::string body;
  std::size_t body_bytes = 0;
};

// One keep-alive HTTP/1.1 connection to the agent. Reads content-length and
// chunked bodies; with `keep_body` false the body is counted, not kept.
class Connection {
public:
  explicit Connection(unsigned short port) : fd_(bench::connect_loopback(port)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  Answer request(const std::string& method, const std::string& target, const std::string& body = {},
                 bool keep_body = true) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + kToken + "\r\n";
    if (!body.empty())
      req += "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    Answer a;
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return a;
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return a;
    std::string head = buf_.substr(0, head_end);
    buf_.erase(0, head_end + 4);
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head.size() < 12) return a;
    const int status = std::atoi(head.c_str() + 9);
    auto take = [&](std::size_t n) {
      while (n > 0) {
        if (buf_.empty() && !fill()) return false;
        const std::size_t k = std::min(n, buf_.size());
        if (keep_body) a.body.append(buf_, 0, k);
        a.body_bytes += k;
        buf_.erase(0, k);
        n -= k;
      }
      return true;
    };
    if (head.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        std::size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return a;
        const std::size_t size = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, eol + 2);
        if (size == 0) {
          while (buf_.find("\r\n") == std::string::npos)
            if (!fill()) return a;
          buf_.erase(0, buf_.find("\r\n") + 2);
          break;
        }
        if (!take(size) || !take_crlf()) return a;
      }
    } else if (auto cl = head.find("content-length: "); cl != std::string::npos) {
      if (!take(std::strtoul(head.c_str() + cl + 16, nullptr, 10))) return a;
    }
    a.status = status;
    return a;
  }

private:
  bool fill() {
    char b[1 << 16];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    buf_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  bool take_crlf() {
    while (buf_.size() < 2)
      if (!fill()) return false;
    buf_.erase(0, 2);
    return true;
  }

  int fd_;
  std::string buf_;
};

// ---------------------------------------------------------------------------
// The databases.

fs::path bench_data() {
  if (const char* d = std::getenv("VANTOREL_BENCH_DATA")) return d;
  return fs::temp_directory_path() / "vantorel-pages-bench";
}

// The data directory `name` made by make_database.py with `args`, made now
// when it is not there yet.
fs::path database(const std::string& name, const std::vector<std::string>& args) {
  const fs::path dir = bench_data() / name;
  if (fs::exists(dir / "vantorel.db")) return dir;
  fs::create_directories(bench_data());
  std::vector<std::string> cmd = {"python3", std::string(VANTOREL_BENCH_DIR) + "/make_database.py",
                                  "--agent", VANTOREL_AGENT_BIN,
                                  "--out",   dir.string()};
  cmd.insert(cmd.end(), args.begin(), args.end());
  std::string line;
  for (const auto& a : cmd) line += "'" + a + "' ";
  std::cerr << "bench_pages: making " << dir << " (a few minutes)\n";
  if (std::system(line.c_str()) != 0 || !fs::exists(dir / "vantorel.db")) {
    std::cerr << "bench_pages: make_database.py failed\n";
    std::exit(1);
  }
  return dir;
}

fs::path big_database() { return database("chat-2m", {}); }
fs::path clips_database() {
  return database("clips-100k", {"--chat", "0", "--transcriptions", "0", "--clips", "100000"});
}

// A copy of the data directory `from` for a run that changes it.
class ScratchCopy {
public:
  explicit ScratchCopy(const fs::path& from) {
    dir_ = bench_data() / ("scratch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::copy_file(from / "vantorel.db", dir_ / "vantorel.db");
    fs::copy_file(from / "keyfile", dir_ / "keyfile");
  }
  ~ScratchCopy() { fs::remove_all(dir_); }
  const fs::path& path() const { return dir_; }

private:
  fs::path dir_;
};

// ---------------------------------------------------------------------------
// The agent binary under test: VANTOREL_BENCH_AGENT (another build, to
// compare), else the one built with this program.
std::string agent_binary() {
  if (const char* b = std::getenv("VANTOREL_BENCH_AGENT")) return b;
  return VANTOREL_AGENT_BIN;
}

// The agent binary on a data directory, with the token "bench-token" and the
// automatic backup and housekeeping put off for a day.
class Agent {
public:
  explicit Agent(const fs::path& data_dir)
      : port_(bench::pick_port()),
        home_(data_dir / "home"),
        child_({agent_binary()}, environment(data_dir), data_dir / "agent.log") {
    for (;;) {
      auto line = child_.read_line();
      if (!line) {
        std::cerr << "bench_pages: the agent ended before printing its token (" << (data_dir / "agent.log") << ")\n";
        std::exit(1);
      }
      if (line->rfind("VANTOREL_TOKEN=", 0) == 0) break;
    }
    for (int i = 0; i < 200; ++i) {
      Connection c(port_);
      if (c.request("GET", "/api/health").status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    std::cerr << "bench_pages: the agent does not answer\n";
    std::exit(1);
  }
  unsigned short port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

private:
  std::vector<std::string> environment(const fs::path& data_dir) {
    fs::create_directories(home_);
    std::vector<std::string> env = {"HOME=" + home_.string(),
                                    "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin"),
                                    "VANTOREL_DATA_DIR=" + data_dir.string(),
                                    "VANTOREL_RECORDING_DIR=" + (home_ / "rec").string(),
                                    "VANTOREL_RESOURCE_DIR=" + (home_ / "no-resources").string(),
                                    "VANTOREL_PORT=" + std::to_string(port_),
                                    "VANTOREL_TOKEN=" + std::string(kToken),
                                    "VANTOREL_BACKUP_FIRST_DELAY_MS=86400000",
                                    "VANTOREL_HOUSEKEEPING_FIRST_DELAY_MS=86400000",
                                    "NO_COLOR=1"};
    if (const char* b = std::getenv("VANTOREL_DB_TIME_BUDGET_MS"))
      env.push_back(std::string("VANTOREL_DB_TIME_BUDGET_MS=") + b);
    return env;
  }

  unsigned short port_;
  fs::path home_;
  Child child_;
};

// The objects of a list page (each row's object starts with its "id").
std::size_t count_objects(const std::string& page) {
  std::size_t n = 0;
  for (auto at = page.find("{\"id\":"); at != std::string::npos; at = page.find("{\"id\":", at + 1)) ++n;
  return n;
}

// Times `n` GETs of `target` on `c` (fewer when `limit` runs out first);
// false (and the benchmark skipped) when one answers anything but 200, or
// with `rows` given, a page of another number of rows.
bool sample(benchmark::State& st, Connection& c, const std::string& target, int n, std::vector<double>& ms,
            std::chrono::seconds limit = std::chrono::seconds(600), std::size_t rows = 0) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < n && std::chrono::steady_clock::now() < end; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const Answer a = c.request("GET", target, {}, rows != 0);
    ms.push_back(ms_since(t0));
    if (a.status != 200) {
      st.SkipWithError((target + " answered " + std::to_string(a.status)).c_str());
      return false;
    }
    if (rows && count_objects(a.body) != rows) {
      st.SkipWithError((target + " answered " + std::to_string(count_objects(a.body)) + " rows").c_str());
      return false;
    }
  }
  return true;
}

// Requests that run on their own threads until stopped, each on its own
// connection, counting their answers by status.
class Background {
public:
  template <class F>
  void run(int threads, F request) {
    for (int i = 0; i < threads; ++i)
      threads_.emplace_back([this, request] {
        while (!stop_) {
          const int status = request();
          std::lock_guard lk(m_);
          ++statuses_[status];
          if (status == 0) return;
        }
      });
  }
  std::map<int, int> stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
    return statuses_;
  }
  ~Background() { (void)stop(); }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::map<int, int> statuses_;
};

std::string describe(const std::map<int, int>& statuses) {
  std::ostringstream o;
  for (const auto& [status, n] : statuses) o << n << " x " << status << " ";
  return o.str();
}

// ---------------------------------------------------------------------------

// Idle and busy samples are taken in rounds, in turn, so that both see the
// same machine; 1,000 of each make the p99 the 10th worst. Between two busy
// phases every search has ended, so the idle samples are idle.
void BM_ClipsPageWhileChatSearches(benchmark::State& st) {
  constexpr int kRounds = 4;
  constexpr int kPerPhase = 250;
  constexpr std::size_t kPageRows = 50;
  Agent agent(big_database());
  Connection c(agent.port());
  const std::string page = "/api/clips?limit=50";
  std::vector<double> idle, busy;
  std::map<int, int> searches;
  for (auto _ : st) {
    std::vector<double> warm;
    if (!sample(st, c, page, 50, warm, std::chrono::seconds(600), kPageRows)) return;
    for (int round = 0; round < kRounds; ++round) {
      if (!sample(st, c, page, kPerPhase, idle, std::chrono::seconds(600), kPageRows)) return;
      Background bg;
      // A text no message holds: every search reads all 2,000,000 rows.
      bg.run(8,
             [&agent] { return Connection(agent.port()).request("GET", "/api/chat?search=zzqx", {}, false).status; });
      std::this_thread::sleep_for(200ms);
      const bool ok = sample(st, c, page, kPerPhase, busy, std::chrono::seconds(30), kPageRows);
      for (const auto& [status, n] : bg.stop()) searches[status] += n;
      if (!ok) return;
    }
  }
  // The load must have been the searches it says: every one a whole scan
  // answered 200.
  int answered = 0;
  for (const auto& [status, n] : searches) answered += status == 200 ? n : 0;
  if (answered == 0 || searches.size() != 1) {
    st.SkipWithError(("the searches answered " + describe(searches)).c_str());
    return;
  }
  const double p99_idle = percentile(idle, 0.99), p99_busy = percentile(busy, 0.99);
  st.counters["idle_p50_ms"] = percentile(idle, 0.5);
  st.counters["idle_p99_ms"] = p99_idle;
  st.counters["busy_p50_ms"] = percentile(busy, 0.5);
  st.counters["busy_p99_ms"] = p99_busy;
  st.counters["busy_max_ms"] = percentile(busy, 1.0);
  st.counters["ratio_p99"] = p99_busy / p99_idle;
  st.counters["idle_samples"] = static_cast<double>(idle.size());
  st.counters["busy_samples"] = static_cast<double>(busy.size());
  st.counters["searches_200"] = answered;
  st.SetLabel("searches: " + describe(searches));
}
BENCHMARK(BM_ClipsPageWhileChatSearches)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GETs of /api/config on one connection while `work` runs on another thread.
template <class F>
bool config_during(benchmark::State& st, unsigned short port, F work, std::vector<double>& ms, int& samples) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    work();
    done = true;
  });
  Connection c(port);
  bool ok = true;
  while (!done && ok) {
    ok = sample(st, c, "/api/config", 1, ms);
    ++samples;
  }
  t.join();
  return ok;
}

void BM_ConfigDuringHeavyWrites(benchmark::State& st) {
  const ScratchCopy copy(big_database());
  Agent agent(copy.path());
  std::vector<double> idle, purge, put;
  int purge_samples = 0, put_samples = 0;
  Answer purged, stored;
  double purge_ms = 0, put_ms = 0;
  for (auto _ : st) {
    Connection c(agent.port());
    if (!sample(st, c, "/api/config", 100, idle)) return;
    auto t0 = std::chrono::steady_clock::now();
    if (!config_during(
            st, agent.port(),
            [&] {
              purged = Connection(agent.port())
                           .request("POST", "/api/housekeeping/purge", R"({"table":"chat_messages","days":30})");
            },
            purge, purge_samples))
      return;
    purge_ms = ms_since(t0);
    std::string body = "{";
    for (int i = 0; i < 10000; ++i) body += (i ? ",\"" : "\"") + ("bench_key_" + std::to_string(i)) + "\":\"v\"";
    body += "}";
    t0 = std::chrono::steady_clock::now();
    if (!config_during(
            st, agent.port(), [&] { stored = Connection(agent.port()).request("PUT", "/api/config", body); }, put,
            put_samples))
      return;
    put_ms = ms_since(t0);
  }
  if (purged.status != 200 || purged.body.find("\"deleted\":2000000") == std::string::npos) {
    st.SkipWithError(("the purge answered " + std::to_string(purged.status) + " " + purged.body).c_str());
    return;
  }
  if (stored.status != 200) {
    st.SkipWithError(("the PUT answered " + std::to_string(stored.status) + " " + stored.body).c_str());
    return;
  }
  st.counters["idle_p99_ms"] = percentile(idle, 0.99);
  st.counters["purge_ms"] = purge_ms;
  st.counters["purge_p99_ms"] = percentile(purge, 0.99);
  st.counters["purge_max_ms"] = percentile(purge, 1.0);
  st.counters["purge_samples"] = purge_samples;
  st.counters["put_ms"] = put_ms;
  st.counters["put_p99_ms"] = percentile(put, 0.99);
  st.counters["put_max_ms"] = percentile(put, 1.0);
  st.counters["put_samples"] = put_samples;
}
BENCHMARK(BM_ConfigDuringHeavyWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ChatEveryRowMemory(benchmark::State& st) {
  Agent agent(big_database());
  Answer all;
  long before = 0, peak = 0, after = 0;
  double all_ms = 0;
  std::vector<double> others;
  int other_samples = 0;
  for (auto _ : st) {
    {
      Connection warm(agent.port());
      std::vector<double> ignored;
      if (!sample(st, warm, "/api/clips?limit=50", 20, ignored)) return;
    }
    before = vantorel::bench::status_kib(agent.pid(), "RssAnon:");
    peak = before;
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread reader([&] {
      all = Connection(agent.port()).request("GET", "/api/chat?limit=-1", {}, false);
      done = true;
    });
    std::thread watcher([&] {
      while (!done) {
        peak = std::max(peak, vantorel::bench::status_kib(agent.pid(), "RssAnon:"));
        std::this_thread::sleep_for(5ms);
      }
    });
    Connection c(agent.port());
    const char* routes[] = {"/api/clips?limit=50", "/api/streams", "/api/config", "/api/chat?stream_id=3"};
    bool ok = true;
    for (int i = 0; !done && ok; ++i, ++other_samples) ok = sample(st, c, routes[i % 4], 1, others);
    reader.join();
    all_ms = ms_since(t0);
    watcher.join();
    std::this_thread::sleep_for(500ms);
    after = vantorel::bench::status_kib(agent.pid(), "RssAnon:");
    if (!ok) return;
  }
  if (all.status != 200) {
    st.SkipWithError(("GET /api/chat?limit=-1 answered " + std::to_string(all.status)).c_str());
    return;
  }
  st.counters["body_MB"] = static_cast<double>(all.body_bytes) / 1e6;
  st.counters["answer_ms"] = all_ms;
  st.counters["rss_anon_before_MB"] = static_cast<double>(before) / 1024;
  st.counters["rss_anon_growth_MB"] = static_cast<double>(peak - before) / 1024;
  st.counters["rss_anon_after_MB"] = static_cast<double>(after) / 1024;
  st.counters["others_p99_ms"] = percentile(others, 0.99);
  st.counters["others_max_ms"] = percentile(others, 1.0);
  st.counters["others_samples"] = other_samples;
}
BENCHMARK(BM_ChatEveryRowMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------------------
// A page through the agent against the same SQL in python3, sample by sample.

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

struct PageCase {
  const char* name;
  bool big;            // the big database, else the 100,000 clips
  std::string target;  // the route
  std::string sql;     // the statement the route runs
  std::string params;  // its parameters as JSON
  std::size_t rows;    // what both must answer
};

PageCase page_case(int which) {
  const std::string clip_sql =
      db::kClipColumns + " FROM clips WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  if (which == 0) return {"clips of 10,000", true, "/api/clips?limit=50", clip_sql, "[50, 0]", 50};
  if (which == 1) return {"clips of 100,000", false, "/api/clips?limit=50", clip_sql, "[50, 0]", 50};
  db::ChatHistoryFilter f;
  f.stream_id = kChatStream;
  return {"chat of 2,000,000",
          true,
          "/api/chat?stream_id=" + std::to_string(kChatStream),
          db::chat_history_sql(f),
          R"({"stream_id": )" + std::to_string(kChatStream) + R"(, "limit": 100, "offset": 0})",
          100};
}

void BM_PageAgainstPython(benchmark::State& st) {
  const PageCase pc = page_case(static_cast<int>(st.range(0)));
  const fs::path dir = pc.big ? big_database() : clips_database();
  Agent agent(dir);
  Connection c(agent.port());
  Child python({"python3", std::string(VANTOREL_BENCH_DIR) + "/pages_reference.py", (dir / "vantorel.db").string()}, {},
               dir / "python.log");
  const std::string command = "{\"sql\": " + json_text(pc.sql) + ", \"params\": " + pc.params + "}";
  auto python_page = [&]() -> std::optional<double> {
    if (!python.write_line(command)) return std::nullopt;
    auto line = python.read_line();
    if (!line) return std::nullopt;
    std::istringstream in(*line);
    std::size_t rows = 0, bytes = 0;
    double us = 0;
    if (!(in >> rows >> bytes >> us) || rows != pc.rows) return std::nullopt;
    return us / 1000;
  };
  const Answer first = c.request("GET", pc.target);
  if (first.status != 200 || count_objects(first.body) != pc.rows || !python_page()) {
    st.SkipWithError("the agent and python3 do not both answer the page");
    return;
  }
  std::vector<double> agent_ms, python_ms, python_trip_ms;
  for (auto _ : st) {
    for (int i = 0; i < 30; ++i) {
      (void)c.request("GET", pc.target, {}, false);
      (void)python_page();
    }
    for (int i = 0; i < 600; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      const Answer a = c.request("GET", pc.target, {}, false);
      agent_ms.push_back(ms_since(t0));
      t0 = std::chrono::steady_clock::now();
      const auto inside = python_page();
      python_trip_ms.push_back(ms_since(t0));
      if (a.status != 200 || !inside) {
        st.SkipWithError("a page failed");
        return;
      }
      python_ms.push_back(*inside);
    }
  }
  const double a50 = percentile(agent_ms, 0.5), p50 = percentile(python_ms, 0.5);
  st.counters["agent_p50_us"] = a50 * 1000;
  st.counters["agent_p99_us"] = percentile(agent_ms, 0.99) * 1000;
  st.counters["python_p50_us"] = p50 * 1000;
  st.counters["python_trip_p50_us"] = percentile(python_trip_ms, 0.5) * 1000;
  st.counters["ratio_p50"] = a50 / p50;
  st.SetLabel(pc.name);
}
BENCHMARK(BM_PageAgainstPython)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
