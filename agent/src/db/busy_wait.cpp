#include "db/busy_wait.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <limits>

namespace vantorel::db {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_timeout_ms{kBusyTimeoutMs};
std::atomic<std::int64_t> g_long_ms{10000};
// The long writes running now, and when the last one ended (steady clock,
// nanoseconds since its epoch).
std::atomic<int> g_long_writes{0};
std::atomic<std::int64_t> g_long_write_ended{std::numeric_limits<std::int64_t>::min()};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The bound of a wait right now, in milliseconds.
std::int64_t wait_bound_ms() {
  const std::int64_t timeout = g_timeout_ms.load(std::memory_order_relaxed);
  const std::int64_t during = std::max(timeout, g_long_ms.load(std::memory_order_relaxed));
  if (g_long_writes.load() > 0) return during;
  const std::int64_t ended = g_long_write_ended.load();
  if (ended != std::numeric_limits<std::int64_t>::min() && now_ns() - ended < timeout * 1'000'000) return during;
  return timeout;
}

// SQLite's own pacing of a busy timeout: short sleeps first, then 100 ms
// each, until the bound; `count` is the number of earlier calls of this wait.
int wait_for_lock(void*, int count) {
  static constexpr int kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static constexpr int kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = static_cast<int>(std::size(kDelays));
  std::int64_t delay, waited;
  if (count < kSteps) {
    delay = kDelays[count];
    waited = kTotals[count];
  } else {
    delay = kDelays[kSteps - 1];
    waited = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  }
  const std::int64_t bound = wait_bound_ms();
  if (waited + delay > bound) {
    delay = bound - waited;
    if (delay <= 0) return 0;
  }
  sqlite3_sleep(static_cast<int>(delay));
  return 1;
}

}  // namespace

void set_busy_waits(BusyWaits waits) {
  g_timeout_ms = std::max<std::int64_t>(0, waits.timeout.count());
  g_long_ms = std::max<std::int64_t>(0, waits.during_long_write.count());
}

BusyWaits busy_waits() {
  return BusyWaits{std::chrono::milliseconds(g_timeout_ms.load()), std::chrono::milliseconds(g_long_ms.load())};
}

Status install_busy_wait(Db& db) {
  if (sqlite3_busy_handler(db.handle(), wait_for_lock, nullptr) != SQLITE_OK) return fail(db.last_error_message());
  return {};
}

LongWrite::LongWrite() { ++g_long_writes; }

LongWrite::~LongWrite() {
  g_long_write_ended = now_ns();
  --g_long_writes;
}

}  // namespace vantorel::db
