#pragma once
// The agent's runtime vocabulary on Boost.Asio coroutines: the blocking pool
// hop, timers, and the channel kinds the subsystems talk through
// (Broadcast, Watch, Queue, AsyncMutex, Signal). All of them are safe to use
// from any thread of the runtime. The races over them (`||`, `&&` and the
// race-safe waits) are in infra/async_race.hpp.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <variant>
#include <vector>

namespace vantorel {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// ---------------------------------------------------------------------------
// Blocking work: runs `f` on the blocking pool and resumes the calling
// coroutine on its own executor with the result. SQLite queries and file
// work go through here, never on the io threads (outgoing HTTP does not).
// The pool's coroutine hands itself back to the caller's executor before it
// completes, so nothing of the hop is left on the pool thread once the
// caller runs again (a caller that then stops its io_context frees nothing
// a pool thread still holds).
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool,
        [&]() -> awaitable<void> {
          f();
          co_return;
        },
        use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::co_spawn(
        pool,
        [&]() -> awaitable<void> {
          out.emplace(f());
          co_return;
        },
        use_awaitable);
    co_return std::move(*out);
  }
}

// Sleeps on the current executor. Cancellation (for example from `||`) ends it early.
inline awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// ---------------------------------------------------------------------------
// The take rule of every wait below: an item, a lag report, a change or a
// wake-up is taken only by a wait that completes, so a wait cancelled by a
// race (the other branch of an `||` won) leaves it for the next wait.
//
// A branch of a race is a coroutine of its own (co_spawn), and the race
// learns its result when co_spawn hands it over. After the coroutine's last
// suspension that happens inline, in the same handler of the strand as the
// code that ran since; the race records the winner there and cancels the
// other branches at once, so a branch that resumes later finds itself
// cancelled. A coroutine that never suspended is different: co_spawn posts
// once before handing its result over, and another branch can win in
// between. So a wait takes only after it suspended at least once, and only
// while its coroutine is not cancelled; a wait that finds what it waits for
// already there yields once (a post) first. A wait nobody can cancel (no
// cancellation slot, so no race) skips the yield. Like every race, this
// relies on the race running on a strand (or a one-thread executor).
namespace detail {
class TakeRule {
public:
  explicit TakeRule(asio::cancellation_state cs) : cs_(cs), settled_(!cs.slot().is_connected()) {}
  // True once a take would reach a race in the same handler as the take.
  bool settled() const { return settled_; }
  // The wait suspended (it waited, or yielded).
  void suspended() { settled_ = true; }
  bool cancelled() const { return cs_.cancelled() != asio::cancellation_type::none; }

private:
  asio::cancellation_state cs_;
  bool settled_;
};

// How a cancelled queue operation ends: as every cancelled Asio operation
// does, so that a race (or unless_change) tells it from an empty, closed queue.
[[noreturn]] inline void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

// Resumes the calling coroutine through its executor's queue.
inline awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, use_awaitable);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// A one-slot wake-up signal: any number of wake() calls before the waiter runs
// collapse into one. Thread-safe. A wait that loses a race (a timer winning
// an `||`) or is cancelled takes nothing: a wake-up that arrives meanwhile is
// kept for the next wait() or try_take().
class Signal {
public:
  explicit Signal(asio::any_io_executor ex) : ch_(ex, 1) {}
  void wake() {
    std::lock_guard lk(m_);
    if (closed_ || pending_) return;
    pending_ = true;
    ch_.try_send(boost::system::error_code{});
  }
  // Waits for a wake-up; false when the signal was closed (or the wait cancelled).
  awaitable<bool> wait() {
    detail::TakeRule rule(co_await asio::this_coro::cancellation_state);
    for (;;) {
      bool there;
      {
        std::lock_guard lk(m_);
        if (closed_ || rule.cancelled()) co_return false;
        there = pending_;
        if (there && rule.settled()) {
          take_locked();
          co_return true;
        }
      }
      if (there) {
        // There before the wait ever suspended: taken after a yield.
        co_await detail::yield_once();
        rule.suspended();
        continue;
      }
      boost::system::error_code ec;
      co_await ch_.async_receive(asio::redirect_error(use_awaitable, ec));
      rule.suspended();
      const bool cancelled = rule.cancelled();
      std::lock_guard lk(m_);
      if (closed_) co_return false;
      if (cancelled) {
        // The result goes nowhere: leave the wake-up pending. A receive
        // cancelled from outside leaves the channel of this Boost release
        // refusing every later try_send until it is reset; the reset drops
        // what the channel held, so a pending wake-up is put back for a
        // waiter beside this one.
        if (ec) ch_.reset();
        if (pending_) ch_.try_send(boost::system::error_code{});
        co_return false;
      }
      // Woken, or the receive was ended by the reset of a cancelled waiter
      // beside this one: the top of the loop takes the wake-up if nobody
      // else did, else waits again.
    }
  }
  bool try_take() {
    std::lock_guard lk(m_);
    return !closed_ && take_locked();
  }
  void close() {
    std::lock_guard lk(m_);
    closed_ = true;
    ch_.close();
  }

private:
  // Guarded by m_. The channel holds a value only while a wake-up is
  // pending; taking the wake-up empties it.
  bool take_locked() {
    if (!pending_) return false;
    pending_ = false;
    ch_.try_receive([](boost::system::error_code) {});
    return true;
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
  std::mutex m_;
  bool pending_ = false;  // a wake-up nobody has taken yet
  bool closed_ = false;
};

namespace detail {
// The set of waiters of a Broadcast, Watch or Queue. Guarded by the owner's mutex.
struct Waiters {
  std::vector<std::weak_ptr<Signal>> list;
  void add(const std::shared_ptr<Signal>& s) { list.push_back(s); }
  void wake_all() {
    std::erase_if(list, [](const std::weak_ptr<Signal>& w) {
      auto s = w.lock();
      if (!s) return true;
      s->wake();
      return false;
    });
  }
};
}  // namespace detail

// ---------------------------------------------------------------------------
// Broadcast: a bounded ring; every receiver has its own cursor and sees every
// message sent after it subscribed, in order. The ring holds at most
// `capacity` messages and, when a byte bound is given, at most that many
// bytes of them (the newest message is always kept); a receiver that falls
// behind what the ring holds loses the oldest and is told how many. A
// message sent while nobody is subscribed is lost and send() reports it, and
// the ring is emptied when its last receiver goes. A message's bytes are its
// `byte_size()` when T has one, else sizeof(T).
template <class T>
class Broadcast {
  struct Shared {
    std::mutex m;
    std::deque<std::pair<std::shared_ptr<const T>, std::size_t>> ring;  // message, its bytes
    std::uint64_t first_seq = 0;                                        // sequence number of ring.front()
    std::size_t capacity;
    std::size_t max_bytes = 0;  // 0: no byte bound
    std::size_t bytes = 0;      // held by the ring
    std::size_t receivers = 0;
    bool closed = false;
    detail::Waiters waiters;
    asio::any_io_executor ex;

    void pop_front_locked() {
      bytes -= ring.front().second;
      ring.pop_front();
      ++first_seq;
    }
  };

  static std::size_t bytes_of(const T& v) {
    if constexpr (requires { v.byte_size(); })
      return static_cast<std::size_t>(v.byte_size());
    else
      return sizeof(T);
  }

public:
  struct Lagged {
    std::uint64_t skipped;
  };
  struct Closed {};
  // What one receive yields: a message, a lag report, or the end.
  using Item = std::variant<std::shared_ptr<const T>, Lagged, Closed>;

  class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&& o) noexcept { *this = std::move(o); }
    Receiver& operator=(Receiver&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        signal_ = std::move(o.signal_);
        cursor_ = o.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next item without waiting, or nullopt when nothing is there yet.
    std::optional<Item> try_recv() {
      std::lock_guard lk(s_->m);
      return take_locked();
    }

    // The next item. A receive cancelled by its race takes nothing (and
    // ends with Closed, which goes nowhere).
    awaitable<Item> recv() {
      detail::TakeRule rule(co_await asio::this_coro::cancellation_state);
      for (;;) {
        bool there;
        {
          std::lock_guard lk(s_->m);
          if (rule.cancelled()) co_return Closed{};
          there = has_item_locked();
          if (there && rule.settled()) co_return std::move(*take_locked());
        }
        if (there) {
          co_await detail::yield_once();
          rule.suspended();
          continue;
        }
        // False only when cancelled: the signal of a receiver is never closed.
        const bool woken = co_await signal_->wait();
        rule.suspended();
        if (!woken) co_return Closed{};
      }
    }

    // Waits until try_recv() has something to give (a message, a lag report
    // or the end) without taking it, so it can race a timer with `||` and
    // lose nothing.
    awaitable<void> ready() {
      for (;;) {
        {
          std::lock_guard lk(s_->m);
          if (has_item_locked()) co_return;
        }
        const bool open = co_await signal_->wait();
        if (!open) co_return;
      }
    }

  private:
    friend class Broadcast;
    Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      signal_ = std::make_shared<Signal>(s_->ex);
      std::lock_guard lk(s_->m);
      cursor_ = s_->first_seq + s_->ring.size();
      ++s_->receivers;
      s_->waiters.add(signal_);
    }
    // Whether take_locked() has something to give.
    bool has_item_locked() const { return cursor_ < s_->first_seq + s_->ring.size() || s_->closed; }
    std::optional<Item> take_locked() {
      if (cursor_ < s_->first_seq) {
        auto skipped = s_->first_seq - cursor_;
        cursor_ = s_->first_seq;
        return Item{Lagged{skipped}};
      }
      auto idx = cursor_ - s_->first_seq;
      if (idx < s_->ring.size()) {
        ++cursor_;
        return Item{s_->ring[idx].first};
      }
      if (s_->closed) return Item{Closed{}};
      return std::nullopt;
    }
    void release() {
      if (!s_) return;
      // The state may go with this handle: let go of it only once its
      // mutex is unlocked.
      std::shared_ptr<Shared> s = std::move(s_);
      std::lock_guard lk(s->m);
      // Nobody is left to read what the ring holds; a later receiver starts
      // after it anyway.
      if (--s->receivers == 0)
        while (!s->ring.empty()) s->pop_front_locked();
    }
    std::shared_ptr<Shared> s_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t cursor_ = 0;
  };

  // `max_bytes` 0: bounded by count only.
  Broadcast(asio::any_io_executor ex, std::size_t capacity, std::size_t max_bytes = 0)
      : s_(std::make_shared<Shared>()) {
    s_->capacity = capacity;
    s_->max_bytes = max_bytes;
    s_->ex = ex;
  }

  // Sends to every current receiver without waiting. False (and the message
  // dropped) when nobody is subscribed.
  bool send(T value) const {
    const std::size_t size = bytes_of(value);
    std::lock_guard lk(s_->m);
    if (s_->receivers == 0 || s_->closed) return false;
    s_->ring.emplace_back(std::make_shared<const T>(std::move(value)), size);
    s_->bytes += size;
    while (s_->ring.size() > s_->capacity || (s_->max_bytes && s_->bytes > s_->max_bytes && s_->ring.size() > 1))
      s_->pop_front_locked();
    s_->waiters.wake_all();
    return true;
  }

  // What the ring holds now: messages and their bytes.
  std::size_t held_count() const {
    std::lock_guard lk(s_->m);
    return s_->ring.size();
  }
  std::size_t held_bytes() const {
    std::lock_guard lk(s_->m);
    return s_->bytes;
  }

  Receiver subscribe() const { return Receiver(s_); }

  std::size_t receiver_count() const {
    std::lock_guard lk(s_->m);
    return s_->receivers;
  }

  // Ends every receiver once it has read what is left.
  void close() const {
    std::lock_guard lk(s_->m);
    s_->closed = true;
    s_->waiters.wake_all();
  }

private:
  std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------
// Watch: the latest value plus change notification. Each receiver sees every
// change after its last look (intermediate values may be skipped).
template <class T>
class Watch {
  struct Shared {
    mutable std::shared_mutex m;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    detail::Waiters waiters;
    asio::any_io_executor ex;
  };

public:
  class Receiver {
  public:
    Receiver() = default;
    // A copy of the current value; marks it seen.
    T borrow_and_update() {
      std::shared_lock lk(s_->m);
      seen_ = s_->version;
      return s_->value;
    }
    T borrow() const {
      std::shared_lock lk(s_->m);
      return s_->value;
    }
    bool has_changed() const {
      std::shared_lock lk(s_->m);
      return s_->version != seen_;
    }
    // A new, independent receiver of the same watch that has seen what this
    // one has seen (each receiver needs its own wake-up signal).
    Receiver clone() const {
      Receiver r(s_);
      std::shared_lock lk(s_->m);
      r.seen_ = seen_;
      return r;
    }
    // Waits until the value changes after the last look. False when the watch
    // was closed (its sender is gone).
    // A wait cancelled by its race marks nothing seen (and ends with false,
    // which goes nowhere).
    awaitable<bool> changed() {
      detail::TakeRule rule(co_await asio::this_coro::cancellation_state);
      for (;;) {
        bool there;
        {
          std::shared_lock lk(s_->m);
          if (rule.cancelled()) co_return false;
          there = s_->version != seen_;
          if (there && rule.settled()) {
            seen_ = s_->version;
            co_return true;
          }
          if (!there && s_->closed) co_return false;
        }
        if (there) {
          co_await detail::yield_once();
          rule.suspended();
          continue;
        }
        // False only when cancelled: the signal of a receiver is never closed.
        const bool woken = co_await signal_->wait();
        rule.suspended();
        if (!woken) co_return false;
      }
    }
    // Waits until the value has changed after the last look, or the watch is
    // closed, without marking anything seen: it can lose a race with `||` (or
    // be cancelled) without swallowing the change. Follow it with
    // has_changed() / borrow_and_update().
    awaitable<void> wait_for_change() {
      for (;;) {
        {
          std::shared_lock lk(s_->m);
          if (s_->version != seen_ || s_->closed) co_return;
        }
        const bool open = co_await signal_->wait();
        if (!open) co_return;
      }
    }
    bool is_closed() const {
      std::shared_lock lk(s_->m);
      return s_->closed;
    }

  private:
    friend class Watch;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      signal_ = std::make_shared<Signal>(s_->ex);
      std::unique_lock lk(s_->m);
      seen_ = s_->version;
      s_->waiters.add(signal_);
    }
    std::shared_ptr<Shared> s_;
    std::shared_ptr<Signal> signal_;
    std::uint64_t seen_ = 0;
  };

  Watch(asio::any_io_executor ex, T initial) : s_(std::make_shared<Shared>()) {
    s_->value = std::move(initial);
    s_->ex = ex;
  }

  // Replaces the value and wakes every receiver.
  void send(T value) const {
    std::unique_lock lk(s_->m);
    s_->value = std::move(value);
    ++s_->version;
    s_->waiters.wake_all();
  }
  T get() const {
    std::shared_lock lk(s_->m);
    return s_->value;
  }
  Receiver subscribe() const { return Receiver(s_); }
  void close() {
    std::unique_lock lk(s_->m);
    s_->closed = true;
    s_->waiters.wake_all();
  }

private:
  std::shared_ptr<Shared> s_;
};

// ---------------------------------------------------------------------------
// Queue: first in, first out, bounded (capacity > 0) or unbounded (0). The
// receiving side ends once every sender is gone (or close() was called) and
// the queue is empty.
template <class T>
class Queue {
  struct Shared {
    std::mutex m;
    std::deque<T> items;
    std::size_t capacity = 0;
    std::size_t senders = 0;
    bool closed = false;
    detail::Waiters readers;
    detail::Waiters writers;
    asio::any_io_executor ex;
  };

public:
  class Sender {
  public:
    Sender() = default;
    Sender(const Sender& o) : s_(o.s_) { add(); }
    Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
    Sender& operator=(Sender o) noexcept {
      std::swap(s_, o.s_);
      return *this;
    }
    ~Sender() { drop(); }
    explicit operator bool() const { return static_cast<bool>(s_); }

    // Adds without waiting; false when the queue is full or closed.
    bool try_send(T v) {
      std::lock_guard lk(s_->m);
      if (s_->closed) return false;
      if (s_->capacity && s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(v));
      s_->readers.wake_all();
      return true;
    }
    // Waits for room when bounded; false when the queue was closed. A send
    // cancelled by its race adds nothing and ends with operation_aborted, so
    // the value can be sent again.
    awaitable<bool> send(T v) {
      detail::TakeRule rule(co_await asio::this_coro::cancellation_state);
      std::shared_ptr<Signal> sig;
      for (;;) {
        bool room;
        {
          std::lock_guard lk(s_->m);
          if (rule.cancelled()) detail::throw_aborted();
          if (s_->closed) co_return false;
          room = !s_->capacity || s_->items.size() < s_->capacity;
          if (room && rule.settled()) {
            s_->items.push_back(std::move(v));
            s_->readers.wake_all();
            co_return true;
          }
          if (!room && !sig) {
            sig = std::make_shared<Signal>(s_->ex);
            s_->writers.add(sig);
          }
        }
        if (room) {
          co_await detail::yield_once();
        } else {
          // False only when cancelled: the top of the loop sees it.
          co_await sig->wait();
        }
        rule.suspended();
      }
    }
    void close() {
      std::lock_guard lk(s_->m);
      s_->closed = true;
      s_->readers.wake_all();
      s_->writers.wake_all();
    }

  private:
    friend class Queue;
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) { add(); }
    void add() {
      if (!s_) return;
      std::lock_guard lk(s_->m);
      ++s_->senders;
    }
    void drop() {
      if (!s_) return;
      // The state may go with this handle: let go of it only once its
      // mutex is unlocked.
      std::shared_ptr<Shared> s = std::move(s_);
      std::lock_guard lk(s->m);
      if (--s->senders == 0) s->readers.wake_all();
    }
    std::shared_ptr<Shared> s_;
  };

  class Receiver {
  public:
    Receiver() = default;
    std::optional<T> try_recv() {
      std::lock_guard lk(s_->m);
      return take_locked();
    }
    // The next item; nullopt once the queue is closed (or has no sender) and
    // empty. A receive cancelled by its race takes nothing and ends with
    // operation_aborted.
    awaitable<std::optional<T>> recv() {
      detail::TakeRule rule(co_await asio::this_coro::cancellation_state);
      for (;;) {
        bool there;
        {
          std::lock_guard lk(s_->m);
          if (rule.cancelled()) detail::throw_aborted();
          there = !s_->items.empty();
          if (there && rule.settled()) co_return take_locked();
          if (!there && (s_->closed || s_->senders == 0)) co_return std::nullopt;
        }
        if (there) {
          co_await detail::yield_once();
        } else {
          // False only when cancelled: the top of the loop sees it.
          co_await signal_->wait();
        }
        rule.suspended();
      }
    }

  private:
    friend class Queue;
    explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {
      signal_ = std::make_shared<Signal>(s_->ex);
      std::lock_guard lk(s_->m);
      s_->readers.add(signal_);
    }
    std::optional<T> take_locked() {
      if (s_->items.empty()) return std::nullopt;
      T v = std::move(s_->items.front());
      s_->items.pop_front();
      s_->writers.wake_all();
      return v;
    }
    std::shared_ptr<Shared> s_;
    std::shared_ptr<Signal> signal_;
  };

  // A connected pair; capacity 0 means unbounded.
  static std::pair<Sender, Receiver> make(asio::any_io_executor ex, std::size_t capacity) {
    auto s = std::make_shared<Shared>();
    s->capacity = capacity;
    s->ex = ex;
    return {Sender(s), Receiver(s)};
  }
};

// ---------------------------------------------------------------------------
// An asynchronous mutex: a coroutine may hold it across co_await. FIFO-ish.
class AsyncMutex {
public:
  explicit AsyncMutex(asio::any_io_executor ex) : ch_(ex, 1) {}

  class Guard {
  public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) m_->ch_.try_receive([](boost::system::error_code) {});
      m_ = nullptr;
    }

  private:
    AsyncMutex* m_ = nullptr;
  };

  // In a race, a lock() that got the mutex but lost returns its Guard to
  // the race, which drops it with the loser's result: the mutex is free
  // again before the racing coroutine goes on. A lock() cancelled while it
  // waits ends with operation_aborted and holds nothing.
  // A free mutex is taken at once, without a trip through the executor's
  // queue; waiters still get it in the order they came (a release hands it
  // to the first waiter before anyone else can take it).
  awaitable<Guard> lock() {
    if (auto g = try_lock()) co_return std::move(*g);
    co_await ch_.async_send(boost::system::error_code{}, use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (ch_.try_send(boost::system::error_code{})) return Guard(this);
    return std::nullopt;
  }

private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// A value behind an AsyncMutex.
template <class T>
class AsyncLocked {
public:
  template <class... A>
  explicit AsyncLocked(asio::any_io_executor ex, A&&... a) : m_(ex), value_(std::forward<A>(a)...) {}

  class Guard {
  public:
    T& operator*() { return *v_; }
    T* operator->() { return v_; }
    void unlock() { g_.unlock(); }

  private:
    friend class AsyncLocked;
    Guard(AsyncMutex::Guard g, T* v) : g_(std::move(g)), v_(v) {}
    AsyncMutex::Guard g_;
    T* v_;
  };

  awaitable<Guard> lock() {
    auto g = co_await m_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    if (auto g = m_.try_lock()) return Guard(std::move(*g), &value_);
    return std::nullopt;
  }

private:
  AsyncMutex m_;
  T value_;
};

// A value behind a plain mutex, for short copies and updates that never span a wait.
// There is no poisoning: a holder that fails releases the lock on unwinding.
template <class T>
class Locked {
public:
  Locked() = default;
  explicit Locked(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(m_);
    return f(v_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(m_);
    return f(v_);
  }

private:
  mutable std::mutex m_;
  T v_{};
};

}  // namespace vantorel
