#pragma once
// The rig of the Twitch and YouTube connector tests: a runtime of two io
// threads and a blocking pool, a complete shared state (a fresh database in
// a temporary data directory unless the configuration names one), the hub
// with subscriptions taken up front, and polling helpers for the test thread.
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "chat/hub.hpp"
#include "chat/twitch.hpp"
#include "core/config.hpp"
#include "infra/async.hpp"
#include "test_state.hpp"

namespace vantorel::test {

class ChatRig {
  // Declared first so that they outlive the hub, the state and the
  // receivers, whose channels use them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool pool_{2};
  TempDir dir_;

public:
  explicit ChatRig(Config config = {}) : work_(io_.get_executor()) {
    if (config.data_dir.empty()) config.data_dir = (dir_ / "data").string();
    state = make_test_state(io_.get_executor(), pool_, std::move(config));
    hub = state->chat_hub;
    chat_rx = hub->subscribe_chat();
    events_rx = hub->subscribe_events();
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~ChatRig() {
    state->shutdown_flag->send(true);
    wait_until([&] { return running_.load() == 0; }, std::chrono::seconds(20));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  ChatRig(const ChatRig&) = delete;
  ChatRig& operator=(const ChatRig&) = delete;

  // A strand of its own: a coroutine spawned on it never runs on two threads
  // at once (the connector task runs on one the same way).
  asio::any_io_executor executor() { return asio::make_strand(io_); }
  asio::thread_pool& pool() { return pool_; }

  // Starts a long-running coroutine; the rig waits for it at the end.
  void spawn(awaitable<void> task) {
    ++running_;
    asio::co_spawn(executor(), std::move(task), [this](std::exception_ptr) { --running_; });
  }
  int running() const { return running_.load(); }

  // Runs a coroutine to its end and returns its value (blocking the test thread).
  template <class T>
  T run(awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(executor(), std::move(task), [&p](std::exception_ptr e, T v) {
      if (e)
        p.set_exception(e);
      else
        p.set_value(std::move(v));
    });
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return f.get();
  }

  void run(awaitable<void> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto wrapped = [](awaitable<void> t) -> awaitable<int> {
      co_await std::move(t);
      co_return 0;
    };
    run<int>(wrapped(std::move(task)), limit);
  }

  StreamStats stats() { return run(hub->snapshot_stream_stats()); }

  std::optional<LiveChatMessage> next_chat(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = chat_rx.try_recv()) {
        if (auto* m = std::get_if<std::shared_ptr<const LiveChatMessage>>(&*item)) return **m;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  std::optional<LivePlatformEvent> next_event(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto item = events_rx.try_recv()) {
        if (auto* e = std::get_if<std::shared_ptr<const LivePlatformEvent>>(&*item)) return **e;
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  // Waits until the statistics satisfy `pred`.
  bool stats_until(const std::function<bool(const StreamStats&)>& pred,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return pred(stats()); }, limit);
  }

  std::shared_ptr<ChatHub> hub;
  std::shared_ptr<AppState> state;
  Broadcast<LiveChatMessage>::Receiver chat_rx;
  Broadcast<LivePlatformEvent>::Receiver events_rx;

private:
  std::vector<std::thread> threads_;
  std::atomic<int> running_{0};
};

}  // namespace vantorel::test
