// The channels under load: producers on their own threads, receivers on
// strands of an io_context of 1, 4 or 8 threads, and every receive (or send)
// racing a short timer or another channel. Whatever wins each race, nothing
// is lost and nothing arrives twice: an item, a lag report, a change or a
// wake-up is taken only by the wait that completes.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "infra/async_race.hpp"

#if defined(__SANITIZE_THREAD__)
#define VANTOREL_STRESS_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VANTOREL_STRESS_TSAN 1
#endif
#endif

namespace vantorel {
namespace {

using namespace std::chrono_literals;

#ifdef VANTOREL_STRESS_TSAN
constexpr std::uint32_t kItems = 20'000;  // the sanitizer runs every access many times slower
#else
constexpr std::uint32_t kItems = 200'000;
#endif
// Where a timer races every wait: arming a timer costs a system call or two,
// which dominates the run.
constexpr std::uint32_t kTimerRaceItems = kItems / 10;

// A receiver that has not ended this long after the last producer is stuck
// on a lost wake-up.
constexpr auto kStallLimit = 30s;

// The timers the waits race fire at the next tick of a grid of kTick, and
// now and then at once (already expired: the timer and an item there
// together). A ticker keeps a timer armed at the next tick: the reactor
// reprograms its clock (a system call, slow on virtual machines) only for a
// timer that expires before every other, so the races' timers cost none.
constexpr auto kTick = 200us;

std::chrono::steady_clock::time_point next_tick() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::steady_clock::time_point((now / kTick + 1) * kTick);
}

awaitable<void> short_timer(std::uint32_t n) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  if (n % 8 == 0)
    t.expires_after(std::chrono::steady_clock::duration::zero());
  else
    t.expires_at(next_tick());
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

awaitable<void> tick_until(const std::atomic<bool>& stop) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!stop.load()) {
    t.expires_at(next_tick());
    co_await t.async_wait(use_awaitable);
  }
}

// Producers pause now and then so that receivers both find items waiting
// and wait for them.
void producer_pace(std::uint32_t i) {
  if (i % 128 == 127) std::this_thread::sleep_for(20us);
}

enum class Race {
  plain,          // the wait alone
  timer,          // wait || short timer
  other_channel,  // wait on one channel || wait on another
  send_timer,     // (Queue) bounded send || short timer; a plain receive
  ready_timer,    // (Broadcast) ready() || short timer, then try_recv()
  wait_timer,     // (Watch) wait_for_change() || short timer
};

std::string race_name(Race r) {
  switch (r) {
    case Race::plain: return "Plain";
    case Race::timer: return "RaceTimer";
    case Race::other_channel: return "RaceOtherChannel";
    case Race::send_timer: return "SendRaceTimer";
    case Race::ready_timer: return "ReadyRaceTimer";
    case Race::wait_timer: return "WaitForChangeRaceTimer";
  }
  return "?";
}

void PrintTo(Race r, std::ostream* os) { *os << race_name(r); }

using Params = std::tuple<Race, int, int>;  // race, io threads, producers

std::string case_name(const testing::TestParamInfo<Params>& info) {
  const auto [race, threads, producers] = info.param;
  return race_name(race) + "_" + std::to_string(threads) + "Threads_" + std::to_string(producers) + "Producers";
}

// An io_context run by `threads` threads, with coroutines spawned on strands
// of their own. wait() returns once every one of them ended.
class Harness {
public:
  explicit Harness(int threads) : io_(new asio::io_context), work_(io_->get_executor()) {
    asio::co_spawn(asio::make_strand(io_->get_executor()), tick_until(stop_ticking_), asio::detached);
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_->run(); });
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;
  ~Harness() {
    stop_ticking_ = true;
    work_.reset();
    if (stalled_) io_->stop();
    for (auto& t : threads_) t.join();
    // A stalled coroutine still holds what it waits on: its io_context is
    // left to the end of the process rather than torn down under it.
    if (!stalled_) delete io_;
  }

  asio::any_io_executor executor() { return io_->get_executor(); }

  void spawn(awaitable<void> a) {
    {
      std::lock_guard lk(m_);
      ++running_;
    }
    asio::co_spawn(asio::make_strand(io_->get_executor()), std::move(a), [this](std::exception_ptr e) {
      std::lock_guard lk(m_);
      if (e && !error_) error_ = e;
      if (--running_ == 0) cv_.notify_all();
    });
  }

  // False when some coroutine is still running after `limit`; rethrows what
  // one of them threw.
  bool wait(std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(m_);
    if (!cv_.wait_for(lk, limit, [this] { return running_ == 0; })) {
      stalled_ = true;
      return false;
    }
    if (error_) std::rethrow_exception(error_);
    return true;
  }

private:
  asio::io_context* io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  std::mutex m_;
  std::condition_variable cv_;
  int running_ = 0;
  std::exception_ptr error_;
  bool stalled_ = false;
  std::atomic<bool> stop_ticking_{false};
};

// How often each item was received. Touched by one receiver coroutine only.
struct Tally {
  explicit Tally(std::uint32_t n) : seen(n, 0) {}
  std::vector<std::uint8_t> seen;
  std::uint64_t timeouts = 0;  // races the timer won

  void add(std::uint32_t v) {
    if (v < seen.size() && seen[v] < 255) ++seen[v];
  }
  std::uint32_t lost() const { return static_cast<std::uint32_t>(std::count(seen.begin(), seen.end(), 0)); }
  std::uint32_t doubled() const {
    return static_cast<std::uint32_t>(std::count_if(seen.begin(), seen.end(), [](std::uint8_t c) { return c > 1; }));
  }
};

class StressTable : public testing::TestWithParam<Params> {
protected:
  Race race() const { return std::get<0>(GetParam()); }
  int io_threads() const { return std::get<1>(GetParam()); }
  std::uint32_t producers() const { return static_cast<std::uint32_t>(std::get<2>(GetParam())); }
  std::uint32_t items() const {
    const bool timed = race() == Race::timer || race() == Race::send_timer || race() == Race::ready_timer ||
                       race() == Race::wait_timer;
    return timed ? kTimerRaceItems : kItems;
  }
  // Producer p sends the values [p * per, (p + 1) * per).
  std::uint32_t per_producer() const { return items() / producers(); }
  std::uint32_t total() const { return per_producer() * producers(); }
};

// ---------------------------------------------------------------------------
// Queue

using IntQueue = Queue<std::uint32_t>;

void put_from_thread(IntQueue::Sender a, IntQueue::Sender b, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // With a second queue, every other item goes there.
    auto& tx = (b && i % 2) ? b : a;
    EXPECT_TRUE(tx.try_send(first + i));
    producer_pace(i);
  }
}

// Sends each value racing a short timer and sends it again when the timer won.
awaitable<void> send_racing_timer(IntQueue::Sender tx, std::uint32_t first, std::uint32_t count,
                                  std::atomic<std::uint64_t>& timeouts) {
  std::uint32_t n = first;
  for (std::uint32_t i = 0; i < count; ++i) {
    for (;;) {
      auto r = co_await (tx.send(first + i) || short_timer(++n));
      if (r.index() == 0) {
        EXPECT_TRUE(std::get<0>(r)) << "the queue closed under its sender";
        break;
      }
      ++timeouts;
    }
  }
}

awaitable<void> receive_queue(Race race, IntQueue::Receiver a, IntQueue::Receiver b, Tally& tally) {
  bool a_open = true;
  bool b_open = race == Race::other_channel;
  for (std::uint32_t n = 0; a_open || b_open; ++n) {
    if (race == Race::timer) {
      auto r = co_await (a.recv() || short_timer(n));
      if (r.index() == 1) {
        ++tally.timeouts;
      } else if (auto& v = std::get<0>(r)) {
        tally.add(*v);
      } else {
        a_open = false;
      }
    } else if (race == Race::other_channel && a_open && b_open) {
      auto r = co_await (a.recv() || b.recv());
      auto& v = r.index() == 0 ? std::get<0>(r) : std::get<1>(r);
      if (v)
        tally.add(*v);
      else
        (r.index() == 0 ? a_open : b_open) = false;
    } else {
      auto& rx = a_open ? a : b;
      if (auto v = co_await rx.recv())
        tally.add(*v);
      else
        (a_open ? a_open : b_open) = false;
    }
  }
}

class QueueStress : public StressTable {};

TEST_P(QueueStress, EveryItemArrivesOnce) {
  Tally tally(total());
  std::atomic<std::uint64_t> send_timeouts{0};
  {
    Harness h(io_threads());
    // A bounded queue where sends race, so that they wait for room.
    auto [tx_a, rx_a] = IntQueue::make(h.executor(), race() == Race::send_timer ? 16 : 0);
    auto [tx_b, rx_b] = IntQueue::make(h.executor(), 0);
    h.spawn(receive_queue(race(), std::move(rx_a), std::move(rx_b), tally));
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers(); ++p) {
      const std::uint32_t first = p * per_producer();
      if (race() == Race::send_timer)
        h.spawn(send_racing_timer(tx_a, first, per_producer(), send_timeouts));
      else
        threads.emplace_back(put_from_thread, tx_a, race() == Race::other_channel ? tx_b : IntQueue::Sender{}, first,
                             per_producer());
    }
    // The receive ends once the producers' senders are gone.
    tx_a = {};
    tx_b = {};
    for (auto& t : threads) t.join();
    ASSERT_TRUE(h.wait(kStallLimit)) << "the receiver stalled";
  }
  EXPECT_EQ(tally.lost(), 0u) << "items lost of " << total() << " (timer won " << tally.timeouts << " receives, "
                              << send_timeouts.load() << " sends)";
  EXPECT_EQ(tally.doubled(), 0u) << "items received twice of " << total();
}

INSTANTIATE_TEST_SUITE_P(Table, QueueStress,
                         testing::Combine(testing::Values(Race::plain, Race::timer, Race::other_channel,
                                                          Race::send_timer),
                                          testing::Values(1, 4, 8), testing::Values(1, 4)),
                         case_name);

// ---------------------------------------------------------------------------
// Broadcast

using IntBroadcast = Broadcast<std::uint32_t>;

// What one receiver of a broadcast saw.
struct BroadcastTally {
  std::uint64_t received = 0;
  std::uint64_t lagged = 0;            // reported as skipped
  std::vector<std::int64_t> last;      // per producer: the last value seen, in order
  std::uint64_t out_of_order = 0;      // a value at or before the producer's last one
  std::atomic<std::uint64_t> sent{0};  // by the producers, accepted
  bool closed = false;
  explicit BroadcastTally(std::uint32_t producers) : last(producers, -1) {}

  void take(const IntBroadcast::Item& item, std::uint32_t per) {
    if (auto* m = std::get_if<0>(&item)) {
      ++received;
      const std::uint32_t p = **m / per;
      if (static_cast<std::int64_t>(**m) <= last[p]) ++out_of_order;
      last[p] = **m;
    } else if (auto* l = std::get_if<1>(&item)) {
      lagged += l->skipped;
    } else {
      closed = true;
    }
  }
};

// `||` flattens the variant of its left branch into its result: the item of
// that branch from the alternatives starting at `First`.
template <std::size_t First, class V>
IntBroadcast::Item item_at(V&& r) {
  switch (r.index() - First) {
    case 0: return IntBroadcast::Item(std::in_place_index<0>, std::get<First>(r));
    case 1: return IntBroadcast::Item(std::in_place_index<1>, std::get<First + 1>(r));
    default: return IntBroadcast::Item(std::in_place_index<2>, std::get<First + 2>(r));
  }
}

void broadcast_from_thread(const IntBroadcast& a, const IntBroadcast* b, BroadcastTally& ta, BroadcastTally* tb,
                           std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    const bool second = b && i % 2;
    if ((second ? *b : a).send(first + i)) ++(second ? *tb : ta).sent;
    producer_pace(i);
  }
}

awaitable<void> receive_broadcast(Race race, IntBroadcast::Receiver a, IntBroadcast::Receiver b, BroadcastTally& ta,
                                  BroadcastTally& tb, std::uint32_t per, std::uint64_t& timeouts,
                                  std::uint64_t& empty_after_ready) {
  if (race != Race::other_channel) tb.closed = true;
  for (std::uint32_t n = 0; !ta.closed || !tb.closed; ++n) {
    if (race == Race::timer) {
      auto r = co_await (a.recv() || short_timer(n));
      if (r.index() < 3)
        ta.take(item_at<0>(r), per);
      else
        ++timeouts;
    } else if (race == Race::ready_timer) {
      auto r = co_await (a.ready() || short_timer(n));
      if (r.index() == 1) {
        ++timeouts;
      } else if (auto item = a.try_recv()) {
        ta.take(*item, per);
      } else {
        ++empty_after_ready;  // ready() promised an item
      }
    } else if (race == Race::other_channel && !ta.closed && !tb.closed) {
      auto r = co_await (a.recv() || b.recv());
      if (r.index() < 3)
        ta.take(item_at<0>(r), per);
      else
        tb.take(std::get<3>(r), per);  // the right branch's variant stays whole
    } else if (!ta.closed) {
      ta.take(co_await a.recv(), per);
    } else {
      tb.take(co_await b.recv(), per);
    }
  }
}

class BroadcastStress : public StressTable {};

TEST_P(BroadcastStress, ReceivedAndReportedLagMakeWhatWasSent) {
  BroadcastTally ta(producers()), tb(producers());
  std::uint64_t timeouts = 0, empty_after_ready = 0;
  {
    Harness h(io_threads());
    IntBroadcast a(h.executor(), 64);
    IntBroadcast b(h.executor(), 64);
    h.spawn(
        receive_broadcast(race(), a.subscribe(), b.subscribe(), ta, tb, per_producer(), timeouts, empty_after_ready));
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers(); ++p) {
      const bool two = race() == Race::other_channel;
      threads.emplace_back(broadcast_from_thread, std::cref(a), two ? &b : nullptr, std::ref(ta), two ? &tb : nullptr,
                           p * per_producer(), per_producer());
    }
    for (auto& t : threads) t.join();
    a.close();
    b.close();
    ASSERT_TRUE(h.wait(kStallLimit)) << "the receiver stalled";
  }
  for (auto* t : {&ta, &tb}) {
    EXPECT_EQ(t->received + t->lagged, t->sent.load())
        << "received " << t->received << ", reported lagging " << t->lagged << " (timer won " << timeouts << ")";
    EXPECT_EQ(t->out_of_order, 0u) << "messages out of order or twice";
  }
  EXPECT_EQ(empty_after_ready, 0u) << "ready() ended with nothing to receive";
}

INSTANTIATE_TEST_SUITE_P(Table, BroadcastStress,
                         testing::Combine(testing::Values(Race::plain, Race::timer, Race::other_channel,
                                                          Race::ready_timer),
                                          testing::Values(1, 4, 8), testing::Values(1, 4)),
                         case_name);

// ---------------------------------------------------------------------------
// Watch

using IntWatch = Watch<std::uint64_t>;
constexpr std::uint64_t kLastValue = ~std::uint64_t{0};

// What one receiver of a watch saw: `last` is the value of the version it
// marked seen, as long as only the receiver's own completed waits mark it.
struct WatchTally {
  std::uint64_t last = 0;
  std::uint64_t changes = 0;
  std::uint64_t swallowed = 0;  // changes marked seen by a wait that did not complete

  void take(IntWatch::Receiver& rx) {
    last = rx.borrow_and_update();
    ++changes;
  }
  // After a wait that lost its race: either a change is pending, or the
  // value is still the one last taken.
  void check(IntWatch::Receiver& rx) {
    const auto v = rx.borrow();
    if (!rx.has_changed() && v != last) ++swallowed;
  }
  bool done() const { return last == kLastValue || swallowed; }
};

void watch_from_thread(const IntWatch& a, const IntWatch* b, std::atomic<std::uint64_t>& next, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    (b && i % 2 ? *b : a).send(++next);  // every value is new
    producer_pace(i);
  }
}

awaitable<void> receive_watch(Race race, IntWatch::Receiver a, IntWatch::Receiver b, WatchTally& ta, WatchTally& tb,
                              std::uint64_t& timeouts) {
  if (race != Race::other_channel) tb.last = kLastValue;
  for (std::uint32_t n = 0; !ta.done() || !tb.done(); ++n) {
    if (race == Race::timer) {
      auto r = co_await (a.changed() || short_timer(n));
      if (r.index() == 0 && std::get<0>(r)) {
        ta.take(a);
      } else {
        ++timeouts;
        ta.check(a);
      }
    } else if (race == Race::wait_timer) {
      auto r = co_await (a.wait_for_change() || short_timer(n));
      if (r.index() == 1) ++timeouts;
      if (a.has_changed())
        ta.take(a);
      else
        ta.check(a);
    } else if (race == Race::other_channel) {
      auto r = co_await (a.changed() || b.changed());
      if (r.index() == 0) {
        ta.take(a);
        tb.check(b);
      } else {
        tb.take(b);
        ta.check(a);
      }
    } else {
      if (co_await a.changed()) ta.take(a);
    }
  }
}

class WatchStress : public StressTable {};

TEST_P(WatchStress, TheLastValueIsAlwaysSeen) {
  WatchTally ta, tb;
  std::uint64_t timeouts = 0;
  {
    Harness h(io_threads());
    IntWatch a(h.executor(), 0);
    IntWatch b(h.executor(), 0);
    h.spawn(receive_watch(race(), a.subscribe(), b.subscribe(), ta, tb, timeouts));
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> threads;
    for (std::uint32_t p = 0; p < producers(); ++p)
      threads.emplace_back(watch_from_thread, std::cref(a), race() == Race::other_channel ? &b : nullptr,
                           std::ref(next), per_producer());
    for (auto& t : threads) t.join();
    a.send(kLastValue);
    b.send(kLastValue);
    ASSERT_TRUE(h.wait(kStallLimit)) << "the receiver never saw the last value";
  }
  for (auto* t : {&ta, &tb}) {
    EXPECT_EQ(t->swallowed, 0u) << "a change was marked seen by a wait that lost its race (" << t->changes
                                << " changes seen, timer won " << timeouts << ")";
    EXPECT_EQ(t->last, kLastValue);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, WatchStress,
                         testing::Combine(testing::Values(Race::plain, Race::timer, Race::other_channel,
                                                          Race::wait_timer),
                                          testing::Values(1, 4, 8), testing::Values(1, 4)),
                         case_name);

// ---------------------------------------------------------------------------
// Signal

// A signal guarding a list of items, as the other channels use theirs: a
// producer adds an item, then wakes, then marks the item woken. An item
// marked woken that is still in the list was added after the receiver's last
// drain, so a wake-up must still be pending for it.
struct SignalLine {
  explicit SignalLine(asio::any_io_executor ex, std::uint32_t n) : signal(ex), woken(n) {}
  Signal signal;
  std::mutex m;
  std::vector<std::uint32_t> items;
  std::vector<std::atomic<bool>> woken;
  std::uint32_t expected = 0;  // items the producers put on this line
  // The receiver's side.
  std::uint32_t drained = 0;
  std::uint64_t lost_wakeups = 0;

  void put(std::uint32_t v) {
    {
      std::lock_guard lk(m);
      items.push_back(v);
    }
    signal.wake();
    woken[v].store(true, std::memory_order_release);
  }
  void drain() {
    std::lock_guard lk(m);
    drained += static_cast<std::uint32_t>(items.size());
    items.clear();
  }
  // After a wait that did not end with a wake-up.
  void check() {
    bool stale = false;
    {
      std::lock_guard lk(m);
      for (auto v : items) stale = stale || woken[v].load(std::memory_order_acquire);
    }
    const bool pending = signal.try_take();
    if (stale && !pending) ++lost_wakeups;
    if (stale || pending) drain();
  }
  bool done() const { return drained == expected; }
};

void wake_from_thread(SignalLine& a, SignalLine* b, std::uint32_t first, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) {
    (b && i % 2 ? *b : a).put(first + i);
    producer_pace(i);
  }
}

awaitable<void> receive_signal(Race race, SignalLine& a, SignalLine& b, std::uint64_t& timeouts) {
  for (std::uint32_t n = 0; !a.done() || !b.done(); ++n) {
    if (race == Race::timer) {
      auto r = co_await (a.signal.wait() || short_timer(n));
      if (r.index() == 0 && std::get<0>(r)) {
        a.drain();
      } else {
        ++timeouts;
        a.check();
      }
    } else if (race == Race::other_channel) {
      auto r = co_await (a.signal.wait() || b.signal.wait());
      auto& won = r.index() == 0 ? a : b;
      auto& lost = r.index() == 0 ? b : a;
      won.drain();
      lost.check();
    } else {
      if (co_await a.signal.wait()) a.drain();
    }
  }
}

class SignalStress : public StressTable {};

TEST_P(SignalStress, TheLastWakeUpIsNeverLost) {
  std::uint64_t timeouts = 0;
  Harness h(io_threads());
  SignalLine a(h.executor(), total()), b(h.executor(), total());
  const bool two = race() == Race::other_channel;
  for (std::uint32_t i = 0; i < per_producer(); ++i) (two && i % 2 ? b : a).expected += producers();
  h.spawn(receive_signal(race(), a, b, timeouts));
  std::vector<std::thread> threads;
  for (std::uint32_t p = 0; p < producers(); ++p)
    threads.emplace_back(wake_from_thread, std::ref(a), two ? &b : nullptr, p * per_producer(), per_producer());
  for (auto& t : threads) t.join();
  ASSERT_TRUE(h.wait(kStallLimit)) << "the receiver slept through a wake-up";
  for (auto* line : {&a, &b})
    EXPECT_EQ(line->lost_wakeups, 0u) << "wake-ups taken by waits that lost their race (timer won " << timeouts << ")";
}

INSTANTIATE_TEST_SUITE_P(Table, SignalStress,
                         testing::Combine(testing::Values(Race::plain, Race::timer, Race::other_channel),
                                          testing::Values(1, 4, 8), testing::Values(1, 4)),
                         case_name);

}  // namespace
}  // namespace vantorel
