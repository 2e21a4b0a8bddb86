// HTTP server benchmarks.
//
//   bench_http                 Google Benchmark runs: event fan-out to many
//                              event-stream clients, and the per-request path.
//   bench_http --serve PORT    serves the agent's router on 127.0.0.1:PORT
//                              (token "bench-token") until standard input
//                              closes; bench/http/run.sh points wrk at it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "common/test_files.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "runtime/state_assembly.hpp"
#include "server/listener.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
constexpr const char* kToken = "bench-token";

// The agent's HTTP server on its own io_context, with the whole state the
// agent's factory builds on a fresh database in a temporary data directory.
class BenchServer {
  asio::io_context io_;  // outlives the state, whose channels use it
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  asio::thread_pool pool_;
  test_files::TempDir dir_;

public:
  explicit BenchServer(unsigned threads, unsigned short port) : io_(static_cast<int>(threads)), pool_(2) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.data_dir = dir_.path().string();
    cfg.db_path = (dir_ / "vantorel.db").string();
    auto conn = db::init_database(cfg.db_path);
    if (!conn) {
      std::cerr << "init_database: " << conn.error().message << "\n";
      std::exit(1);
    }
    AppStateParts parts;
    parts.config = std::make_shared<const Config>(cfg);
    parts.db = std::make_unique<db::Db>(std::move(*conn));
    parts.secret_key = std::make_shared<const SecretKey>();
    parts.auth_token = kToken;
    state = make_app_state(io_.get_executor(), pool_, std::move(parts));
    shutdown_ = state->shutdown_flag;
    this->port = port;
    auto bound = std::make_shared<std::promise<void>>();
    auto fut = bound->get_future();
    server::ServerRun run;
    run.on_listening = [bound](std::uint16_t) { bound->set_value(); };
    asio::co_spawn(io_, server::run_http_server(state, "127.0.0.1:" + std::to_string(port), std::move(run)),
                   [bound](std::exception_ptr, Status st) {
                     if (!st) {
                       std::cerr << "server: " << st.error().message << "\n";
                       std::exit(1);
                     }
                   });
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    fut.wait();
  }
  ~BenchServer() {
    shutdown_->send(true);
    std::this_thread::sleep_for(200ms);
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    state.reset();
  }

  std::shared_ptr<AppState> state;
  unsigned short port = 0;

private:
  std::shared_ptr<Watch<bool>> shutdown_;
  std::vector<std::thread> threads_;
};

// io threads of the server: BENCH_IO_THREADS, else one per core.
unsigned io_threads() {
  if (const char* v = std::getenv("BENCH_IO_THREADS")) return std::max(1, std::atoi(v));
  return std::max(2u, std::thread::hardware_concurrency());
}

using vantorel::bench::connect_loopback;
using vantorel::bench::pick_port;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One event-stream client: counts the "bench" frames it receives and the
// delay between publication (the time inside the frame) and arrival.
struct StreamClient {
  int fd = -1;
  std::string buf;
  bool head_done = false;
  std::uint64_t received = 0;
  std::vector<std::int64_t> delays_ns;

  void consume(std::int64_t arrival) {
    if (!head_done) {
      auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) return;
      buf.erase(0, end + 4);
      head_done = true;
    }
    // Chunk framing does not matter here: look for the frames' data lines.
    static constexpr std::string_view marker = "data: {\"t\":";
    std::size_t pos = 0, last_end = 0;
    while ((pos = buf.find(marker, pos)) != std::string::npos) {
      auto end = buf.find(',', pos + marker.size());
      if (end == std::string::npos) break;
      std::int64_t t = std::strtoll(buf.c_str() + pos + marker.size(), nullptr, 10);
      delays_ns.push_back(arrival - t);
      ++received;
      pos = end;
      last_end = end;
    }
    buf.erase(0, last_end ? last_end : (buf.size() > 64 ? buf.size() - 64 : 0));
  }
};

// One publisher, `clients` event-stream clients, `rate` events per second for
// `seconds`: events lost and the 99th-percentile delivery delay.
void BM_EventFanout(benchmark::State& st) {
  const int clients = static_cast<int>(st.range(0));
  const int rate = static_cast<int>(st.range(1));
  const int seconds = static_cast<int>(st.range(2));
  for (auto _ : st) {
    BenchServer srv(io_threads(), pick_port());
    std::vector<StreamClient> cs(static_cast<std::size_t>(clients));
    // Several reader threads, each with its own epoll set, so that reading
    // does not add to the measured delay.
    const int readers = 4;
    std::vector<int> eps;
    for (int r = 0; r < readers; ++r) eps.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::string req = std::string("GET /api/events?token=") + kToken + " HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < clients; ++i) {
      cs[i].fd = connect_loopback(srv.port);
      ::send(cs[i].fd, req.data(), req.size(), MSG_NOSIGNAL);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<std::uint32_t>(i);
      ::epoll_ctl(eps[static_cast<std::size_t>(i % readers)], EPOLL_CTL_ADD, cs[i].fd, &ev);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> reader_threads;
    for (int r = 0; r < readers; ++r) {
      reader_threads.emplace_back([&, ep = eps[static_cast<std::size_t>(r)]] {
        std::vector<epoll_event> evs(256);
        std::vector<char> tmp(65536);
        while (!stop.load()) {
          int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 50);
          for (int k = 0; k < n; ++k) {
            auto& c = cs[evs[k].data.u32];
            auto got = ::recv(c.fd, tmp.data(), tmp.size(), MSG_DONTWAIT);
            if (got <= 0) continue;
            auto arrival = now_ns();
            c.buf.append(tmp.data(), static_cast<std::size_t>(got));
            c.consume(arrival);
          }
        }
      });
    }
    // Wait until every stream has subscribed.
    for (int i = 0; i < 500 && srv.state->event_bus.receiver_count() < static_cast<std::size_t>(clients); ++i)
      std::this_thread::sleep_for(10ms);
    const int total = rate * seconds;
    auto start = std::chrono::steady_clock::now();
    std::string pad(120, 'x');  // about the size of a small chat batch
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000LL * i / rate));
      srv.state->event_bus.send(SseEvent{SseKind::ChatBatch, "{\"t\":" + std::to_string(now_ns()) + ",\"n\":" +
                                                                 std::to_string(i) + ",\"p\":\"" + pad + "\"}"});
    }
    std::this_thread::sleep_for(500ms);
    stop = true;
    for (auto& t : reader_threads) t.join();
    std::uint64_t got = 0;
    std::vector<std::int64_t> all;
    for (auto& c : cs) {
      got += c.received;
      all.insert(all.end(), c.delays_ns.begin(), c.delays_ns.end());
      ::close(c.fd);
    }
    for (int ep : eps) ::close(ep);
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) {
      if (all.empty()) return 0.0;
      return static_cast<double>(all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]) / 1e6;
    };
    st.counters["events_sent"] = total;
    st.counters["events_lost"] = static_cast<double>(static_cast<std::uint64_t>(total) * clients - got);
    st.counters["p50_ms"] = pct(0.50);
    st.counters["p99_ms"] = pct(0.99);
    st.counters["max_ms"] = pct(1.0);
  }
}
BENCHMARK(BM_EventFanout)->Args({200, 1000, 10})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Keep-alive GET /api/health on one connection, request by request.
void BM_HealthKeepAlive(benchmark::State& st) {
  BenchServer srv(2, pick_port());
  int fd = connect_loopback(srv.port);
  std::string req =
      std::string("GET /api/health HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer ") + kToken + "\r\n\r\n";
  char buf[4096];
  for (auto _ : st) {
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::size_t got = 0;
    std::string resp;
    for (;;) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      resp.append(buf, static_cast<std::size_t>(n));
      auto end = resp.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      auto cl = resp.find("content-length: ");
      std::size_t len = std::strtoul(resp.c_str() + cl + 16, nullptr, 10);
      got = resp.size() - end - 4;
      if (got >= len) break;
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(fd);
}
BENCHMARK(BM_HealthKeepAlive);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--serve") {
    BenchServer srv(io_threads(), static_cast<unsigned short>(std::stoi(argv[2])));
    std::cout << "LISTENING " << srv.port << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {}
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
