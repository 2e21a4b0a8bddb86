// The database door: the shared connection taken in turn under its lock, and
// the short-lived job connections with their open failures as errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coro_runner.hpp"
#include "db/db_test_util.hpp"
#include "db/door.hpp"

namespace vantorel::test {
namespace {

// Eight coroutines compete for one connection while four pool threads could run their work side by
// side, so only the lock inside with_shared_db can keep the highest count seen in the work at 1.
TEST(SharedDb, CallersRunOneAtATime) {
  FreshDb fresh;
  asio::thread_pool pool(4);
  constexpr int kCallers = 8;
  std::atomic<int> inside{0}, most{0};
  run_coro(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        // The connection moves into the lock, so fresh.db must not be used from here on; fresh
        // itself stays outside the coroutine because its temporary directory has to outlive the
        // connection.
        AsyncLocked<db::Db> shared(ex, std::move(fresh.db));
        // Nobody else holds the lock yet, so value() has something to give, and the temporary
        // guard lets go at the end of the statement, before the first caller starts.
        exec(*shared.try_lock().value(), "CREATE TABLE door_calls (n INTEGER)");
        std::atomic<int> done{0};
        Signal all_done(ex);
        for (int i = 0; i < kCallers; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> awaitable<void> {
                // The counters, the lock and the signal are captured by reference from the outer
                // coroutine, but i by value, as the loop changes it while the callers are still
                // running.
                auto st = co_await db::with_shared_db(shared, pool, [&](db::Db& c) {
                  // ++inside counts this caller too: alone it yields 1, while a second one
                  // overlapping it would yield 2 and raise the maximum.
                  most = std::max(most.load(), ++inside);
                  // Staying inside for 5 ms gives an overlap time to show; an insert alone could
                  // be over before another thread arrived.
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  auto r = c.execute("INSERT INTO door_calls (n) VALUES (?1)", i);
                  --inside;
                  return db::status_of(r);
                });
                EXPECT_TRUE(st) << st.error().message;
                if (++done == kCallers) all_done.wake();
              },
              asio::detached);
        }
        // The callers are detached and use this frame's locals, so it must not end before the
        // eighth has finished and woken it.
        co_await all_done.wait();
        EXPECT_EQ(count_rows(*shared.try_lock().value(), "door_calls"), kCallers);
      },
      3, &pool);
  EXPECT_EQ(most.load(), 1);
}

// The work fails once by returning an error and once by throwing; either way the lock must be free
// and the connection still usable.
TEST(SharedDb, LockIsReleasedHoweverTheWorkEnds) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"error result", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, since the coroutine moves the connection out of it.
    FreshDb fresh;
    asio::thread_pool pool(2);
    run_coro(
        [&](asio::any_io_executor ex) -> awaitable<void> {
          AsyncLocked<db::Db> shared(ex, std::move(fresh.db));
          Status failed;
          // An exception thrown on the pool thread surfaces at the co_await; turning it into a
          // Status lets both cases share the checks below.
          try {
            failed = co_await db::with_shared_db(shared, pool, [&](db::Db&) -> Status {
              if (c.throws) throw std::runtime_error("boom");
              return fail("boom");
            });
          } catch (const std::runtime_error& e) {
            failed = fail(e.what());
          }
          EXPECT_FALSE(failed);
          // try_lock does not wait, so a lock still held shows up as an empty result instead of a
          // hang in the next call.
          EXPECT_TRUE(shared.try_lock().has_value()) << "the lock was kept";
          auto next = co_await db::with_shared_db(
              shared, pool, [](db::Db& conn) { return conn.query_value<std::int64_t>("SELECT 7"); });
          EXPECT_TRUE(next && *next && **next == 7);
        },
        3, &pool);
  }
}

TEST(JobDb, OpenFailureIsTheError) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    db::OpenMode mode;
  };
  const Case cases[] = {
      {"read-write in a missing directory", dir / "missing" / "vantorel.db", db::OpenMode::ReadWrite},
      {"read-only of a missing file", dir / "absent.db", db::OpenMode::ReadOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One pool per case, because run_coro joins it and a joined pool runs no further work.
    asio::thread_pool pool(1);
    bool ran = false;
    run_coro(
        [&](asio::any_io_executor) -> awaitable<void> {
          auto r = co_await db::with_job_db(
              pool, c.path, [&](db::Db&) { ran = true; }, c.mode);
          // The ASSERT macros of gtest use a plain return, which a coroutine does not allow;
          // stopping here also keeps error() from being read on a success.
          CO_ASSERT(!r);
          EXPECT_TRUE(r.error().message.starts_with("open database: ")) << r.error().message;
        },
        3, &pool);
    EXPECT_FALSE(ran);
    // SQLite creates a missing file in read-write mode but not a missing directory, and read-only
    // mode creates nothing, so neither failed open may leave a file.
    EXPECT_FALSE(std::filesystem::exists(c.path));
  }
}

TEST(JobDb, WorkRunsOnAConnectionOfItsOwnAndKeepsItsResult) {
  FreshDb fresh;
  exec(fresh.db, "CREATE TABLE door_jobs (n INTEGER)");

  auto written = db::run_in_job_db(fresh.path, [](db::Db& c) { return c.execute("INSERT INTO door_jobs VALUES (1)"); });
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(*written, 1);
  EXPECT_EQ(count_rows(fresh.db, "door_jobs"), 1);  // seen on the other connection

  // The work's own error comes back as it is; a read-only job cannot write.
  auto refused = db::run_in_job_db(
      fresh.path, [](db::Db& c) { return c.execute("INSERT INTO door_jobs VALUES (2)"); }, db::OpenMode::ReadOnly);
  ASSERT_FALSE(refused);
  // The file exists, so the open succeeds and the refusal comes from the insert; the prefix would
  // mark a failed open.
  EXPECT_FALSE(refused.error().message.starts_with("open database"));
  EXPECT_EQ(count_rows(fresh.db, "door_jobs"), 1);
}

// ---------------------------------------------------------------------------
// Error kinds and statement limits

// A statement that counts for a long while: minutes, were nothing to stop it.
constexpr const char* kLongCount =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000000000) SELECT count(*) FROM n";

TEST(DbErrors, BusyAndStoppedStatementsAreBusyAndOtherFailuresAreNot) {
  FreshDb fresh;
  exec(fresh.db, "CREATE TABLE kinds (n INTEGER UNIQUE)");
  exec(fresh.db, "INSERT INTO kinds (n) VALUES (1)");
  auto other = must(db::open_db(fresh.path));
  // The lock holder in the first case runs on this same thread and cannot let go during the wait,
  // so the insert waits out these 20 ms and then fails.
  ASSERT_TRUE(other.set_busy_timeout(20));
  std::atomic<bool> raised{true};

  struct Case {
    std::string name;
    std::function<Status()> run;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"write while another connection holds the write lock",
       [&]() -> Status {
         exec(fresh.db, "BEGIN IMMEDIATE");
         auto r = other.execute("INSERT INTO kinds (n) VALUES (2)");
         // Rolled back before returning, or the lock would make the later constraint case fail as
         // busy too.
         exec(fresh.db, "ROLLBACK");
         return db::status_of(r);
       },
       true},
      {"statement past its deadline",
       [&]() -> Status {
         db::StatementLimits limits;
         // Set when the case runs, not when the table is built, so the earlier cases use up none
         // of the 20 ms.
         limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
         db::LimitScope scope(other, limits);
         auto r = other.query_value<std::int64_t>(kLongCount);
         EXPECT_EQ(limits.cause, db::StatementLimits::Cause::deadline);
         return db::status_of(r);
       },
       true},
      {"statement whose stop flag is raised",
       [&]() -> Status {
         db::StatementLimits limits;
         // Raised before the statement starts and with no deadline set, so the flag is the only
         // limit that can end the count.
         limits.stop = &raised;
         db::LimitScope scope(other, limits);
         auto r = other.query_value<std::int64_t>(kLongCount);
         EXPECT_EQ(limits.cause, db::StatementLimits::Cause::stopped);
         return db::status_of(r);
       },
       true},
      {"constraint", [&]() { return db::status_of(other.execute("INSERT INTO kinds (n) VALUES (1)")); }, false},
      {"syntax", [&]() { return db::status_of(other.execute("INSERT INTO nowhere VALUES (1)")); }, false},
      {"batch syntax", [&]() { return other.exec_batch("SELEC 1"); }, false},
  };
  for (const auto& c : cases) {
    auto st = c.run();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind == ErrorKind::Busy, c.busy) << c.name << ": " << st.error().message;
  }
}

TEST(DbErrors, LimitsEndWithTheirScopeAndAStoppedWriteLeavesNothing) {
  FreshDb fresh;
  exec(fresh.db, "CREATE TABLE counted (i INTEGER)");
  db::StatementLimits limits;
  limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  {
    // The scope closes with this block while limits lives on, its deadline already past when the
    // counts below run on the same connection.
    db::LimitScope scope(fresh.db, limits);
    // Interrupted halfway, the insert keeps none of the rows it had made.
    auto r = fresh.db.execute(
        "INSERT INTO counted (i) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
        "10000000000) SELECT i FROM n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Busy);
  }
  EXPECT_EQ(scalar(fresh.db, "SELECT count(*) FROM counted"), 0);
  // Out of the scope the deadline, long past, no longer counts.
  EXPECT_EQ(scalar(fresh.db,
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
                   "SELECT count(*) FROM n"),
            200000);
}

TEST(SharedDb, WorkPastTheBudgetIsStoppedAndTheLockGoesBack) {
  FreshDb fresh;
  asio::thread_pool pool(2);
  run_coro(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        AsyncLocked<db::Db> shared(ex, std::move(fresh.db));
        // The 30 ms budget belongs to this call alone; the next call passes its own and would fail
        // if the time spent here still counted.
        auto stopped = co_await db::with_shared_db(
            shared, pool, [](db::Db& c) { return c.query_value<std::int64_t>(kLongCount); },
            std::chrono::milliseconds(30));
        // An unexpected success maps to Internal, so the comparison fails without error() being
        // read on a result that has none.
        EXPECT_EQ(stopped ? ErrorKind::Internal : stopped.error().kind, ErrorKind::Busy);
        auto after = co_await db::with_shared_db(
            shared, pool, [](db::Db& c) { return c.query_value<std::int64_t>("SELECT 7"); },
            std::chrono::milliseconds(30));
        EXPECT_TRUE(after && *after == 7);
      },
      3, &pool);
}

}  // namespace
}  // namespace vantorel::test
