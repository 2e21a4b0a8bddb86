// The runtime's own loops on a hand-built state with a real database file
// and shortened periods.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "analyzer_jobs.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "startup.hpp"
#include "support.hpp"
#include "tasks.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  test::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;

  Fixture() {
    auto ex = io.get_executor();
    state = std::make_shared<AppState>(ex);
    state->pool = &pool;
    state->db_path = (dir / "vantorel.db").string();
    auto conn = init_startup_database(state->db_path);
    EXPECT_TRUE(conn) << conn.error().message;
    state->db = make_shared_db(ex, std::move(*conn));
    state->config = std::make_shared<const Config>();
    state->clip_engine = std::make_shared<ClipEngine>();
    state->chat_hub = make_chat_hub(ex);
    state->obs_status = std::make_shared<Locked<ObsStatus>>();
    state->shutdown_flag = std::make_shared<Watch<bool>>(ex, false);
    state->settings_watches = std::shared_ptr<SettingsWatches>(
        new SettingsWatches{{ex, std::nullopt},
                            {ex, std::nullopt},
                            {ex, std::nullopt},
                            {ex, std::nullopt},
                            {ex, std::nullopt},
                            {ex, ObsConnectionSettings{"127.0.0.1", 4455, std::nullopt}}});
  }
  ~Fixture() { pool.join(); }

  // Runs `body` on the io_context (two threads) until it returns.
  void run(std::function<awaitable<void>()> body) {
    std::exception_ptr err;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      err = e;
      io.stop();
    });
    std::thread t([&] { io.run(); });
    io.run();
    t.join();
    if (err) std::rethrow_exception(err);
  }

  std::int64_t scalar(const std::string& sql) {
    auto conn = db::open_db(state->db_path);
    return conn->query_value<std::int64_t>(sql).value().value_or(-1);
  }
};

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
    EXPECT_EQ(ev.kind, "stream-stats");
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
    co_await sleep_for(300ms);
    auto t = co_await supporters->lock();
    EXPECT_TRUE(t->empty());
    f.state->shutdown_flag->send(true);
  });
}

TEST(OrphanStreams, ClosesOpenRowsButTheCurrentOne) {
  Fixture f;
  {
    auto conn = db::open_db(f.state->db_path);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(conn->execute("INSERT INTO streams (mode) VALUES ('recording')"));
  }
  f.state->current_stream_id.set(2);
  f.run(
      [&]() -> awaitable<void> { co_await close_orphan_streams(f.state->shutdown_flag->subscribe(), f.state, 10ms); });
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
  EXPECT_EQ(f.scalar("SELECT id FROM streams WHERE ended_at IS NULL"), 2);
}

// A stream opened while the closer runs is never ended by it. The opener's
// connection holds the write lock, so the closer is held at its UPDATE; the
// new row is inserted meanwhile and the lock is released only after that.
TEST(OrphanStreams, NeverEndsARowThatIsBeingOpened) {
  Fixture f;
  auto opener = db::open_db(f.state->db_path);
  ASSERT_TRUE(opener);
  ASSERT_TRUE(opener->execute("BEGIN IMMEDIATE"));
  std::thread closer([&] {
    auto conn = db::open_db(f.state->db_path);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(close_orphan_rows(*conn, f.state->current_stream_id));
  });
  std::this_thread::sleep_for(100ms);  // the closer waits for the write lock
  Result<std::int64_t> id = fail("not inserted");
  std::thread inserter([&] { id = insert_current_stream(*opener, f.state->current_stream_id, "recording"); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(opener->execute("COMMIT"));
  inserter.join();
  closer.join();
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(f.state->current_stream_id.get(), std::optional<std::int64_t>(*id));
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL AND id = " + std::to_string(*id)), 1);
}

TEST(OrphanStreams, ShutdownBeforeTheDelayTouchesNothing) {
  Fixture f;
  {
    auto conn = db::open_db(f.state->db_path);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (mode) VALUES ('recording')"));
  }
  f.run([&]() -> awaitable<void> {
    auto rx = f.state->shutdown_flag->subscribe();
    f.state->shutdown_flag->send(true);
    co_await close_orphan_streams(std::move(rx), f.state, 10s);
  });
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
}

// Lines that arrived since the last tick are stored when the agent shuts down.
TEST(ChatDetection, ShutdownStoresTheUnfinishedBatch) {
  Fixture f;
  f.run([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ended = std::make_shared<Signal>(ex);
    asio::co_spawn(ex, run_chat_detection_task(f.state->shutdown_flag->subscribe(), f.state, 1h),
                   [ended](std::exception_ptr) { ended->wake(); });
    co_await sleep_for(20ms);  // the first tick (at once) has passed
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
    auto r = co_await (ended->wait() || sleep_for(5s));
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
    asio::co_spawn(ex, run_chat_detection_task(f.state->shutdown_flag->subscribe(), f.state, 50ms), asio::detached);
    co_await sleep_for(20ms);  // let the task subscribe
    for (int i = 0; i < 3; ++i) {
      LiveChatMessage m;
      m.platform = Platform::Twitch;
      m.timestamp = 1000 + i;
      m.username = "user" + std::to_string(i);
      m.display_name = "User" + std::to_string(i);
      m.message = "<b>hi</b> " + std::to_string(i);
      f.state->chat_hub->publish_chat_message(m);
    }
    std::optional<nlohmann::json> batch;
    for (int n = 0; n < 20 && !batch; ++n) {
      auto item = co_await rx.recv();
      if (item.index() != 0) continue;
      auto& ev = *std::get<0>(item);
      if (ev.kind == "chat-batch") batch = nlohmann::json::parse(ev.data);
    }
    CO_ASSERT(batch);
    CO_ASSERT(batch->size() == 3u);
    EXPECT_EQ((*batch)[0]["username"], "user0");
    EXPECT_EQ((*batch)[2]["message"], "<b>hi</b> 2");
    co_await sleep_for(100ms);
    auto stats = co_await f.state->chat_hub->snapshot_stream_stats();
    EXPECT_EQ(stats.twitch.message_count, 3u);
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
  // One record note, then milestones 100 and 500 once each.
  EXPECT_EQ(f.scalar("SELECT COUNT(*) FROM stream_notes WHERE source = 'system'"), 3);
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
