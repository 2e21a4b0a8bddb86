/*
 * Counts running jobs under one mutex and queues the rest. A freed slot is granted to the front
 * waiter before its signal fires, so running_ stays unchanged and newcomers cannot overtake.
 */
#include "infra/job_limit.hpp"

#include <algorithm>
#include <thread>

namespace vantorel {

struct JobLimit::Waiter {
  explicit Waiter(asio::any_io_executor ex) : wake(ex) {}
  Signal wake;
  bool granted = false;  // under the limit's mutex
};

std::shared_ptr<JobLimit> JobLimit::make(std::size_t limit) { return std::shared_ptr<JobLimit>(new JobLimit(limit)); }

void JobLimit::Slot::release() {
  // The move empties limit_, so a repeated release gives nothing back twice.
  if (auto l = std::move(limit_)) l->give_back();
}

std::optional<JobLimit::Slot> JobLimit::try_acquire() {
  std::lock_guard lk(m_);
  if (running_ >= limit_ || !waiters_.empty()) return std::nullopt;
  ++running_;
  return Slot(shared_from_this());
}

awaitable<JobLimit::Slot> JobLimit::acquire() {
  if (auto now = try_acquire()) co_return std::move(*now);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lk(m_);
    // Checked again under the lock that queues: a slot freed since try_acquire() found no waiter
    // to wake.
    if (running_ < limit_ && waiters_.empty()) {
      ++running_;
      co_return Slot(shared_from_this());
    }
    waiters_.push_back(waiter);
  }
  for (;;) {
    const bool woken = co_await waiter->wake.wait();
    std::unique_lock lk(m_);
    if (waiter->granted) {
      // Unlock first: when the throw below destroys the slot, give_back() locks m_ again.
      lk.unlock();
      Slot slot(shared_from_this());
      if (!woken) detail::throw_aborted();  // handed a slot while cancelled: the slot goes back
      co_return slot;
    }
    if (!woken) {
      // Not granted means still queued; left there, it would later be handed a slot nobody
      // returns.
      std::erase(waiters_, waiter);
      detail::throw_aborted();
    }
  }
}

void JobLimit::give_back() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lk(m_);
    if (waiters_.empty()) {
      --running_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // the slot passes on: running_ stays
  }
  next->wake.wake();
}

std::size_t JobLimit::running() const {
  std::lock_guard lk(m_);
  return running_;
}

std::size_t JobLimit::waiting() const {
  std::lock_guard lk(m_);
  return waiters_.size();
}

// hardware_concurrency() may return 0 when unknown, which gives 2 here.
std::size_t default_job_limit() { return std::max(2u, std::thread::hardware_concurrency()); }

}  // namespace vantorel
