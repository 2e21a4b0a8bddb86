#pragma once
// The one detached spawn of the agent: work that nobody awaits runs as a
// coroutine on a strand of its own, and a failure is logged with
// the work's name instead of vanishing. core/task_spawner.hpp builds the
// counted jobs and the long-running tasks on it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "infra/async.hpp"

namespace vantorel {

// How many detached jobs are running now.
class JobCount {
public:
  std::size_t running() const { return n_.load(); }
  void started() { ++n_; }
  void ended() { --n_; }

private:
  std::atomic<std::size_t> n_{0};
};

// What a failed piece of work writes to the log, given the text of its exception.
using FailureLog = std::function<void(const std::string& error)>;

// Logs at ERROR "job failed" with the fields job=<name> and error.
FailureLog log_job_failure(std::string name);

// `ex` itself when it is a strand, else a new strand of it.
asio::any_io_executor strand_for(asio::any_io_executor ex);

// Runs `work` detached on a strand of its own on `ex` (on `ex` itself when
// that is a strand already: work spawned onto a connection's strand stays
// on it). An exception that ends it goes to
// `on_failure`; `count`, when given, counts it from now until it ends; and
// `on_end`, when given, runs once it has ended either way.
void spawn_detached(asio::any_io_executor ex, awaitable<void> work, FailureLog on_failure,
                    std::shared_ptr<JobCount> count = nullptr, std::function<void()> on_end = nullptr);

// The same with the "job failed" log under `name`.
inline void spawn_detached(asio::any_io_executor ex, std::string name, awaitable<void> work,
                           std::shared_ptr<JobCount> count = nullptr) {
  spawn_detached(std::move(ex), std::move(work), log_job_failure(std::move(name)), std::move(count));
}

// Runs `fn` on `ex` once the caller has gone on (never inside the call, even
// from `ex` itself), with a failure logged as "job failed" under `name`.
void spawn_later(asio::any_io_executor ex, std::string name, std::function<void()> fn);

// The text of an exception: its what(), or "unknown error".
std::string exception_text(const std::exception_ptr& e);

}  // namespace vantorel
