#pragma once
// Small pieces the Kick and TikTok loops use to race their waits with `||`
// without losing a notification: a branch that loses the race is discarded
// even when it had already taken its value, so the loops wait with
// non-consuming forms and look at flags and watch versions afterwards.
#include <atomic>

#include "infra/async.hpp"

namespace vantorel {

// A stop request: a flag that stays set, plus a wake-up for a waiter.
class StopFlag {
public:
  explicit StopFlag(asio::any_io_executor ex) : signal_(ex) {}
  void raise() {
    raised_.store(true);
    signal_.wake();
  }
  bool raised() const { return raised_.load(); }
  // Returns once raised (or when a race cancels it); check raised() after.
  awaitable<void> wait() {
    while (!raised()) {
      // (A co_await inside an if condition miscompiles with GCC 12.)
      const bool open = co_await signal_.wait();
      if (!open) co_return;
    }
  }

private:
  std::atomic<bool> raised_{false};
  Signal signal_;
};

// True when `rx` has a change it has not looked at (marking it seen), or
// when its sender is gone: either counts as a notification.
template <class Receiver>
bool take_notification(Receiver& rx) {
  if (rx.has_changed()) {
    rx.borrow_and_update();
    return true;
  }
  return rx.is_closed();
}

}  // namespace vantorel
