// The runtime's own loops on a hand-built state with a real database file
// and shortened periods.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <sqlite3.h>

#include <atomic>
#include <future>
#include <thread>

#include "ai/analyzer_inputs.hpp"
#include "coro_runner.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "infra/async_race.hpp"
#include "live/chat_detection.hpp"
#include "live/status_broadcast.hpp"
#include "live/stream_rows.hpp"
#include "live/viewer_snapshots.hpp"
#include "runtime/startup.hpp"
#include "runtime/task_list.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  test::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;

  // `before` runs on the database before the state is built (so the rows it
  // adds belong to "an earlier run").
  explicit Fixture(std::function<void(db::Db&)> before = {}) {
    Config config;
    config.data_dir = dir.path().string();
    config.db_path = (dir / "vantorel.db").string();
    config.obs_ws_host = "127.0.0.1";
    if (before) {
      auto conn = init_startup_database(config.db_path);
      EXPECT_TRUE(conn) << conn.error().message;
      before(**conn);
    }
    state = test::make_test_state(io.get_executor(), pool, config);
  }
  ~Fixture() { pool.join(); }

  // Runs `body` on the io_context (two threads) until it returns.
  void run(const std::function<awaitable<void>()>& body) { test::run_on(io, body); }

  std::int64_t scalar(const std::string& sql) {
    auto conn = db::open_db(state->db_path);
    return conn->query_value<std::int64_t>(sql).value().value_or(-1);
  }
};

// The chat detection task's first tick comes at once and publishes a status
// event; once it is seen, the task has taken its chat subscription.
awaitable<void> first_tick(EventBus::Receiver& bus) {
  for (;;) {
    auto item = co_await bus.recv();
    if (item.index() == 2 || (item.index() == 0 && std::get<0>(item)->kind == SseKind::Status)) co_return;
  }
}

TEST(StatusBroadcast, PublishesStatsWithTopThreeAndCachesThem) {
  Fixture f;
  auto supporters = std::make_shared<AsyncLocked<SupporterTotals>>(f.io.get_executor());
  f.run([&]() -> awaitable<void> {
    {
      auto t = co_await supporters->lock();
      auto& kick = (*t)[Platform::Kick];
      kick["a"] = {"A", 1};
      kick["b"] = {"B", 5};
      kick["c"] = {"C", 3};
      kick["d"] = {"D", 9};
      kick["e"] = {"E", 2};
    }
    auto rx = f.state->event_bus.subscribe();
    auto shutdown_rx = f.state->shutdown_flag->subscribe();
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_status_broadcast_task(shutdown_rx, f.state->chat_hub, supporters, f.state,
                                             StatusBroadcastTiming{20ms, 300000ms}),
                   asio::detached);
    auto item = co_await rx.recv();
    auto& ev = *std::get<0>(item);
    EXPECT_EQ(ev.kind, SseKind::StreamStats);
    auto j = nlohmann::ordered_json::parse(ev.data);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"twitch", "youtube", "kick", "tiktok"}));
    auto top = j["kick"]["top_supporters"];
    CO_ASSERT(top.size() == 3u);
    EXPECT_EQ(top[0]["username"], "d");
    EXPECT_EQ(top[1]["username"], "b");
    EXPECT_EQ(top[2]["username"], "c");
    EXPECT_TRUE(j["twitch"]["top_supporters"].empty());
    auto cached = f.state->last_stream_stats.get();
    CO_ASSERT(cached);
    EXPECT_EQ(cached->kick.top_supporters.size(), 3u);
    f.state->shutdown_flag->send(true);
  });
}

TEST(StatusBroadcast, LongOfflineSpellForgetsSupporters) {
  Fixture f;
  auto supporters = std::make_shared<AsyncLocked<SupporterTotals>>(f.io.get_executor());
  f.run([&]() -> awaitable<void> {
    {
      auto t = co_await supporters->lock();
      (*t)[Platform::Twitch]["x"] = {"X", 4};
    }
    auto shutdown_rx = f.state->shutdown_flag->subscribe();
    asio::co_spawn(co_await asio::this_coro::executor,
                   run_status_broadcast_task(shutdown_rx, f.state->chat_hub, supporters, f.state,
                                             StatusBroadcastTiming{10ms, 40ms}),
                   asio::detached);
    bool forgotten = false;
    for (auto end = std::chrono::steady_clock::now() + 20s; !forgotten && std::chrono::steady_clock::now() < end;) {
      co_await sleep_for(10ms);
      forgotten = (co_await supporters->lock())->empty();
    }
    EXPECT_TRUE(forgotten);
    f.state->shutdown_flag->send(true);
  });
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pred();
}

void insert_earlier_streams(db::Db& conn, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(conn.execute("INSERT INTO streams (mode) VALUES ('recording')"));
}

std::vector<std::int64_t> open_stream_ids(const std::string& db_path) {
  auto conn = db::open_db(db_path);
  auto ids = conn->query("SELECT id FROM streams WHERE ended_at IS NULL ORDER BY id",
                         [](const db::Row& r) { return r.get<std::int64_t>(0); });
  return ids.value();
}

// Rows 1 to 3 were left open by an earlier run; this run opened 4 (current)
// and 5 (no longer current). Only the earlier run's rows are ended, and the
// current one even if it were among them.
TEST(OrphanStreams, EndsOnlyTheRowsOfEarlierRunsButTheCurrentOne) {
  Fixture f([](db::Db& c) { insert_earlier_streams(c, 3); });
  EXPECT_EQ(f.state->last_stream_id_at_start, 3);
  {
    auto conn = db::open_db(f.state->db_path);
    ASSERT_TRUE(insert_current_stream(*conn, f.state->current_stream_id, "recording"));
    ASSERT_TRUE(conn->execute("INSERT INTO streams (mode) VALUES ('streaming')"));
  }
  EXPECT_EQ(f.state->current_stream_id.get(), std::optional<std::int64_t>(4));
  f.run(
      [&]() -> awaitable<void> { co_await close_orphan_streams(f.state->shutdown_flag->subscribe(), f.state, 10ms); });
  EXPECT_EQ(open_stream_ids(f.state->db_path), (std::vector<std::int64_t>{4, 5}));

  auto conn = db::open_db(f.state->db_path);
  ASSERT_TRUE(conn->execute("UPDATE streams SET ended_at = NULL WHERE id = 1"));
  auto changed = end_earlier_run_streams(*conn, 3, 1);
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 0);
}

// Retries for as long as the database is locked (about 30 s at most) and
// says when it first had to wait.
int busy_retry(void* waiting, int attempts) {
  static_cast<std::atomic<bool>*>(waiting)->store(true);
  sqlite3_sleep(5);
  return attempts < 6000 ? 1 : 0;
}

// The closer is held at its write: another connection holds the write lock
// until the end. Meanwhile a stream opens and becomes current at once (the
// closer holds no lock of the state while it waits), and the closer, once
// it may write, ends the earlier run's row and not the new one.
TEST(OrphanStreams, HeldAtItsWriteItBlocksNobodyAndNeverEndsARowOpenedMeanwhile) {
  Fixture f([](db::Db& c) { insert_earlier_streams(c, 1); });
  auto opener = db::open_db(f.state->db_path);
  ASSERT_TRUE(opener);
  ASSERT_TRUE(opener->execute("BEGIN IMMEDIATE"));
  std::atomic<bool> waiting{false};
  auto closer = std::async(std::launch::async, [&]() -> Result<std::int64_t> {
    auto conn = db::open_db(f.state->db_path);
    if (!conn) return fail(conn.error());
    sqlite3_busy_handler(conn->handle(), busy_retry, &waiting);
    return end_earlier_run_streams(*conn, f.state->last_stream_id_at_start, f.state->current_stream_id.get());
  });
  EXPECT_TRUE(wait_until([&] { return waiting.load(); }, 20s)) << "the closer never reached its write";
  auto opened = std::async(std::launch::async,
                           [&] { return insert_current_stream(*opener, f.state->current_stream_id, "recording"); });
  EXPECT_EQ(opened.wait_for(20s), std::future_status::ready) << "opening a stream waited for the closer";
  ASSERT_TRUE(opener->execute("COMMIT"));
  auto id = opened.get();
  ASSERT_TRUE(id) << id.error().message;
  auto changed = closer.get();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(*changed, 1);
  EXPECT_EQ(f.state->current_stream_id.get(), std::optional<std::int64_t>(*id));
  EXPECT_EQ(open_stream_ids(f.state->db_path), std::vector<std::int64_t>{*id});
}

TEST(OrphanStreams, ShutdownBeforeTheDelayTouchesNothing) {
  Fixture f([](db::Db& c) { insert_earlier_streams(c, 1); });
  f.run([&]() -> awaitable<void> {
    auto rx = f.state->shutdown_flag->subscribe();
    f.state->shutdown_flag->send(true);
    co_await close_orphan_streams(std::move(rx), f.state, 10s);
  });
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
}

// Every task of a healthy start runs; the orphaned-stream closer does its
// one run and finishes without being reported as a task that died.
TEST(AgentTasks, TheOrphanCloserFinishesWithoutBeingReportedAsDied) {
  Fixture f([](db::Db& c) { insert_earlier_streams(c, 1); });
  test::LogCapture log;
  f.run([&]() -> awaitable<void> {
    spawn_agent_tasks(f.state, AgentTaskTiming{10ms});
    for (int i = 0; i < 2000 && !log.contains("task finished task=\"orphaned streams\""); ++i) co_await sleep_for(10ms);
    f.state->shutdown_flag->send(true);
    co_await sleep_for(100ms);  // the tasks see the flag and end
  });
  EXPECT_TRUE(log.contains("closed orphaned streams")) << log.dump();
  EXPECT_TRUE(log.contains("task finished task=\"orphaned streams\"")) << log.dump();
  EXPECT_EQ(log.count("task ended unexpectedly"), 0u) << log.dump();
  EXPECT_EQ(log.count("task failed"), 0u) << log.dump();
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 0);
}

// Lines that arrived since the last tick are stored when the agent shuts down.
TEST(ChatDetection, ShutdownStoresTheUnfinishedBatch) {
  Fixture f;
  f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    auto bus = f.state->event_bus.subscribe();
    asio::co_spawn(ex, run_chat_detection_task(f.state->shutdown_flag->subscribe(), f.state, 1h),
                   [ended](std::exception_ptr) { ended->wake(); });
    co_await first_tick(bus);
    for (int i = 0; i < 2; ++i) {
      LiveChatMessage m;
      m.platform = Platform::Kick;
      m.username = "late" + std::to_string(i);
      m.display_name = m.username;
      m.message = "bye";
      f.state->chat_hub->publish_chat_message(m);
    }
    co_await sleep_for(20ms);
    f.state->shutdown_flag->send(true);
    auto r = co_await (ended->wait() || sleep_for(20s));
    EXPECT_EQ(r.index(), 0u) << "the task ends at the shutdown flag";
  });
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM chat_messages WHERE message = 'bye'"), 2);
}

TEST(ChatDetection, BatchesCountsAndStoresMessages) {
  Fixture f;
  {
    auto conn = db::open_db(f.state->db_path);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (mode) VALUES ('streaming')"));
  }
  f.state->current_stream_id.set(1);
  f.run([&]() -> awaitable<void> {
    auto rx = f.state->event_bus.subscribe();
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    asio::co_spawn(ex, run_chat_detection_task(f.state->shutdown_flag->subscribe(), f.state, 50ms),
                   [ended](std::exception_ptr) { ended->wake(); });
    co_await first_tick(rx);
    for (int i = 0; i < 3; ++i) {
      LiveChatMessage m;
      m.platform = Platform::Twitch;
      m.timestamp = 1000 + i;
      m.username = "user" + std::to_string(i);
      m.display_name = "User" + std::to_string(i);
      m.message = "<b>hi</b> " + std::to_string(i);
      f.state->chat_hub->publish_chat_message(m);
    }
    // Usually one batch; a slow machine may split the lines over two ticks.
    auto batch = nlohmann::json::array();
    for (auto end = std::chrono::steady_clock::now() + 20s;
         batch.size() < 3 && std::chrono::steady_clock::now() < end;) {
      auto item = co_await rx.recv();
      if (item.index() != 0) continue;
      auto& ev = *std::get<0>(item);
      if (ev.kind == SseKind::ChatBatch)
        for (auto& line : nlohmann::json::parse(ev.data)) batch.push_back(line);
    }
    CO_ASSERT(batch.size() == 3u);
    EXPECT_EQ(batch[0]["username"], "user0");
    EXPECT_EQ(batch[2]["message"], "<b>hi</b> 2");
    std::uint64_t counted = 0;
    for (auto end = std::chrono::steady_clock::now() + 20s; counted < 3 && std::chrono::steady_clock::now() < end;) {
      co_await sleep_for(10ms);
      counted = (co_await f.state->chat_hub->snapshot_stream_stats()).twitch.message_count;
    }
    EXPECT_EQ(counted, 3u);
    // The lines are stored after they are published; the task ends only after that.
    f.state->shutdown_flag->send(true);
    auto r = co_await (ended->wait() || sleep_for(20s));
    EXPECT_EQ(r.index(), 0u);
  });
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM chat_messages WHERE stream_id = 1 AND platform = 'twitch'"), 3);
}

TEST(ViewerSnapshots, RecordAndMilestonesOnceEach) {
  Fixture f;
  {
    auto conn = db::open_db(f.state->db_path);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (mode) VALUES ('streaming')"));
  }
  f.state->current_stream_id.set(1);
  record_viewer_snapshots(f.state->db_path, *f.state, 60.0, 400, 150, 0, 0, 550);
  record_viewer_snapshots(f.state->db_path, *f.state, 90.0, 400, 150, 0, 0, 550);
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM viewer_snapshots"), 4);
  // The first peak is no record to announce; milestones 100 and 500 once each.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM stream_notes WHERE source = 'system'"), 2);
  auto conn = db::open_db(f.state->db_path);
  EXPECT_EQ(db::get_config_value(*conn, "viewer_milestones_hit").value(), "[100,500]");
  EXPECT_EQ(db::get_config_value(*conn, "peak_viewers").value(), "550");
  EXPECT_EQ(format_viewer_count(1500), "1,500");
  EXPECT_EQ(format_viewer_count(999), "999");
  EXPECT_EQ(format_viewer_count(1234567), "1,234,567");
}

TEST(AnalyzerJobs, SwitchesOffStillReadTranscriptionsAndNothingElse) {
  Fixture f;
  auto r = load_analyzer_inputs_job(f.state->db_path, 1, 60, false, false, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->catch_phrases.empty());
  auto on = load_analyzer_inputs_job(f.state->db_path, 1, 60, true, true, true);
  ASSERT_TRUE(on) << on.error().message;
  EXPECT_EQ(on->catch_phrases.size(), 2u);  // the seeded phrases
  auto v = load_voice_commands_job(f.state->db_path, 1, 0);
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_TRUE(v->config.has_value());
  EXPECT_EQ(v->commands.size(), 5u);
  EXPECT_FALSE(load_analyzer_inputs_job((f.dir / "nope" / "x.db").string(), 1, 60, false, false, false));
}

}  // namespace
}  // namespace vantorel
