// The detached jobs of the state: a failure is logged under the job's name,
// and the running count follows the jobs down to zero.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <stdexcept>

#include "core/task_spawner.hpp"
#include "fakes/log_capture.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// The shared pointer is taken by value, so the coroutine keeps the signal alive for as long as it
// waits.
awaitable<void> held_until(std::shared_ptr<Signal> release) { co_await release->wait(); }

// The text is taken by value because it is used after the suspension, when a caller's temporary
// would be gone. The short sleep makes the failure come from a resumed job and not from its first
// step.
awaitable<void> fails_with(std::string what) {
  co_await sleep_for(1ms);
  throw std::runtime_error(what);
}

awaitable<void> ends_at_once() { co_return; }

TEST(Jobs, FailureIsLoggedByNameAndTheCountDropsToZero) {
  test::LogCapture log;
  test::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{1};
  Config config;
  config.data_dir = dir.path().string();
  auto state = test::make_test_state(io.get_executor(), pool, config);
  auto release = std::make_shared<Signal>(io.get_executor());

  spawn_job(*state, "held-job", held_until(release));
  spawn_job(*state, "failing-job", fails_with("disk on fire"));
  spawn_job(*state, "quick-job", ends_at_once());
  // The context has not run yet, so the count must come from spawn_job itself and not from the
  // job's first step.
  EXPECT_EQ(state->jobs->running(), 3u);  // counted from the spawn on

  io.run_for(200ms);
  // A context that ran out of work is stopped and would return from the next run_for at once;
  // restart clears that state.
  io.restart();
  EXPECT_EQ(state->jobs->running(), 1u) << "only the held job is left";
  const auto failed = log.matching("job failed");
  ASSERT_EQ(failed.size(), 1u) << log.dump();
  EXPECT_NE(failed[0].find("job=failing-job"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("disk on fire"), std::string::npos) << failed[0];
  EXPECT_EQ(log.count_at("error", "job failed"), 1u);

  // Waking the signal lets the last job return normally: the count goes from 1 to 0 and the log
  // still holds just the one failure.
  release->wake();
  io.run_for(200ms);
  EXPECT_EQ(state->jobs->running(), 0u);
  EXPECT_EQ(log.count("job failed"), 1u) << log.dump();
  pool.join();
}

TEST(Jobs, LaterWorkRunsAfterTheCallerWentOnAndItsFailureIsLogged) {
  test::LogCapture log;
  asio::io_context io;
  std::vector<std::string> order;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        // The lambda refers to a local of the test, which is fine because io.run() returns only
        // when the queued steps are done.
        spawn_later(ex, "later-step", [&] { order.push_back("later"); });
        spawn_later(ex, "broken-step", [] { throw std::runtime_error("no such thing"); });
        order.push_back("caller");
      },
      asio::detached);
  io.run();
  // "caller" comes first although it is pushed after both spawns, so a step is queued and never
  // run inside spawn_later. One thread runs the context, so the vector needs no lock.
  EXPECT_EQ(order, (std::vector<std::string>{"caller", "later"}));
  const auto failed = log.matching("job failed");
  ASSERT_EQ(failed.size(), 1u) << log.dump();
  EXPECT_NE(failed[0].find("job=broken-step"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("no such thing"), std::string::npos) << failed[0];
}

}  // namespace
}  // namespace vantorel
