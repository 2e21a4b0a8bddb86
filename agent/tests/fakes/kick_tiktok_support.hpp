#pragma once
// Test rig of the Kick and TikTok connector tests: a runner
// for coroutines with a time limit, a fake `curl` program and fake signing
// programs written as scripts into a temporary directory.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "fakes/log_capture.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "support.hpp"

namespace vantorel::test {

// The bytes of a frame or a body as a text, for comparisons and searches.
inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Runs `task` on `io` until it completes or `limit` passes; rethrows its
// exception, throws std::runtime_error on time-out.
template <class T>
T run_with_limit(asio::io_context& io, awaitable<T> task, std::chrono::milliseconds limit) {
  std::optional<T> out;
  std::exception_ptr err;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
    done = true;
  });
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  if (!done) throw std::runtime_error("coroutine did not finish in time");
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

inline void run_with_limit(asio::io_context& io, awaitable<void> task, std::chrono::milliseconds limit) {
  auto wrapped = [](awaitable<void> t) -> awaitable<int> {
    co_await std::move(t);
    co_return 0;
  };
  run_with_limit<int>(io, wrapped(std::move(task)), limit);
}

// Runs `io` until `done()` holds or `limit` passes; the final value of done().
template <class Pred>
bool pump_until(asio::io_context& io, Pred done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A fake `curl`: a shell script that records its arguments and answers the
// Kick channel documents from files. For each kind ("v1", "v2"):
//   body(kind, text)   what it prints on success
//   fail_first(kind,n) the first n runs exit with status 22
//   exit_with(kind,c)  every run exits with status c (after the failures)
//   delay(kind, secs)  sleep before answering
class FakeCurl {
public:
  FakeCurl();
  const std::filesystem::path& program() const { return program_; }
  void body(const std::string& kind, const std::string& text);
  void fail_first(const std::string& kind, int n);
  void exit_with(const std::string& kind, int code);
  void delay(const std::string& kind, double seconds);
  // How often a document of this kind was asked for.
  int calls(const std::string& kind) const;
  // The arguments of the latest run, one per element.
  std::vector<std::string> last_args() const;

private:
  TempDir dir_;
  std::filesystem::path program_;
};

// A fake signing program (python3). Modes:
//   "ok":      prints a line, then "... READY ...", serves POST /sign with
//              the answer in the file <dir>/answer.json (re-read each time)
//              and records each request body in <dir>/requests.log
//   "silent":  prints nothing and sleeps
//   "early":   prints a line and exits with status 3
//   "stderr":  like "ok", and writes two lines to standard error
// The port is its first argument (or the second after "run", as a script).
class FakeSigner {
public:
  explicit FakeSigner(const std::string& mode);
  const std::filesystem::path& program() const { return program_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // The JSON text the signer answers with.
  void answer(const std::string& json_text);
  std::vector<std::string> requests() const;
  // Every process of this signer started so far (pids, from its own log).
  std::vector<int> pids() const;

private:
  TempDir dir_;
  std::filesystem::path program_;
};

// True while a process with this pid exists (not a zombie).
bool process_alive(int pid);

}  // namespace vantorel::test
