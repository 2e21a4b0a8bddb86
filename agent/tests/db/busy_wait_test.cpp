// How long the agent's connections wait for another connection's write
// lock, on real SQLite files: the busy timeout as a rule, the long wait
// while a long write of the agent's own runs, for the start-up (shared)
// connection and a work connection alike.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "db_test_util.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;
using db::Db;

struct LockHeld : ::testing::Test {
  FreshDb f;
  Db holder = must(db::open_db(f.path));
  Db work = must(db::open_db(f.path));
  // 50 ms outside a long write; the lock below is held ten times as long.
  ScopedBusyWaits waits{{.timeout = 50ms, .during_long_write = 30s}};

  // Runs `write` while `holder` keeps the write lock for 500 ms.
  Result<std::int64_t> while_held(const std::function<Result<std::int64_t>()>& write) {
    exec(holder, "BEGIN IMMEDIATE; INSERT INTO streams (title) VALUES ('holder');");
    std::thread release([&] {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(holder.exec_batch("COMMIT"));
    });
    auto r = write();
    release.join();
    return r;
  }
};

TEST_F(LockHeld, AWriteGivesUpAtTheTimeoutOutsideALongWriteAndWaitsItOutDuringOne) {
  struct Case {
    const char* name;
    Db* conn;
  };
  for (const Case& c : {Case{"shared", &f.db}, Case{"work", &work}}) {
    SCOPED_TRACE(c.name);
    auto impatient = while_held([&] { return c.conn->execute("INSERT INTO streams (title) VALUES ('impatient')"); });
    ASSERT_FALSE(impatient);
    EXPECT_NE(impatient.error().message.find("locked"), std::string::npos) << impatient.error().message;

    Result<std::int64_t> patient = 0;
    {
      db::LongWrite during;
      patient = while_held([&] { return c.conn->execute("INSERT INTO streams (title) VALUES ('patient')"); });
    }
    ASSERT_TRUE(patient) << patient.error().message;
    EXPECT_EQ(*patient, 1);
  }
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM streams WHERE title = 'patient'"), 2);
  EXPECT_EQ(scalar(f.db, "SELECT COUNT(*) FROM streams WHERE title = 'impatient'"), 0);

  // Once the long write is over (and a timeout later), the timeout bounds a wait again.
  std::this_thread::sleep_for(100ms);
  auto again = while_held([&] { return work.execute("INSERT INTO streams (title) VALUES ('again')"); });
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace vantorel::test
