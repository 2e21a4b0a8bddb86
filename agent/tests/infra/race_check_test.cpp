// The strand rule of races and detached work: every `||` and `&&` of the
// agent runs on a strand, and the spawner gives each piece of detached work
// a strand of its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "infra/async_race.hpp"
#include "infra/race_check.hpp"
#include "infra/spawn.hpp"

namespace vantorel {
namespace {

// Runs `work` to its end on `ex` with `threads` threads running `io`.
void run_on(asio::io_context& io, asio::any_io_executor ex, awaitable<void> work, int threads = 1) {
  std::promise<void> done;
  auto fut = done.get_future();
  asio::co_spawn(ex, std::move(work), [&](std::exception_ptr e) {
    if (e)
      done.set_exception(e);
    else
      done.set_value();
  });
  std::vector<std::thread> ts;
  for (int i = 1; i < threads; ++i) ts.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : ts) t.join();
  fut.get();
}

awaitable<void> one_race() {
  auto r = co_await (sleep_for(std::chrono::milliseconds(1)) || wait_forever());
  EXPECT_EQ(r.index(), 0u);
  co_await (sleep_for(std::chrono::milliseconds(1)) && sleep_for(std::chrono::milliseconds(1)));
}

class RaceCheck : public ::testing::Test {
protected:
  void SetUp() override { set_strict_races(false); }
  void TearDown() override { set_strict_races(true); }
};

TEST_F(RaceCheck, WhereARaceMayRun) {
  struct Case {
    const char* name;
    unsigned declared;  // threads the context declares; 0: none
    bool on_strand;
    bool reported;
  };
  const Case cases[] = {
      {"strand of a context of four threads", 4, true, false},
      {"bare executor of a context of four threads", 4, false, true},
      {"bare executor of a context of one thread", 1, false, false},
      {"bare executor of a context that declared nothing", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    if (c.declared) declare_run_threads(io, c.declared);
    asio::any_io_executor ex = c.on_strand ? asio::any_io_executor(asio::make_strand(io)) : io.get_executor();
    const std::size_t before = races_off_strand();
    // One thread runs it whatever the context declares: the race itself is
    // then safe, and only the check is under test.
    run_on(io, ex, one_race());
    EXPECT_EQ(races_off_strand() - before, c.reported ? 2u : 0u);  // the `||` and the `&&`
  }
}

// Counts into `strands` when it runs on a strand and into `same` when it
// runs on `given`. (Parameters, not captures: the coroutine outlives the
// call that made it.)
awaitable<void> note_executor(asio::any_io_executor given, std::atomic<int>& strands, std::atomic<int>& same,
                              std::promise<void>& done) {
  auto ex = co_await asio::this_coro::executor;
  if (is_strand(ex)) ++strands;
  if (ex == given) ++same;
  done.set_value();
}

TEST(Spawn, DetachedWorkGetsAStrandOfItsOwnUnlessGivenOne) {
  asio::io_context io;
  declare_run_threads(io, 4);
  asio::any_io_executor given = asio::make_strand(io);
  std::atomic<int> strands{0}, same{0};
  std::promise<void> a, b;
  spawn_detached(io.get_executor(), "bare", note_executor(given, strands, same, a));
  spawn_detached(given, "given", note_executor(given, strands, same, b));
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { io.run(); });
  a.get_future().get();
  b.get_future().get();
  for (auto& t : ts) t.join();
  EXPECT_EQ(strands.load(), 2) << "both run on a strand";
  EXPECT_EQ(same.load(), 1) << "only the second on the one it was given";
}

// Many detached workers racing queue waits against short timers on an
// io_context of eight threads: each on the strand the spawner gives it,
// none reported, and every item arrives once.
TEST(Spawn, RacesOfSpawnedWorkRunOnStrandsUnderEightThreads) {
  asio::io_context io;
  declare_run_threads(io, 8);
  const std::size_t before = races_off_strand();
  constexpr int kWorkers = 16;
  constexpr int kItems = 40000;
  std::vector<Queue<int>::Sender> senders;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  for (int w = 0; w < kWorkers; ++w) {
    auto [tx, rx] = Queue<int>::make(io.get_executor(), 0);
    senders.push_back(std::move(tx));
    spawn_detached(io.get_executor(), "worker",
                   [](Queue<int>::Receiver rx, std::atomic<int>& n, std::atomic<long>& total) -> awaitable<void> {
                     for (;;) {
                       auto r = co_await (rx.recv() || sleep_for(std::chrono::microseconds(50)));
                       if (r.index() == 1) continue;
                       auto item = std::get<0>(std::move(r));
                       if (!item) co_return;
                       ++n;
                       total += *item;
                     }
                   }(std::move(rx), received, sum));
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { io.run(); });
  for (int i = 0; i < kItems; ++i) senders[static_cast<std::size_t>(i % kWorkers)].try_send(i);
  senders.clear();  // the receivers end once they have read everything
  for (auto& t : ts) t.join();
  EXPECT_EQ(races_off_strand(), before);
  EXPECT_EQ(received.load(), kItems);
  EXPECT_EQ(sum.load(), static_cast<long>(kItems) * (kItems - 1) / 2);
}

}  // namespace
}  // namespace vantorel
