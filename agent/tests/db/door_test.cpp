// The database door: the shared connection taken in turn under its lock, and
// the short-lived job connections with their open failures as errors.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "coro_runner.hpp"
#include "db/db_test_util.hpp"
#include "db/door.hpp"

namespace vantorel::test {
namespace {

TEST(SharedDb, CallersRunOneAtATime) {
  FreshDb fresh;
  asio::thread_pool pool(4);
  constexpr int kCallers = 8;
  std::atomic<int> inside{0}, most{0};
  run_coro(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        AsyncLocked<db::Db> shared(ex, std::move(fresh.db));
        exec(*shared.try_lock().value(), "CREATE TABLE door_calls (n INTEGER)");
        std::atomic<int> done{0};
        Signal all_done(ex);
        for (int i = 0; i < kCallers; ++i) {
          asio::co_spawn(
              ex,
              [&, i]() -> awaitable<void> {
                auto st = co_await db::with_shared_db(shared, pool, [&](db::Db& c) {
                  most = std::max(most.load(), ++inside);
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
        co_await all_done.wait();
        EXPECT_EQ(count_rows(*shared.try_lock().value(), "door_calls"), kCallers);
      },
      3, &pool);
  EXPECT_EQ(most.load(), 1);
}

TEST(SharedDb, LockIsReleasedHoweverTheWorkEnds) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"error result", false}, Case{"exception", true}}) {
    SCOPED_TRACE(c.name);
    FreshDb fresh;
    asio::thread_pool pool(2);
    run_coro(
        [&](asio::any_io_executor ex) -> awaitable<void> {
          AsyncLocked<db::Db> shared(ex, std::move(fresh.db));
          Status failed;
          try {
            failed = co_await db::with_shared_db(shared, pool, [&](db::Db&) -> Status {
              if (c.throws) throw std::runtime_error("boom");
              return fail("boom");
            });
          } catch (const std::runtime_error& e) {
            failed = fail(e.what());
          }
          EXPECT_FALSE(failed);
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
    asio::thread_pool pool(1);
    bool ran = false;
    run_coro(
        [&](asio::any_io_executor) -> awaitable<void> {
          auto r = co_await db::with_job_db(
              pool, c.path, [&](db::Db&) { ran = true; }, c.mode);
          CO_ASSERT(!r);
          EXPECT_TRUE(r.error().message.starts_with("open database: ")) << r.error().message;
        },
        3, &pool);
    EXPECT_FALSE(ran);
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
  EXPECT_FALSE(refused.error().message.starts_with("open database"));
  EXPECT_EQ(count_rows(fresh.db, "door_jobs"), 1);
}

}  // namespace
}  // namespace vantorel::test
