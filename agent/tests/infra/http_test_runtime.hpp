#pragma once
// The runtime of the HTTP client's tests: an io_context of two threads and
// a blocking pool of two, as the agent runs them.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "infra/async.hpp"

namespace vantorel::test {

// Each coroutine started on a strand of its own.
class HttpTestRuntime {
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;

public:
  asio::thread_pool pool{2};

  HttpTestRuntime() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~HttpTestRuntime() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool.join();
  }

  template <class T>
  std::future<T> spawn(awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
  }
  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto f = spawn(std::move(task));
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }
};

}  // namespace vantorel::test
