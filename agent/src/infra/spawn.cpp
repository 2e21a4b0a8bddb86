/*
 * Starts coroutines that nobody awaits, on a strand, and turns an exception that escapes one into
 * text for its failure callback.
 */
#include "infra/spawn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "infra/log.hpp"
#include "infra/race_check.hpp"

namespace vantorel {

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {}
  return "unknown error";
}

FailureLog log_job_failure(std::string name) {
  return [name = std::move(name)](const std::string& error) {
    log::error("job failed", {{"job", name}, {"error", error}});
  };
}

asio::any_io_executor strand_for(asio::any_io_executor ex) {
  if (is_strand(ex)) return ex;
  return asio::make_strand(std::move(ex));
}

void spawn_detached(asio::any_io_executor ex, awaitable<void> work, FailureLog on_failure,
                    std::shared_ptr<JobCount> count, std::function<void()> on_end) {
  // Counted before co_spawn, so ended() cannot come ahead of started() even if the work finishes
  // at once.
  if (count) count->started();
  asio::co_spawn(
      strand_for(std::move(ex)), std::move(work),
      [on_failure = std::move(on_failure), count = std::move(count), on_end = std::move(on_end)](std::exception_ptr e) {
        if (e && on_failure) on_failure(exception_text(e));
        if (count) count->ended();
        if (on_end) on_end();
      });
}

void spawn_later(asio::any_io_executor ex, std::string name, std::function<void()> fn) {
  // fn is a parameter, not a capture: the coroutine frame keeps its own copy, while captures would
  // die with this temporary lambda.
  spawn_detached(std::move(ex), std::move(name), [](std::function<void()> fn) -> awaitable<void> {
    // Going through the executor's queue keeps fn from running inside the spawn_later call.
    co_await asio::post(use_awaitable);
    fn();
  }(std::move(fn)));
}

}  // namespace vantorel
