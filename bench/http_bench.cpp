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
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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

#include "bench_agent.hpp"
#include "bench_net.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "common/test_files.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "runtime/app.hpp"
#include "runtime/state_assembly.hpp"
#include "server/listener.hpp"

namespace {

using namespace vantorel;
using namespace std::chrono_literals;
constexpr const char* kToken = bench::kBenchToken;

// The agent's HTTP server on its own io_context, with the whole state the
// agent's factory builds on a fresh database in a temporary data directory.
class BenchServer {
  test_files::TempDir dir_;

  db::Db database() {
    auto conn = db::init_database(dir_ / "vantorel.db");
    if (!conn) {
      std::cerr << "init_database: " << conn.error().message << "\n";
      std::exit(1);
    }
    return std::move(*conn);
  }

public:
  BenchServer(unsigned threads, unsigned short port)
      : server_(database(), dir_ / "vantorel.db", dir_.path(), {threads, 2, port}),
        state(server_.state),
        port(server_.port) {}

private:
  bench::BenchAgent server_;

public:
  std::shared_ptr<AppState>& state;
  unsigned short port;
};

// io threads of the server: BENCH_IO_THREADS, else as many as the agent runs.
unsigned io_threads() {
  if (const char* v = std::getenv("BENCH_IO_THREADS")) return std::max(1, std::atoi(v));
  return io_thread_count();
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

// ---------------------------------------------------------------------------
// Many event-stream clients against the agent and against the minimal
// asyncio server (bench/http/sse_asyncio.py) in the same run: the time until
// every client has its snapshot, and the time from publishing one event
// (POST /api/overlay/feature, which both serve) until every client has it.

// Raises the descriptor limit to the hard limit (a thousand clients and their
// server connections in one process).
void raise_fd_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The asyncio reference server as a child process; gone with the object.
class PythonServer {
public:
  explicit PythonServer(unsigned short port) : port(port) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = std::string(VANTOREL_BENCH_DIR) + "/http/sse_asyncio.py";
      const std::string p = std::to_string(port);
      ::execlp("python3", "python3", script.c_str(), p.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];  // kept open: the child never writes into a closed pipe
    char buf[64];
    ready = ::read(stdout_, buf, sizeof buf) > 0;  // "LISTENING <port>"
  }
  ~PythonServer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  unsigned short port;
  bool ready = false;

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

struct FanoutTimes {
  double connect_ms = 0;  // first connect to the last snapshot received
  double reach_ms = 0;    // median over the events: publication to the last client's receipt
  bool ok = false;
};

// Counts `marker` in what a client received, keeping a tail for a marker split across reads.
struct MarkerCount {
  std::string tail;
  int count(std::string_view marker, const char* data, std::size_t n) {
    tail.append(data, n);
    int found = 0;
    std::size_t pos = 0, after_last = 0;
    while ((pos = tail.find(marker, pos)) != std::string::npos) {
      ++found;
      pos += marker.size();
      after_last = pos;
    }
    const std::size_t keep = std::min(tail.size(), marker.size() - 1);
    tail.erase(0, std::max(after_last, tail.size() - keep));
    return found;
  }
};

FanoutTimes measure_fanout(unsigned short port, int clients, int events, const std::string& auth) {
  FanoutTimes t;
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct Client {
    int fd = -1;
    MarkerCount snap, ev;
    bool snapshot = false;
    int events = 0;
    std::int64_t last_event_ns = 0;
  };
  std::vector<Client> cs(static_cast<std::size_t>(clients));
  std::atomic<int> snapshots{0};
  std::atomic<int> events_seen{0};
  std::vector<std::atomic<std::int64_t>> last_arrival(static_cast<std::size_t>(events));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<epoll_event> evs(512);
    std::vector<char> buf(65536);
    while (!stop.load()) {
      const int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 20);
      for (int k = 0; k < n; ++k) {
        Client& c = cs[evs[k].data.u32];
        for (;;) {
          const auto got = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (got <= 0) break;
          const std::int64_t now = now_ns();
          const auto len = static_cast<std::size_t>(got);
          if (!c.snapshot && c.snap.count("event: health\n", buf.data(), len) > 0) {
            c.snapshot = true;
            snapshots.fetch_add(1);
          }
          const int seen = c.ev.count("event: featured-chat\n", buf.data(), len);
          for (int i = 0; i < seen && c.events < events; ++i) {
            auto& slot = last_arrival[static_cast<std::size_t>(c.events++)];
            std::int64_t prev = slot.load();
            while (prev < now && !slot.compare_exchange_weak(prev, now)) {}
            events_seen.fetch_add(1);
          }
        }
      }
    }
  });

  const std::string get = "GET /api/events HTTP/1.1\r\nhost: 127.0.0.1\r\n" + auth + "\r\n";
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) {
    Client& c = cs[static_cast<std::size_t>(i)];
    c.fd = connect_loopback(port);
    if (c.fd < 0) break;
    ::send(c.fd, get.data(), get.size(), MSG_NOSIGNAL);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
  }
  const auto connect_deadline = start + 30s;
  while (snapshots.load() < clients && std::chrono::steady_clock::now() < connect_deadline)
    std::this_thread::sleep_for(100us);
  t.connect_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  bool ok = snapshots.load() == clients;
  if (!ok) {
    int connected = 0;
    for (const auto& c : cs) connected += c.fd >= 0;
    std::cerr << "streams: " << connected << " connected, " << snapshots.load() << " with their snapshot\n";
  }

  // The publisher: one keep-alive connection.
  const int pub = connect_loopback(port);
  std::vector<double> reach;
  for (int e = 0; ok && e < events; ++e) {
    std::this_thread::sleep_for(100ms);
    const std::string body = R"({"username":"bench","message":"event )" + std::to_string(e) + R"("})";
    const std::string post = "POST /api/overlay/feature HTTP/1.1\r\nhost: 127.0.0.1\r\n" + auth +
                             "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body;
    const std::int64_t sent = now_ns();
    ::send(pub, post.data(), post.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (events_seen.load() < clients * (e + 1) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50us);
    if (events_seen.load() < clients * (e + 1)) {
      ok = false;
      break;
    }
    reach.push_back(static_cast<double>(last_arrival[static_cast<std::size_t>(e)].load() - sent) / 1e6);
    char drain[4096];
    (void)::recv(pub, drain, sizeof drain, MSG_DONTWAIT);  // the publisher's answers
  }
  stop = true;
  reader.join();
  ::close(pub);
  for (auto& c : cs)
    if (c.fd >= 0) ::close(c.fd);
  ::close(ep);
  if (!reach.empty()) {
    std::sort(reach.begin(), reach.end());
    t.reach_ms = reach[reach.size() / 2];
  }
  t.ok = ok;
  return t;
}

// `clients` streams, `events` events published one at a time: the agent, then
// the asyncio reference on the same machine in the same run.
void BM_EventStreamClients(benchmark::State& st) {
  const int clients = static_cast<int>(st.range(0));
  const int events = static_cast<int>(st.range(1));
  raise_fd_limit();
  for (auto _ : st) {
    FanoutTimes agent, python;
    {
      BenchServer srv(io_threads(), pick_port());
      agent = measure_fanout(srv.port, clients, events, std::string("authorization: Bearer ") + kToken + "\r\n");
    }
    std::this_thread::sleep_for(500ms);
    // The reference now and then serves no stream at all on this loaded
    // machine (its accept loop never runs); it is started afresh then.
    for (int attempt = 0; attempt < 3 && !python.ok; ++attempt) {
      PythonServer py(pick_port());
      if (!py.ready) continue;
      python = measure_fanout(py.port, clients, events, "");
      std::this_thread::sleep_for(500ms);
    }
    if (!agent.ok || !python.ok) {
      std::cerr << "agent: connect " << agent.connect_ms << " ms, reach " << agent.reach_ms << " ms"
                << (agent.ok ? "" : " (incomplete)") << "; asyncio: connect " << python.connect_ms << " ms, reach "
                << python.reach_ms << " ms" << (python.ok ? "" : " (incomplete)") << "\n";
      st.SkipWithError(agent.ok ? "the asyncio reference lost clients" : "the agent lost clients");
      return;
    }
    st.counters["agent_connect_ms"] = agent.connect_ms;
    st.counters["py_connect_ms"] = python.connect_ms;
    st.counters["agent_reach_ms"] = agent.reach_ms;
    st.counters["py_reach_ms"] = python.reach_ms;
    st.counters["reach_ratio"] = python.reach_ms > 0 ? agent.reach_ms / python.reach_ms : 0;
  }
}
BENCHMARK(BM_EventStreamClients)->Args({1000, 9})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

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
    // A refusal is no figure for the route.
    if (!resp.starts_with("HTTP/1.1 200")) {
      st.SkipWithError("GET /api/health did not answer 200");
      break;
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
