#pragma once
// A bound on how many jobs of one kind run at once (cuts, renders): a job
// takes a slot before its heavy work and gives it back when the slot goes;
// past the bound, jobs wait for a slot in order of arrival. The counts feed
// the status a waiting job shows.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "infra/async.hpp"

namespace vantorel {

class JobLimit : public std::enable_shared_from_this<JobLimit> {
  struct Waiter;

public:
  // Held while the job runs; gives the slot back (to the next waiter) when it goes.
  class Slot {
  public:
    Slot() = default;
    Slot(Slot&& o) noexcept : limit_(std::move(o.limit_)) {}
    Slot& operator=(Slot&& o) noexcept {
      release();
      limit_ = std::move(o.limit_);
      return *this;
    }
    ~Slot() { release(); }
    void release();
    explicit operator bool() const { return limit_ != nullptr; }

  private:
    friend class JobLimit;
    explicit Slot(std::shared_ptr<JobLimit> l) : limit_(std::move(l)) {}
    std::shared_ptr<JobLimit> limit_;
  };

  // At most `limit` (at least 1) jobs at once.
  static std::shared_ptr<JobLimit> make(std::size_t limit);

  // A slot now when one is free and nobody waits, else none.
  std::optional<Slot> try_acquire();
  // Waits for a slot. A cancelled wait takes none (and gives back one it was handed).
  awaitable<Slot> acquire();

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t waiting() const;

private:
  explicit JobLimit(std::size_t limit) : limit_(limit ? limit : 1) {}
  void give_back();

  const std::size_t limit_;
  mutable std::mutex m_;
  std::size_t running_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Jobs of the heavy kinds at once on this machine: its cores, at least 2.
std::size_t default_job_limit();

}  // namespace vantorel
