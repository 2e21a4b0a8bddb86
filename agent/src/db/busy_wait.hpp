#pragma once
// How long a read-write connection waits for another connection's write
// lock before its statement fails as busy: the busy timeout (5000 ms) as a
// rule, and as long as the long wait while a long write of the agent's own
// holds the lock (a restore's copy into the live database), so that the
// agent's writes wait for that copy instead of failing during it. A wait
// that began during a long write keeps the long bound for one busy timeout
// after it ended, so it is not cut short just as the lock comes free.
//
//   db::LongWrite during;   // while the copy runs
//   copy_into(src, live);
#include <chrono>

#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/result.hpp"

namespace vantorel::db {

struct BusyWaits {
  std::chrono::milliseconds timeout{kBusyTimeoutMs};
  // The default time budget of the agent's database work.
  std::chrono::milliseconds during_long_write{10000};
};

// The bounds of every connection of the process; set at start-up, before
// connections are opened. A long wait shorter than the timeout counts as the
// timeout.
void set_busy_waits(BusyWaits waits);
BusyWaits busy_waits();

// Makes `db` wait for locks by the bounds above (in place of a plain busy timeout).
Status install_busy_wait(Db& db);

// While one lives, busy waits last up to BusyWaits::during_long_write.
class LongWrite {
public:
  LongWrite();
  ~LongWrite();
  LongWrite(const LongWrite&) = delete;
  LongWrite& operator=(const LongWrite&) = delete;
};

}  // namespace vantorel::db
