// The bound on jobs at once: slots in order of arrival, handed on when one
// is given back, and a cancelled wait that takes none.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <vector>

#include "infra/async_race.hpp"
#include "infra/job_limit.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

TEST(JobLimit, AtMostTheLimitRunAndTheOthersWaitInOrder) {
  asio::io_context io;
  auto limit = JobLimit::make(2);
  std::vector<int> started;
  int running = 0, most = 0;
  for (int i = 0; i < 5; ++i)
    asio::co_spawn(
        io,
        [](std::shared_ptr<JobLimit> limit, int i, std::vector<int>& started, int& running,
           int& most) -> awaitable<void> {
          auto slot = co_await limit->acquire();
          started.push_back(i);
          most = std::max(most, ++running);
          co_await sleep_for(200ms);
          --running;
        }(limit, i, started, running, most),
        asio::detached);
  // Until all five have asked (long before the first sleep ends, even on a
  // slow, loaded machine).
  while (!(limit->running() == 2 && limit->waiting() == 3) && io.run_one()) {}
  EXPECT_EQ(limit->running(), 2u);
  EXPECT_EQ(limit->waiting(), 3u);
  EXPECT_FALSE(limit->try_acquire()) << "nobody jumps the queue";
  io.run();
  EXPECT_EQ(most, 2);
  EXPECT_EQ(started, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(limit->running(), 0u);
  EXPECT_EQ(limit->waiting(), 0u);
  EXPECT_TRUE(limit->try_acquire());
}

TEST(JobLimit, ACancelledWaitTakesNoSlot) {
  asio::io_context io;
  auto limit = JobLimit::make(1);
  auto held = limit->try_acquire();
  ASSERT_TRUE(held);
  bool timed_out = false;
  asio::co_spawn(
      io,
      [](std::shared_ptr<JobLimit> limit, bool& timed_out) -> awaitable<void> {
        auto raced = co_await (limit->acquire() || sleep_for(20ms));
        timed_out = raced.index() == 1;
      }(limit, timed_out),
      asio::detached);
  io.run();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(limit->waiting(), 0u);
  held.reset();
  EXPECT_EQ(limit->running(), 0u) << "the slot went back, not to the wait that was given up";
}

}  // namespace
}  // namespace vantorel
