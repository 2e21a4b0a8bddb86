#pragma once
// Runs a test's coroutine to its end on a real io_context with several
// threads, on a strand of its own, as the agent runs its tasks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "infra/async.hpp"
#include "infra/race_check.hpp"

namespace vantorel::test {

// Runs `f(executor)` on a strand of an io_context of `threads` threads and
// rethrows what it threw; `executor` is that strand. `pool`, when given, is joined before the io_context goes away: a
// pool task can still be releasing its hold on the io_context after the test
// body ended.
template <class F>
void run_coro(F f, int threads = 3, asio::thread_pool* pool = nullptr) {
  asio::io_context io;
  declare_run_threads(io, static_cast<unsigned>(threads));
  std::exception_ptr err;
  asio::any_io_executor strand = asio::make_strand(io);
  asio::co_spawn(strand, f(strand), [&](std::exception_ptr e) {
    err = e;
    io.stop();
  });
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  if (pool) pool->join();
  if (err) std::rethrow_exception(err);
}

// Runs `body()` on a strand of `io`, which the test keeps (an AppState made
// on it, say), with `threads` threads until it returns; rethrows what it threw.
inline void run_on(asio::io_context& io, const std::function<awaitable<void>()>& body, int threads = 2) {
  std::exception_ptr err;
  io.restart();
  declare_run_threads(io, static_cast<unsigned>(threads));
  asio::co_spawn(asio::make_strand(io), body(), [&](std::exception_ptr e) {
    err = e;
    io.stop();
  });
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  if (err) std::rethrow_exception(err);
}

}  // namespace vantorel::test
