// Outgoing HTTP: a 1 GiB upload from a file over loopback through the
// agent's client (curl's multi interface on the event loop), against the
// same upload by the curl command line, in turn, to the same bare sink.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_net.hpp"
#include "common/test_files.hpp"
#include "infra/http_client.hpp"

extern char** environ;

namespace {

using namespace vantorel;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A bare HTTP/1.1 sink on 127.0.0.1: reads a request head and its
// Content-Length body, answers 200 with no body; a thread per connection.
class Sink {
public:
  Sink() : port_(bench::pick_port()) {
    listener_ = bench::listen_loopback(port_, 16);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([fd] { serve(fd); }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sink"; }

private:
  static void serve(int fd) {
    std::vector<char> buf(1 << 20);
    while (answer_one(fd, buf)) {}
    ::close(fd);
  }

  // Reads one request and answers it; false when the connection ends.
  static bool answer_one(int fd, std::vector<char>& buf) {
    // The head up to the blank line; what follows it is body.
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return false;
      head.append(buf.data(), static_cast<std::size_t>(n));
    }
    std::uint64_t length = 0;
    for (const char* name : {"Content-Length:", "content-length:"}) {
      if (auto at = head.find(name); at != std::string::npos && at < end)
        length = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
    std::uint64_t have = head.size() - end - 4;
    if (have > length) return false;  // no pipelining here
    while (have < length) {
      const ssize_t n = ::recv(fd, buf.data(), std::min<std::uint64_t>(buf.size(), length - have), 0);
      if (n <= 0) return false;
      have += static_cast<std::uint64_t>(n);
    }
    static constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    return ::send(fd, kOk.data(), kOk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kOk.size());
  }

  unsigned short port_;
  int listener_ = -1;
  std::thread acceptor_;
};

// A sparse file of `size` bytes.
std::string sparse_file(const test_files::TempDir& dir, std::uint64_t size) {
  const std::string path = (dir / "upload.bin").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
  // Read once, so that neither upload pays for the page cache's first fill.
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buf(1 << 20);
  while (::read(in, buf.data(), buf.size()) > 0) {}
  ::close(in);
  return path;
}

// The agent's io_context (one thread) and blocking pool, with a client.
class ClientRun {
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread runner_{[this] { io_.run(); }};
  asio::thread_pool pool_{1};
  http::Client client_{pool_};

public:
  ~ClientRun() {
    work_.reset();
    io_.stop();
    runner_.join();
    pool_.join();
  }
  bool put(const std::string& file, const std::string& url) {
    http::Request req;
    req.method = "PUT";
    req.url = url;
    req.body_file = file;
    req.service = "upload";
    auto r = asio::co_spawn(io_, client_.send(std::move(req)), asio::use_future).get();
    return r && r->status == 200;
  }
};

// The same upload by the curl command line.
bool curl_put(const std::string& file, const std::string& url) {
  // "Expect:" as the client sends it: no 100-continue round trip.
  std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-T", file, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each iteration: one upload through the client, then one by the command
// line, each on a fresh connection. The time is the client's; the counters
// give both throughputs and the median of the per-pair ratios.
void BM_UploadVersusCurlCommand(benchmark::State& state) {
  Sink sink;
  test_files::TempDir dir;
  const std::string file = sparse_file(dir, kGiB);
  std::vector<double> client_s, curl_s, ratios;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bool ok = ClientRun().put(file, sink.url());
    const double ours = seconds(std::chrono::steady_clock::now() - t0);
    state.PauseTiming();
    t0 = std::chrono::steady_clock::now();
    ok = curl_put(file, sink.url()) && ok;
    const double theirs = seconds(std::chrono::steady_clock::now() - t0);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("an upload failed");
      break;
    }
    client_s.push_back(ours);
    curl_s.push_back(theirs);
    ratios.push_back(theirs / ours);  // throughput ratio: client / curl
  }
  if (ratios.empty()) return;
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double mib = static_cast<double>(kGiB) / (1 << 20);
  state.counters["client_MiBps"] = mib / median(client_s);
  state.counters["curl_MiBps"] = mib / median(curl_s);
  state.counters["ratio"] = median(ratios);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_UploadVersusCurlCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

BENCHMARK_MAIN();
