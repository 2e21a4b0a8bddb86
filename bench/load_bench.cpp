// The API under outside load.
//
//   BM_ClipsUnderOutsideLoad   p99 of GET /api/clips (a page of 50 of 10,000
//                              clips) while 64 outgoing transfers hang on a
//                              server that never answers, against the same
//                              requests with none in flight, in one run
//                              (target: at most 1.2x)
//
// The agent's runtime is built as the agent builds it: an io_context run by
// io_thread_count() threads, the blocking pool of max(4, cores) threads that runs
// every SQLite query, and the real listener and router.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_agent.hpp"
#include "bench_database.hpp"
#include "bench_net.hpp"
#include "infra/http_client.hpp"
#include "infra/spawn.hpp"
#include "runtime/app.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
constexpr const char* kToken = bench::kBenchToken;
constexpr int kTransfers = 64;

// A server that takes every connection and never answers.
class SilentServer {
public:
  SilentServer() {
    port = bench::pick_port();
    fd_ = bench::listen_loopback(port, 256);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard lk(m_);
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }
  std::size_t held() {
    std::lock_guard lk(m_);
    return held_.size();
  }
  unsigned short port = 0;

private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<int> held_;
};

// The agent's runtime and HTTP server over the clip database, with the
// agent's thread counts.
class Agent {
public:
  explicit Agent(const std::filesystem::path& db_path)
      : server_(open(db_path), db_path, db_path.parent_path(),
                {io_thread_count(), std::max(4u, std::thread::hardware_concurrency())}) {}

  // Starts `n` GETs of `url` as the agent's own outgoing calls do.
  void start_transfers(int n, const std::string& url, std::atomic<int>& ended) {
    for (int i = 0; i < n; ++i)
      spawn_detached(server_.io().get_executor(), "transfer",
                     [](asio::thread_pool& pool, std::string url, std::atomic<int>& ended) -> awaitable<void> {
                       http::Client client(pool);
                       (void)co_await client.get(std::move(url));
                       ++ended;
                     }(server_.pool(), url, ended));
  }
  unsigned short port() const { return server_.port; }

private:
  static db::Db open(const std::filesystem::path& db_path) {
    auto conn = db::open_db(db_path);
    if (!conn) std::abort();
    return std::move(*conn);
  }
  bench::BenchAgent server_;
};

// One keep-alive connection that times GETs.
class Timer {
public:
  explicit Timer(unsigned short port) : fd_(bench::connect_loopback(port)) {
    if (fd_ < 0) std::abort();
  }
  ~Timer() { ::close(fd_); }
  // Seconds for one answer to `target`, read to the end of its body.
  double get(const std::string& target) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " + std::string(kToken) + "\r\n\r\n";
    const auto t0 = std::chrono::steady_clock::now();
    ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    std::size_t body_at = std::string::npos, length = 0;
    char buf[65536];
    while (body_at == std::string::npos || got.size() < body_at + length) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      got.append(buf, static_cast<std::size_t>(n));
      if (body_at == std::string::npos) {
        const auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        body_at = end + 4;
        std::string head = got.substr(0, end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        // A refusal is no figure for the route.
        if (!head.starts_with("http/1.1 200")) {
          std::cerr << "GET " << target << " did not answer 200: " << head.substr(0, head.find('\r')) << "\n";
          std::abort();
        }
        const auto cl = head.find("content-length:");
        if (cl == std::string::npos) std::abort();
        length = std::stoul(head.substr(cl + 15));
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

private:
  int fd_;
};

double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// CPU seconds of the whole process so far.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<double> sample(Timer& t, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(t.get("/api/clips?limit=50"));
  return out;
}

void BM_ClipsUnderOutsideLoad(benchmark::State& st) {
  bench::BenchDatabase data(bench::fill_clip_library);
  SilentServer silent;
  Agent agent(data.path());
  Timer timer(agent.port());
  (void)sample(timer, 50);  // warm the caches
  double quiet = 0, loaded = 0, quiet_p50 = 0, loaded_p50 = 0, idle_cpu = 0;
  std::size_t in_flight = 0;
  std::atomic<int> ended{0};
  for (auto _ : st) {
    auto q = sample(timer, 500);
    quiet = percentile(q, 99);
    quiet_p50 = percentile(q, 50);
    agent.start_transfers(kTransfers, "http://127.0.0.1:" + std::to_string(silent.port) + "/never", ended);
    for (int i = 0; i < 200 && silent.held() < kTransfers; ++i) std::this_thread::sleep_for(10ms);
    in_flight = silent.held();
    // What the hanging transfers cost while nothing else runs.
    const double c0 = cpu_seconds();
    std::this_thread::sleep_for(1s);
    idle_cpu = cpu_seconds() - c0;
    auto l = sample(timer, 500);
    loaded = percentile(l, 99);
    loaded_p50 = percentile(l, 50);
  }
  st.counters["p50_quiet_ms"] = quiet_p50 * 1e3;
  st.counters["p50_loaded_ms"] = loaded_p50 * 1e3;
  st.counters["p99_quiet_ms"] = quiet * 1e3;
  st.counters["p99_loaded_ms"] = loaded * 1e3;
  st.counters["idle_cpu_ms_per_s"] = idle_cpu * 1e3;
  st.counters["ratio"] = quiet > 0 ? loaded / quiet : 0;
  st.counters["transfers_in_flight"] = static_cast<double>(in_flight);
  st.counters["transfers_ended"] = ended.load();
}
BENCHMARK(BM_ClipsUnderOutsideLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
