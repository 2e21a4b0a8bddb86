// The channel kinds the subsystems talk through, driven on a real io_context
// with several threads.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coro_runner.hpp"
#include "infra/async_race.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

using test::run_coro;

TEST(Broadcast, MessageWithoutReceiverIsLostAndReported) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Broadcast<int> b(ex, 4);
    EXPECT_FALSE(b.send(1));
    auto rx = b.subscribe();
    EXPECT_TRUE(b.send(2));
    auto item = co_await rx.recv();
    EXPECT_EQ(*std::get<0>(item), 2);  // 1 was never queued
    co_return;
  });
}

TEST(Broadcast, SlowReceiverLosesOldestAndIsToldHowMany) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Broadcast<int> b(ex, 3);
    auto slow = b.subscribe();
    auto fast = b.subscribe();
    for (int i = 0; i < 5; ++i) {
      b.send(i);
      auto it = co_await fast.recv();
      EXPECT_EQ(*std::get<0>(it), i);
    }
    auto first = co_await slow.recv();
    CO_ASSERT(first.index() == 1u);
    EXPECT_EQ(std::get<1>(first).skipped, 2u);
    for (int want = 2; want < 5; ++want) {
      auto it = co_await slow.recv();
      EXPECT_EQ(*std::get<0>(it), want);
    }
    EXPECT_FALSE(slow.try_recv().has_value());
  });
}

// A message whose size is its text's length.
struct Sized {
  std::string text;
  std::size_t byte_size() const { return text.size(); }
};

TEST(Broadcast, ByteBoundDropsTheOldestAndTheLastReceiverTakesTheRest) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Broadcast<Sized> b(ex, 256, 1000);
    {
      auto rx = b.subscribe();
      for (int i = 0; i < 50; ++i) {
        b.send(Sized{std::string(100, static_cast<char>('a' + i % 26))});
        EXPECT_LE(b.held_bytes(), 1000u);
      }
      EXPECT_EQ(b.held_count(), 10u);  // the count bound alone would hold all 50
      EXPECT_EQ(b.held_bytes(), 1000u);
      auto first = co_await rx.recv();
      CO_ASSERT(first.index() == 1u);
      EXPECT_EQ(std::get<1>(first).skipped, 40u);
      auto next = co_await rx.recv();
      CO_ASSERT(next.index() == 0u);
      EXPECT_EQ(std::get<0>(next)->text[0], 'a' + 40 % 26);
      // A message over the bound on its own is kept; the older ones go.
      b.send(Sized{std::string(5000, 'z')});
      EXPECT_EQ(b.held_count(), 1u);
    }
    EXPECT_EQ(b.held_bytes(), 0u);
    EXPECT_EQ(b.held_count(), 0u);
    // Count-only rings (no byte bound) are unchanged; a later receiver starts after the end.
    Broadcast<int> counted(ex, 3);
    auto rx = counted.subscribe();
    for (int i = 0; i < 5; ++i) counted.send(i);
    EXPECT_EQ(counted.held_count(), 3u);
    auto late = counted.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());
  });
}

TEST(Broadcast, WaitingReceiverWakesOnSendFromAnotherThread) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Broadcast<std::string> b(ex, 8);
    auto rx = b.subscribe();
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      b.send("hello");
    });
    auto it = co_await rx.recv();
    t.join();
    EXPECT_EQ(*std::get<0>(it), "hello");
    b.close();
    auto end = co_await rx.recv();
    EXPECT_EQ(end.index(), 2u);
  });
}

TEST(Broadcast, DroppedReceiverNoLongerCounts) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Broadcast<int> b(ex, 2);
    {
      auto rx = b.subscribe();
      EXPECT_EQ(b.receiver_count(), 1u);
    }
    EXPECT_EQ(b.receiver_count(), 0u);
    EXPECT_FALSE(b.send(1));
    co_return;
  });
}

TEST(Watch, ReceiverSeesChangeMadeBeforeItWaits) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Watch<std::optional<std::string>> w(ex, std::nullopt);
    auto rx = w.subscribe();
    w.send(std::string("chan"));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), std::optional<std::string>("chan"));
    // No further change: a wait times out.
    auto r = co_await (rx.changed() || sleep_for(std::chrono::milliseconds(30)));
    EXPECT_EQ(r.index(), 1u);
  });
}

TEST(Watch, WaitOrShutdownEndsOnFlag) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Watch<bool> flag(ex, false);
    auto rx = flag.subscribe();
    std::thread t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      flag.send(true);
    });
    auto start = std::chrono::steady_clock::now();
    bool by_flag = co_await wait_or_shutdown(rx, std::chrono::seconds(30));
    t.join();
    EXPECT_TRUE(by_flag);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // The flag stays raised: a later wait ends at once.
    EXPECT_TRUE(co_await wait_or_shutdown(rx, std::chrono::seconds(30)));
  });
}

// The race-safe waits mark nothing seen: a change that ends a wait early is
// still there for take_change(), and a change already pending keeps the
// operation from starting at all.
TEST(RaceSafeWait, ChangesStayPendingUntilTaken) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Watch<int> w(ex, 0);
    Watch<bool> other(ex, false);
    auto rx = w.subscribe();
    auto orx = other.subscribe();
    std::thread sender([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      w.send(1);
    });
    const bool elapsed = co_await sleep_unless_change(std::chrono::seconds(30), orx, rx);
    sender.join();
    EXPECT_FALSE(elapsed);
    EXPECT_FALSE(change_pending(orx));
    EXPECT_TRUE(change_pending(rx));

    int started = 0;
    auto op = [&]() -> awaitable<int> {
      ++started;
      co_return 7;
    };
    EXPECT_EQ(co_await unless_change(op(), rx), std::nullopt);
    EXPECT_EQ(started, 0) << "a pending change keeps the operation from starting";
    EXPECT_TRUE(take_change(rx));
    EXPECT_FALSE(take_change(rx));
    EXPECT_EQ(co_await unless_change(op(), rx, orx), std::optional<int>(7));
    EXPECT_TRUE(co_await sleep_unless_change(std::chrono::milliseconds(1), rx));
  });
}

awaitable<void> race_from_another_thread() {
  auto ex = co_await asio::this_coro::executor;
  auto queue = Queue<int>::make(ex, 0);
  Watch<int> w(ex, 0);
  auto rx = w.subscribe();
  constexpr int n = 3000;
  std::thread producer([&w, tx = std::move(queue.first)]() mutable {
    for (int i = 0; i < n; ++i) {
      tx.try_send(i);
      w.send(i);
    }
    tx.close();  // the receive ends once the rest is read
  });
  int got = 0, changes = 0;
  for (;;) {
    auto item = co_await unless_change(queue.second.recv(), rx);
    if (item && !*item) break;
    if (item) ++got;
    if (take_change(rx)) ++changes;
  }
  producer.join();
  EXPECT_EQ(got, n);
  EXPECT_GE(changes, 1);
}

// Items and changes arriving together from another thread: whichever wins
// each race, every item the receive took reaches the caller. The race runs on
// a strand, as every race must: the two branches of a race on a bare
// multi-threaded executor can finish on two threads while the group is still
// being set up.
TEST(RaceSafeWait, NothingTheOperationTookIsLostWhenAChangeComesAtOnce) {
  run_coro([](asio::any_io_executor io) -> awaitable<void> {
    auto strand = asio::make_strand(io);
    co_await asio::co_spawn(strand, race_from_another_thread(), use_awaitable);
    co_return;
  });
}

// The handle that goes last frees the shared state: only after it has
// unlocked the state's mutex (the sanitizers see a use after free otherwise).
TEST(Channels, TheLastHandleToGoMayBeAnyOfThem) {
  asio::io_context io;
  {
    auto [tx, rx] = Queue<int>::make(io.get_executor(), 0);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.try_send(1));
  }  // the sender goes last
  {
    std::optional<Broadcast<int>> b(std::in_place, io.get_executor(), 4);
    auto rx = b->subscribe();
    EXPECT_TRUE(b->send(1));
    b.reset();
  }  // the receiver goes last
}

TEST(Queue, BoundedQueueRefusesWhenFullAndWakesWaitingSender) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    auto [tx, rx] = Queue<int>::make(ex, 2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    std::thread t([&rx = rx] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      (void)rx.try_recv();
    });
    EXPECT_TRUE(co_await tx.send(3));  // waits until a slot frees
    t.join();
    EXPECT_EQ(*co_await rx.recv(), 2);
    EXPECT_EQ(*co_await rx.recv(), 3);
  });
}

TEST(Queue, ReceiverEndsWhenLastSenderIsGone) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    auto pair = Queue<std::string>::make(ex, 0);
    auto rx = std::move(pair.second);
    {
      auto tx = std::move(pair.first);
      auto copy = tx;
      for (int i = 0; i < 1000; ++i) EXPECT_TRUE(copy.try_send("x"));  // unbounded
    }
    int n = 0;
    while (auto v = co_await rx.recv()) ++n;
    EXPECT_EQ(n, 1000);
  });
}

TEST(AsyncMutex, HoldersAreExclusiveAcrossAwaits) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    AsyncLocked<int> counter(ex, 0);
    std::atomic<int> inside{0}, max_inside{0};
    auto worker = [&]() -> awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto g = co_await counter.lock();
        int now = ++inside;
        max_inside = std::max(max_inside.load(), now);
        int v = *g;
        co_await sleep_for(std::chrono::microseconds(50));
        *g = v + 1;
        --inside;
      }
    };
    co_await (worker() && worker() && worker());
    auto g = co_await counter.lock();
    EXPECT_EQ(*g, 150);
    EXPECT_EQ(max_inside.load(), 1);
    EXPECT_FALSE(counter.try_lock().has_value());
  });
}

// A free mutex is taken without waiting, but never ahead of a waiter: one
// released while another waits goes to that waiter first.
TEST(AsyncMutex, AReleaseGoesToTheWaiterBeforeANewcomer) {
  run_coro(
      [](asio::any_io_executor ex) -> awaitable<void> {
        AsyncMutex m(ex);
        std::vector<std::string> order;
        auto first = co_await m.lock();
        bool waiting = false;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              waiting = true;
              auto g = co_await m.lock();
              order.push_back("waiter");
              co_await sleep_for(std::chrono::milliseconds(2));
            },
            asio::detached);
        while (!waiting) co_await sleep_for(std::chrono::milliseconds(1));
        co_await sleep_for(std::chrono::milliseconds(1));
        first.unlock();
        auto g = co_await m.lock();  // the newcomer, at once after the release
        order.push_back("newcomer");
        EXPECT_EQ(order, (std::vector<std::string>{"waiter", "newcomer"}));
        EXPECT_FALSE(m.try_lock().has_value());
      },
      1);
}

// A wait that lost a race to a timer must not make the signal drop the next
// wake-up (a receiver would then sleep until the message after).
TEST(Signal, WakeAfterACancelledWaitIsKept) {
  run_coro([](asio::any_io_executor ex) -> awaitable<void> {
    Signal s(ex);
    for (int round = 0; round < 3; ++round) {
      auto r = co_await (s.wait() || sleep_for(std::chrono::milliseconds(2)));
      EXPECT_EQ(r.index(), 1u);
      s.wake();
      EXPECT_TRUE(s.try_take()) << "round " << round;
    }
    s.close();
    EXPECT_FALSE(co_await s.wait());
  });
}

// Wake-ups from another thread that land at any moment of a wait losing its
// race to a timer (before the cancellation, during it, after the receive
// took the wake-up): each one reaches either the race or try_take(), exactly
// once. The timer and the wake-up are spread over the same short span so
// that many rounds hit the window.
TEST(Signal, WakeRacingATimerIsNeitherLostNorDoubled) {
  run_coro(
      [](asio::any_io_executor ex) -> awaitable<void> {
        Signal s(ex);
        constexpr int rounds = 3000;
        std::atomic<int> go{-1}, woken{-1};
        std::thread waker([&] {
          std::minstd_rand rng(7);
          for (int r = 0; r < rounds; ++r) {
            while (go.load() < r) std::this_thread::yield();
            const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 200);
            while (std::chrono::steady_clock::now() < at) {}
            s.wake();
            woken.store(r);
          }
        });
        int lost = 0, doubled = 0;
        for (int r = 0; r < rounds; ++r) {
          go.store(r);
          auto out = co_await (s.wait() || sleep_for(std::chrono::microseconds(100)));
          while (woken.load() < r) std::this_thread::yield();
          const int seen = (out.index() == 0 && std::get<0>(out) ? 1 : 0) + (s.try_take() ? 1 : 0);
          if (seen == 0) ++lost;
          if (seen > 1) ++doubled;
        }
        waker.join();
        EXPECT_EQ(lost, 0) << "of " << rounds << " rounds";
        EXPECT_EQ(doubled, 0) << "of " << rounds << " rounds";
      },
      1);
}

// A wait cancelled by its race leaves another waiter of the same signal
// waiting: that one still ends with the next wake-up, not as if closed.
TEST(Signal, CancelledWaitLeavesTheOtherWaiterWaiting) {
  run_coro(
      [](asio::any_io_executor ex) -> awaitable<void> {
        Signal s(ex);
        Signal finished(ex);
        std::optional<bool> other;
        asio::co_spawn(
            ex,
            [&]() -> awaitable<void> {
              other = co_await s.wait();
              finished.wake();
            },
            asio::detached);
        auto r = co_await (s.wait() || sleep_for(std::chrono::milliseconds(5)));
        EXPECT_EQ(r.index(), 1u);
        co_await sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(other, std::nullopt) << "the other wait ended without a wake-up";
        s.wake();
        auto done = co_await (finished.wait() || sleep_for(std::chrono::seconds(20)));
        CO_ASSERT(done.index() == 0u);
        EXPECT_EQ(other, std::optional<bool>(true));
      },
      1);
}

TEST(Blocking, RunsOnThePoolAndResumesOnTheCaller) {
  asio::thread_pool pool(2);
  run_coro(
      [&](asio::any_io_executor) -> awaitable<void> {
        auto caller = std::this_thread::get_id();
        auto worker = co_await blocking(pool, [] { return std::this_thread::get_id(); });
        EXPECT_NE(worker, caller);
        EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed off the caller's thread";
        std::string s = co_await blocking(pool, [] { return std::string("done"); });
        EXPECT_EQ(s, "done");
        EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed off the caller's thread";
        co_await blocking(pool, [] {});
        EXPECT_EQ(std::this_thread::get_id(), caller) << "resumed off the caller's thread";
      },
      1, &pool);
}

// The outcome comes back however the work ends: a value that cannot be
// default-made or copied, or the exception the work threw; and a caller on a
// strand of a many-thread context resumes on its strand.
TEST(Blocking, HandsBackMoveOnlyValuesAndExceptionsOnTheCallersStrand) {
  asio::thread_pool pool(2);
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::atomic<int> checks{0};
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        for (int i = 0; i < 200; ++i) {
          auto p = co_await blocking(pool, [i] { return std::make_unique<int>(i); });
          EXPECT_EQ(*p, i);
          EXPECT_TRUE(strand.running_in_this_thread());
          try {
            co_await blocking(pool, []() -> int { throw std::runtime_error("work failed"); });
            ADD_FAILURE() << "no exception";
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "work failed");
          }
          EXPECT_TRUE(strand.running_in_this_thread());
          ++checks;
        }
      },
      asio::detached);
  std::thread a([&] { io.run(); }), b([&] { io.run(); });
  a.join();
  b.join();
  pool.join();
  EXPECT_EQ(checks.load(), 200);
}

}  // namespace
}  // namespace vantorel
