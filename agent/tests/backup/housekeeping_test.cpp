// The batched purge of housekeeping on the agent's state with a real
// database file: a large purge goes in bounded batches, and other work of
// the shared connection (a write and a read) gets in between them.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "backup/housekeeping.hpp"
#include "core/shared_db.hpp"
#include "coro_runner.hpp"
#include "db/db_test_util.hpp"
#include "db/housekeeping.hpp"
#include "db/settings.hpp"
#include "test_state.hpp"

namespace vantorel::test {
namespace {

using namespace std::chrono_literals;

struct BatchedPurge : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{2};
  TempDir dir;
  std::shared_ptr<AppState> state;
  void SetUp() override {
    Config cfg;
    cfg.data_dir = dir.path().string();
    state = make_test_state(io.get_executor(), pool, cfg);
  }
  void TearDown() override {
    state.reset();
    pool.join();
  }
};

TEST_F(BatchedPurge, ManyOldRowsGoInBoundedBatchesWithOtherWorkInBetween) {
  constexpr std::int64_t kOld = 200000, kYoung = 50;
  {
    auto c = open_state_db(*state);
    exec(c,
         "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 200000) "
         "INSERT INTO chat_messages (platform, username, message, timestamp) "
         "SELECT 'twitch', 'u', 'old', datetime('now', '-40 days') FROM k;"
         "WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < 50) "
         "INSERT INTO chat_messages (platform, username, message) SELECT 'twitch', 'u', 'young' FROM k;");
  }
  const db::PurgeTable chat = *db::find_purge_table("chat_messages");
  std::optional<Result<backup::PurgeOutcome>> purged;
  std::vector<std::int64_t> old_seen;  // by the other work, at each of its turns
  run_on(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    bool finished = false;
    asio::co_spawn(
        ex,
        [&]() -> awaitable<void> {
          purged = co_await backup::purge_in_batches(*state, chat, 30);
          finished = true;
        },
        asio::detached);
    // A write and a read of the shared connection, again and again until the purge ends.
    while (!finished) {
      auto seen = co_await with_shared_db(*state, [](db::Db& c) -> Result<std::int64_t> {
        VTRY(db::set_config_value(c, {{"written_meanwhile", "yes"}}));
        auto n = VTRY(c.query_value<std::int64_t>("SELECT COUNT(*) FROM chat_messages WHERE message = 'old'"));
        return n.value_or(-1);
      });
      EXPECT_TRUE(seen) << seen.error().message;
      if (seen) old_seen.push_back(*seen);
      co_await sleep_for(2ms);
    }
  });
  ASSERT_TRUE(purged);
  ASSERT_TRUE(*purged) << (*purged).error().message;
  const backup::PurgeOutcome& out = **purged;
  EXPECT_EQ(out.deleted, kOld);
  EXPECT_LE(out.largest_batch, 10000);
  EXPECT_GE(out.batches, kOld / 10000);
  // The other work had turns while part of the old rows was gone and part still there.
  const auto between =
      std::count_if(old_seen.begin(), old_seen.end(), [](std::int64_t n) { return n > 0 && n < kOld; });
  EXPECT_GE(between, 3) << old_seen.size() << " turns";
  auto c = open_state_db(*state);
  EXPECT_EQ(count_rows(c, "chat_messages"), kYoung);
}

}  // namespace
}  // namespace vantorel::test
