// The live path in one process: the broadcaster events (fed into their
// queue as the client would), the chat hub fed directly, and a recording
// that grows while the test runs. Chat keywords and a raid become clip files
// and rows, events are stored and published, stream rows follow the anchors.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "clip/engine.hpp"
#include "core/shared_db.hpp"
#include "db/clips.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "infra/async_race.hpp"
#include "live/chat_detection.hpp"
#include "live/event_clips.hpp"
#include "live/stream_rows.hpp"
#include "live/stream_tracking.hpp"
#include "live/transcript_triggers.hpp"
#include "media_support.hpp"
#include "model/json.hpp"
#include "runtime/startup.hpp"
#include "test_state.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Integration tests that drive the live tasks against a real SQLite file and temporary
// directories. Each LiveRig builds a data directory, prepares the database, applies the test's SQL
// and then creates the state, so settings and rules are in place before a task starts. Test bodies
// are coroutines passed to run(), which feed broadcaster events through a queue or publish chat
// and platform events on the hub. Effects are read back from the engine, the event bus and the
// database. Tasks share the state, so tests close queues or send the shutdown flag and wait before
// run() returns.
struct LiveRig {
  test::TempDir dir;
  asio::io_context io;
  asio::thread_pool pool{2};
  std::shared_ptr<AppState> state;

  // The order matters. The SQL goes into the prepared database before the state exists, and the
  // connection used for it closes at the end of its block. The settings are then reloaded and the
  // rules applied to the engine and both analyzers, so a test that changes config or rule rows
  // sees them in effect without a restart.
  explicit LiveRig(const std::string& setup_sql) {
    Config config;
    config.data_dir = dir.path().string();
    config.db_path = (dir / "vantorel.db").string();
    config.recording_dir = (dir / "rec").string();
    config.clips_dir = (dir / "clips").string();
    fs::create_directories(config.recording_dir);
    {
      auto conn = init_startup_database(config.db_path);
      EXPECT_TRUE(conn);
      EXPECT_TRUE((*conn)->exec_batch(setup_sql));
    }
    state = test::make_test_state(io.get_executor(), pool, config);
    test::reload_settings(*state);  // the settings laid down, in effect as at a start
    auto conn = db::open_db(config.db_path);
    apply_startup_rules(*conn, *state->clip_engine, *state->audio_analyzer, *state->chat_analyzer);
  }
  // The destructor body runs before the members are destroyed, so the pool's work is finished
  // while the state, the io context and the directory still exist.
  ~LiveRig() { pool.join(); }

  // Opens its own connection, so the answer doesn't depend on who holds the shared one. A failed
  // query and a missing value both give -1, which no expected count or id equals.
  std::int64_t scalar(const std::string& sql) {
    auto conn = db::open_db(state->db_path);
    auto v = conn->query_value<std::int64_t>(sql);
    return v && *v ? **v : -1;
  }
  // An empty string stands for a failed query, a missing row and a null column alike, so comparing
  // with "" can't tell these apart.
  std::string text(const std::string& sql) {
    auto conn = db::open_db(state->db_path);
    auto v = conn->query_value<std::string>(sql);
    return v && *v ? **v : std::string();
  }

  // Works once per rig: the completion handler stops the io context and nothing restarts it, so a
  // second call would return without running its body. `body` is a parameter of this function,
  // which keeps the lambda's captures alive for as long as the coroutine runs.
  void run(std::function<awaitable<void>()> body) {
    std::exception_ptr err;
    // Runs when the body ends, normally or by exception. The exception is kept rather than thrown
    // here, and rethrown after both threads have left io.run(), where gtest can report it.
    // Handlers still pending after io.stop() don't run, hence the short sleeps at the end of
    // bodies that started tasks.
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      err = e;
      state->shutdown_flag->send(true);
      io.stop();
    });
    // Two threads serve the context, so one can go on with the tasks while the other blocks in a
    // SQLite query of the test. It also means that handlers can run in parallel, so state shared
    // between coroutines needs locks or atomics.
    std::thread t([&] { io.run(); });
    io.run();
    t.join();
    if (err) std::rethrow_exception(err);
  }
};

// Returns a copy taken under the shared lock, so callers can compare it without holding the mutex.
std::optional<std::string> active_path(const ClipEngine& e) {
  std::shared_lock lk(e.recording_mutex);
  return e.recording.active_recording;
}

// Polls `pred` every 50 ms for up to 30 s.
awaitable<bool> eventually(std::function<bool()> pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (pred()) co_return true;
    co_await sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  co_return pred();
}

// Both triggers are given 3 s before and 1 s after the moment, which is where the clip length of
// about 4 s checked at the end comes from.
TEST(LiveClips, KeywordBurstAndRaidOnAGrowingRecording) {
  test::ScopedTz tz("Europe/Berlin");
  LiveRig rig(
      "UPDATE event_rules SET clip_pre_s = 3, clip_post_s = 1 WHERE event_type = 'raid';"
      "INSERT OR REPLACE INTO config (key, value) VALUES ('keyword_clip_pre_s', '3'), ('keyword_clip_post_s', '1');");
  auto engine = rig.state->clip_engine;
  engine->clip_cooldown_ms = 0;  // both clips of this test, seconds apart
  const auto rec = rig.dir / "rec" / (test::local_stamp(std::time(nullptr)) + ".mkv");
  test::GrowingRecording writer(rec, 60);

  rig.run([&]() -> awaitable<void> {
    auto& state = rig.state;
    // Subscribed before the tasks start, so that no publication of theirs can be missed.
    auto bus = state->event_bus.subscribe();
    auto [obs_tx, obs_rx] = Queue<ObsEvent>::make(state->executor, kObsEventQueueCapacity);
    auto tally = std::make_shared<SupporterTally>(state->executor);
    asio::co_spawn(state->executor, run_stream_tracking_task(std::move(obs_rx), state, engine), asio::detached);
    asio::co_spawn(state->executor, run_chat_detection_task(state->shutdown_flag->subscribe(), state, 200ms),
                   asio::detached);
    asio::co_spawn(state->executor, run_event_clip_task(state->shutdown_flag->subscribe(), state, tally),
                   asio::detached);

    // The recording starts before the state query completes, the phase in which a recently ended
    // row may be resumed. The table is empty here, so a new row opens and gets id 1.
    co_await obs_tx.send(ObsEvent::of(ObsEvent::Kind::connected));
    co_await obs_tx.send(ObsEvent::recording(ObsEvent::Kind::recording_started, rec.string()));
    co_await obs_tx.send(ObsEvent::of(ObsEvent::Kind::state_query_complete));
    const bool live = co_await eventually([&] { return is_live(*engine); });
    // gtest's ASSERT macros contain a plain return, which a coroutine may not have, so coroutine
    // bodies use CO_ASSERT.
    CO_ASSERT(live);
    EXPECT_EQ(state->current_stream_id.get(), 1);
    EXPECT_EQ(rig.text("SELECT mode FROM streams WHERE id = 1 AND ended_at IS NULL"), "recording");
    // 4 s is more than the 3 s taken before a trigger, so the clips don't reach back past the
    // start of the file.
    co_await sleep_for(4s);  // some recording before the trigger moment

    // Three viewers send the same line within a few milliseconds. The test inserts no keyword
    // rule, so the match rests on one that the startup set-up brings. The metadata checked below
    // shows the keyword as "CLIP IT", so neither case nor the exclamation mark prevents the match.
    for (int i = 0; i < 3; ++i) {
      LiveChatMessage m;
      m.platform = Platform::Twitch;
      m.timestamp = now_unix_ms() + i;
      m.username = m.display_name = "viewer" + std::to_string(i);
      m.message = "clip it!";
      state->chat_hub->publish_chat_message(m);
    }
    // The two amounts sit on either side of the raid rule's limit: 50 must give a clip and 49 must
    // not, though both are stored and published. The 50 goes first because published[0] is
    // expected to carry it.
    for (std::uint32_t amount : {50u, 49u}) {
      LivePlatformEvent ev;
      ev.platform = Platform::Twitch;
      ev.timestamp_ms = now_unix_ms();
      ev.event_type = EventType::Raid;
      ev.username = "raider";
      ev.display_name = "Raider";
      ev.amount = amount;
      state->chat_hub->publish_platform_event(ev);
    }

    // Two "event" publications carrying their stored row ids.
    std::vector<nlohmann::json> published;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         published.size() < 2 && std::chrono::steady_clock::now() < end;) {
      auto item = co_await bus.recv();
      // The first alternative of a bus item is the shared event; other alternatives are skipped.
      // The reference taken next points into `item` and is valid for this round of the loop.
      if (item.index() != 0) continue;
      const SseEvent& ev = *std::get<0>(item);
      if (ev.kind == SseKind::Event) published.push_back(nlohmann::json::parse(ev.data));
    }
    CO_ASSERT(published.size() == 2u);
    EXPECT_EQ(published[0]["amount"], 50);
    EXPECT_TRUE(published[0].contains("id"));

    const bool clipped = co_await eventually([&] { return rig.scalar("SELECT COUNT(*) FROM clips") == 2; });
    EXPECT_TRUE(clipped);
    co_await sleep_for(3s);  // a wrong third clip (the raid of 49) would be cut by now
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips"), 2);
    // Three chat lines and two raids were published; the count of 3 shows that platform events
    // don't count as messages.
    std::uint64_t counted = (co_await state->chat_hub->snapshot_stream_stats()).twitch.message_count;
    EXPECT_EQ(counted, 3u);

    co_await obs_tx.send(ObsEvent::recording(ObsEvent::Kind::recording_stopped, rec.string()));
    const bool ended = co_await eventually([&] { return !is_live(*engine); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NOT NULL"), 1);
    EXPECT_FALSE(state->current_stream_id.get());
    // Closing the queue ends the tracking task and the flag ends the other two. The sleep gives
    // them time to finish before the end of the body stops the io context.
    obs_tx.close();
    state->shutdown_flag->send(true);
    co_await sleep_for(500ms);
  });

  // Two raid rows but one raid clip: the rule decides about the clip, not about storing the event.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM events WHERE stream_id = 1 AND event_type = 'raid'"), 2);
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chat_messages WHERE stream_id = 1"), 3);
  // The metadata is compared as text, so key order and the compact form without spaces are part of
  // what is checked.
  EXPECT_EQ(rig.text("SELECT metadata FROM clips WHERE trigger_type = 'keyword'"),
            R"({"count":3,"keyword":"CLIP IT","window_s":10})");
  EXPECT_EQ(rig.text("SELECT metadata FROM clips WHERE trigger_type = 'raid'"),
            R"({"amount":50,"clip_post_s":1,"clip_pre_s":3,"username":"Raider"})");
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM clips WHERE stream_id = 1"), 2);
  for (const char* trigger : {"keyword", "raid"}) {
    const std::string path =
        rig.text(std::string("SELECT clip_path FROM clips WHERE trigger_type = '") + trigger + "'");
    ASSERT_TRUE(fs::exists(path)) << trigger;
    EXPECT_EQ(fs::path(path).parent_path(), rig.dir / "clips");
    auto p = test::probe(path);
    // 3 s before plus 1 s after makes 4 s; the tolerance accepts 3 to 5 s.
    EXPECT_NEAR(p.duration, 4.0, 1.0) << trigger;
    EXPECT_EQ(p.streams, "video,audio") << trigger;
  }
}

TEST(LiveClips, TranscriptTriggersAndSupporterTally) {
  LiveRig rig(
      "INSERT INTO keyword_rules (pattern, case_sensitive, min_count, window_seconds, source, enabled) "
      "VALUES ('what a shot', 0, 1, 10, 'voice', 1);");
  auto engine = rig.state->clip_engine;
  {
    // Puts the engine into a recording state by hand, since no tracking task runs here. The block
    // releases the mutex before the checks below use the engine.
    std::unique_lock lk(engine->recording_mutex);
    engine->recording.active_recording = (rig.dir / "rec" / "x.mkv").string();
    engine->recording.recording_start_ms = 1000;
  }
  // min_count is 1, so a single mention is enough, and case_sensitive 0 lets the capitals match.
  // The metadata carries the rule's own spelling, not the spoken one.
  auto kw = voice_keyword_check(*engine, "oh WHAT A SHOT there", 50000);
  ASSERT_TRUE(kw);
  EXPECT_EQ(model::dump(*kw), R"({"count":1,"keyword":"what a shot","window_s":10})");
  // 60000 is 10 s after the hit at 50000, well inside the cooldown. The next check uses 999, 1 ms
  // before the recording start of 1000.
  EXPECT_FALSE(voice_keyword_check(*engine, "what a shot", 60000)) << "the rule's 30 s cooldown";
  EXPECT_FALSE(voice_keyword_check(*engine, "what a shot", 999)) << "before the recording started";

  // The first row meets both limits and the others each miss one: a crest factor of 5.99 is too
  // low where 6.0 passes, and a level of exactly -20 dB is too quiet where -19.9 passes. The NaN
  // row counts as no spike although its level is loud enough.
  struct Case {
    float crest, rms;
    bool spikes;
  } cases[] = {{6.0f, -19.9f, true}, {5.99f, -10.0f, false}, {8.0f, -20.0f, false}, {NAN, -5.0f, false}};
  for (const auto& c : cases)
    EXPECT_EQ(vocal_spike_check("loud", SegmentLoudness{c.rms, 0, c.crest}).has_value(), c.spikes) << c.crest;
  EXPECT_FALSE(vocal_spike_check("loud", std::nullopt));
  // The 250 characters are cut to an excerpt of 100. The level must be written as -19.9, whereas
  // the float widened to double would print as -19.899999618530273.
  auto spike = vocal_spike_check(std::string(250, 'a'), SegmentLoudness{-19.9f, -3.0f, 6.0f});
  EXPECT_EQ(model::dump(*spike), R"({"crest_factor":6.0,"excerpt":")" + std::string(100, 'a') +
                                     R"(","rms_db":-19.9,"source":"local_threshold"})");

  // The tally: gift bombs add their amount, bits count once, follows nothing.
  rig.run([&]() -> awaitable<void> {
    auto tally = std::make_shared<SupporterTally>(rig.state->executor);
    auto send = [&](EventType t, std::uint32_t amount) -> awaitable<void> {
      LivePlatformEvent ev;
      ev.platform = Platform::Kick;
      ev.event_type = t;
      ev.username = "fan";
      // Bits arrive under another display name, so the check at the end shows that the tally keeps
      // the first name it saw for a user.
      ev.display_name = t == EventType::Bits ? "Later Name" : "Fan";
      ev.amount = amount;
      co_await handle_platform_event(rig.state, *tally, ev);
    };
    co_await send(EventType::GiftSubBomb, 0);
    {
      // The guard is scoped so that the tally is free again before the next event is handled.
      auto totals = co_await tally->lock();
      EXPECT_TRUE((*totals)[Platform::Kick].empty()) << "a bomb of 0 creates no entry";
    }
    co_await send(EventType::GiftSubBomb, 5);
    co_await send(EventType::Bits, 1000);
    co_await send(EventType::Follow, 0);
    auto totals = co_await tally->lock();
    // Bombs of 0 and 5, bits as 1 whatever their amount, and the follow as 0 make 6.
    EXPECT_EQ((*totals)[Platform::Kick]["fan"].action_count, 6u);
    EXPECT_EQ((*totals)[Platform::Kick]["fan"].display_name, "Fan");
  });
  // Storing doesn't depend on the tally: the empty bomb and the follow are rows too.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM events WHERE platform = 'kick'"), 4);
}

// Feeds `events` to a stream tracking task and waits until it has handled them.
awaitable<void> track(const std::shared_ptr<AppState>& state, std::vector<ObsEvent> events) {
  auto [tx, rx] = Queue<ObsEvent>::make(state->executor, kObsEventQueueCapacity);
  // Shared with the completion handler, which may still run after this coroutine has given up
  // waiting.
  auto done = std::make_shared<Signal>(state->executor);
  asio::co_spawn(state->executor, run_stream_tracking_task(std::move(rx), state, state->clip_engine),
                 [done](std::exception_ptr) { done->wake(); });
  for (auto& ev : events) co_await tx.send(std::move(ev));
  // The task works off what is queued and then ends, which is what makes `done` mean that the
  // events were handled.
  tx.close();
  co_await (done->wait() || sleep_for(30s));
}

ObsEvent rec_started(std::string path) { return ObsEvent::recording(ObsEvent::Kind::recording_started, path); }

TEST(StreamRows, TheStreamingAnchorAloneWhenRecordingIsOff) {
  LiveRig rig("INSERT OR REPLACE INTO config (key, value) VALUES ('stream_anchor', 'streaming');");
  auto engine = rig.state->clip_engine;
  rig.run([&]() -> awaitable<void> {
    // With streaming as the anchor, a recording start opens no row, but the engine still learns
    // the path.
    std::vector<ObsEvent> batch1 = {ObsEvent::of(ObsEvent::Kind::state_query_complete), rec_started("/r/a.mkv")};
    co_await track(rig.state, std::move(batch1));
    EXPECT_FALSE(is_live(*engine));
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM streams"), 0);
    EXPECT_EQ(active_path(*engine), "/r/a.mkv") << "the recording is known all the same";
    std::vector<ObsEvent> batch2 = {ObsEvent::of(ObsEvent::Kind::streaming_started),
                                    ObsEvent::recording(ObsEvent::Kind::recording_stopped, "/r/a.mkv")};
    co_await track(rig.state, std::move(batch2));
    EXPECT_EQ(current_live_mode(*engine), "streaming") << "the other anchor's stop ends nothing";
    EXPECT_EQ(rig.text("SELECT mode FROM streams WHERE ended_at IS NULL"), "streaming");
    std::vector<ObsEvent> batch3 = {ObsEvent::of(ObsEvent::Kind::streaming_stopped)};
    co_await track(rig.state, std::move(batch3));
    EXPECT_FALSE(is_live(*engine));
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 0);
  });
}

TEST(StreamRows, ResumeBeforeTheStateQueryThenOrphansEnd) {
  // Row 1: open since an earlier run; row 2: a recording ended 30 s ago; row 3: ended 90 s ago.
  LiveRig rig(
      "INSERT INTO streams (mode, started_at) VALUES ('streaming', '2024-05-01 10:00:00');"
      "INSERT INTO streams (mode, started_at, ended_at) VALUES ('recording', '2024-05-01 18:00:00', "
      "datetime('now', '-30 seconds'));"
      "INSERT INTO streams (mode, started_at, ended_at) VALUES ('recording', '2024-05-01 19:00:00', "
      "datetime('now', '-90 seconds'));");
  auto engine = rig.state->clip_engine;
  rig.run([&]() -> awaitable<void> {
    // The start precedes the state query, so it may resume a row. Row 2 has the same mode and
    // ended recently enough; row 1, left open, is ended when the query completes. That leaves row
    // 2 as the one open row.
    std::vector<ObsEvent> batch4 = {rec_started("/r/b.mkv"), ObsEvent::of(ObsEvent::Kind::state_query_complete)};
    co_await track(rig.state, std::move(batch4));
    EXPECT_EQ(rig.state->current_stream_id.get(), 2) << "ended 30 s ago: resumed; 90 s ago: not";
    {
      // The block ends before the next co_await. The coroutine could resume on the other thread,
      // and a std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lk(engine->live_mutex);
      // The time comes from the resumed row's started_at, not from the moment of resuming.
      EXPECT_EQ(engine->live.live_since_ms, 1714586400000) << "2024-05-01 18:00:00 UTC";
    }
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM streams WHERE ended_at IS NULL"), 1);
    // After the state query a new start never resumes.
    std::vector<ObsEvent> batch5 = {ObsEvent::recording(ObsEvent::Kind::recording_stopped, "/r/b.mkv")};
    co_await track(rig.state, std::move(batch5));
    EXPECT_FALSE(is_live(*engine));
    // Row 2 ended only moments ago, so by its age it could be resumed. Here the query completes
    // before the start, so a new row opens, and with ids 1 to 3 taken it gets 4.
    std::vector<ObsEvent> batch6 = {ObsEvent::of(ObsEvent::Kind::state_query_complete), rec_started("/r/c.mkv")};
    co_await track(rig.state, std::move(batch6));
    EXPECT_EQ(rig.state->current_stream_id.get(), 4);
  });
}

// The broadcaster stays away during a period that has no growing file to
// show: once the pause has passed the period ends as a stop ends it,
// whichever anchor opened it, and the engine's status says so.
TEST(StreamRows, APeriodEndsOnceTheBroadcasterStaysAwayWithNothingGrowing) {
  struct Case {
    const char* name;
    ObsEvent start;
    const char* mode;
  };
  const Case cases[] = {
      {"a stream, no recording known", ObsEvent::of(ObsEvent::Kind::streaming_started), "streaming"},
      {"a recording whose file is not there", rec_started("/nowhere/2024-05-01 20-00-00.mkv"), "recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRig rig("");
    auto engine = rig.state->clip_engine;
    // Subscribed outside the coroutine, so that the queued items can still be read after run() has
    // returned.
    auto bus = rig.state->event_bus.subscribe();
    rig.run([&]() -> awaitable<void> {
      // track() won't do here because it closes the queue straight after sending. The queue has to
      // stay open while the test waits, so that the pause after the disconnect is what ends the
      // period.
      auto [tx, rx] = Queue<ObsEvent>::make(rig.state->executor, kObsEventQueueCapacity);
      StreamTrackingOptions options;
      options.obs_gone = 200ms;
      auto done = std::make_shared<Signal>(rig.state->executor);
      asio::co_spawn(rig.state->executor, run_stream_tracking_task(std::move(rx), rig.state, engine, options),
                     [done](std::exception_ptr) { done->wake(); });
      // The table is const, so the event is copied before it is moved into the queue.
      ObsEvent start = c.start;
      co_await tx.send(std::move(start));
      ObsEvent dropped = ObsEvent::of(ObsEvent::Kind::disconnected);
      co_await tx.send(std::move(dropped));
      const bool ended = co_await eventually([&] {
        return rig.scalar("SELECT COUNT(*) FROM streams") == 1 && rig.text("SELECT ended_at FROM streams") != "";
      });
      EXPECT_TRUE(ended);
      EXPECT_EQ(rig.text("SELECT mode FROM streams"), c.mode);
      EXPECT_FALSE(is_live(*engine));
      EXPECT_FALSE(rig.state->current_stream_id.get());
      EXPECT_FALSE(active_path(*engine));
      tx.close();
      co_await (done->wait() || sleep_for(30s));
    });
    bool not_live = false;
    // Each status overwrites the result, so the last one decides. A status without is_live counts
    // as live and fails the check.
    while (auto item = bus.try_recv()) {
      auto* ev = std::get_if<std::shared_ptr<const SseEvent>>(&*item);
      if (ev && (*ev)->kind == SseKind::Status)
        not_live = nlohmann::json::parse((*ev)->data).value("is_live", true) == false;
    }
    EXPECT_TRUE(not_live) << "the last status";
  }
}

TEST(StreamRows, AnEmptyPathIsDiscoveredFromTheDirectory) {
  LiveRig rig("");
  auto engine = rig.state->clip_engine;
  // Discovery takes the file once it has seen it grow.
  test::AppendingFile recorder(rig.dir / "rec" / "2024-05-01 20-00-00.mkv");
  rig.run([&]() -> awaitable<void> {
    std::vector<ObsEvent> batch7 = {rec_started("")};
    co_await track(rig.state, std::move(batch7));
    EXPECT_TRUE(is_live(*engine)) << "a row opens all the same";
    // The row opens without waiting for a path, so the path is polled for separately.
    const bool found = co_await eventually([&] { return active_path(*engine).has_value(); });
    EXPECT_TRUE(found);
    EXPECT_EQ(active_path(*engine), (rig.dir / "rec" / "2024-05-01 20-00-00.mkv").string());
    // Held until the body ends, with no co_await after it, so the lock is released on the thread
    // that took it.
    std::shared_lock lk(engine->recording_mutex);
    EXPECT_TRUE(engine->recording.obs_controlled);
  });
}

// A platform event whose row can not be stored yet is tried again after a
// pause; meanwhile the shared connection serves everyone else at once.
TEST(EventStore, RetriesLeaveTheSharedConnectionFree) {
  LiveRig rig("UPDATE event_rules SET enabled = 1, min_amount = 0 WHERE event_type = 'bits';");
  rig.run([&]() -> awaitable<void> {
    auto& state = rig.state;
    {
      // With 50 ms as the busy timeout, an attempt on the shared connection fails quickly instead
      // of waiting out the other writer.
      auto conn = co_await state->db->lock();
      CO_ASSERT(conn->set_busy_timeout(50));
    }
    // Another writer holds the database: the first attempt fails.
    auto blocker = db::open_db(state->db_path);
    // Blocks writes until the COMMIT below. The probes still expect their reads to succeed, which
    // SQLite allows beside an exclusive transaction in WAL mode.
    CO_ASSERT(blocker && blocker->exec_batch("BEGIN EXCLUSIVE;"));
    auto tally = std::make_shared<SupporterTally>(state->executor);
    auto handled = std::make_shared<Signal>(state->executor);
    // Atomic because the completion handler may run on the other io thread.
    std::atomic<bool> finished{false};
    LivePlatformEvent ev;
    ev.platform = Platform::Twitch;
    ev.event_type = EventType::Bits;  // with an enabled rule: the rule is read too
    ev.username = ev.display_name = "cheerer";
    ev.amount = 100;
    asio::co_spawn(state->executor, handle_platform_event(state, *tally, ev), [&, handled](std::exception_ptr) {
      finished = true;
      handled->wake();
    });
    co_await sleep_for(150ms);  // the first attempt has failed: the handler pauses
    // Were the connection held during the handler's pause, a probe would wait along with it.
    // `finished` must still be false, or the probes would have shown nothing about the retries.
    for (int probe = 0; probe < 3; ++probe) {
      const auto start = std::chrono::steady_clock::now();
      auto page = co_await with_shared_db(*state, [](db::Db& conn) { return db::list_clips(conn, 50, 0, {}); });
      const auto waited = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(page);
      EXPECT_LT(waited, 250ms) << "probe " << probe << " waited for the event's pause";
      EXPECT_FALSE(finished) << "the probes ran during the retries";
      co_await sleep_for(50ms);
    }
    CO_ASSERT(blocker->exec_batch("COMMIT;"));
    // At most 50 rounds of 100 ms, about 5 s. The flag is checked again each round, so the loop
    // doesn't rely on the wake-up alone.
    for (int i = 0; i < 50 && !finished; ++i) co_await (handled->wait() || sleep_for(100ms));
    EXPECT_TRUE(finished);
    EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM events WHERE username = 'cheerer'"), 1) << "stored on a retry";
  });
}

TEST(ChatStore, ABusyDatabaseDelaysLinesInsteadOfLosingThem) {
  LiveRig rig("");
  rig.run([&]() -> awaitable<void> {
    auto& state = rig.state;
    {
      auto conn = co_await state->db->lock();
      CO_ASSERT(conn->set_busy_timeout(50));
    }
    // Another writer holds the database while the first ticks come.
    auto blocker = db::open_db(state->db_path);
    CO_ASSERT(blocker && blocker->exec_batch("BEGIN EXCLUSIVE;"));
    asio::co_spawn(state->executor, run_chat_detection_task(state->shutdown_flag->subscribe(), state, 100ms),
                   asio::detached);
    // Lets the task start and run its first ticks before the line is published.
    co_await sleep_for(300ms);
    LiveChatMessage m;
    m.platform = Platform::YouTube;
    m.timestamp = 1000;
    m.username = m.display_name = m.message = "held";
    state->chat_hub->publish_chat_message(m);
    co_await sleep_for(250ms);  // two ticks fail
    CO_ASSERT(blocker->exec_batch("COMMIT;"));
    const bool stored = co_await eventually([&] { return rig.scalar("SELECT COUNT(*) FROM chat_messages") == 1; });
    EXPECT_TRUE(stored);
    state->shutdown_flag->send(true);
    co_await sleep_for(300ms);
  });
  // Counted again after the task has shut down, so a line written a second time by a later tick or
  // at the end would show.
  EXPECT_EQ(rig.scalar("SELECT COUNT(*) FROM chat_messages WHERE message = 'held'"), 1) << "stored once";
}

// A line that could not be stored at once is stored later under the stream
// it arrived in, even when another stream has begun meanwhile.
TEST(ChatStore, ARetriedLineKeepsTheStreamItWasReceivedUnder) {
  LiveRig rig("");
  rig.run([&]() -> awaitable<void> {
    auto& state = rig.state;
    {
      auto conn = co_await state->db->lock();
      CO_ASSERT(conn->set_busy_timeout(50));
      // Both stream rows must be written before the blocker takes the database.
      CO_ASSERT(conn->exec_batch("INSERT INTO streams (id, mode) VALUES (1, 'recording'), (2, 'recording');"));
    }
    state->current_stream_id.set(1);
    auto blocker = db::open_db(state->db_path);
    CO_ASSERT(blocker && blocker->exec_batch("BEGIN EXCLUSIVE;"));
    asio::co_spawn(state->executor, run_chat_detection_task(state->shutdown_flag->subscribe(), state, 100ms),
                   asio::detached);
    co_await sleep_for(150ms);
    LiveChatMessage m;
    m.platform = Platform::YouTube;
    m.timestamp = 1000;
    m.username = m.display_name = m.message = "first stream";
    state->chat_hub->publish_chat_message(m);
    co_await sleep_for(250ms);  // stored on no tick
    // Switched while the database is still blocked, so the line can't have been stored yet. Had
    // the stream been looked up at storing time, the row would say 2; the expected 1 shows that it
    // was fixed on arrival.
    state->current_stream_id.set(2);
    CO_ASSERT(blocker->exec_batch("COMMIT;"));
    const bool stored = co_await eventually([&] { return rig.scalar("SELECT COUNT(*) FROM chat_messages") == 1; });
    EXPECT_TRUE(stored);
    state->shutdown_flag->send(true);
    co_await sleep_for(300ms);
  });
  EXPECT_EQ(rig.scalar("SELECT stream_id FROM chat_messages WHERE message = 'first stream'"), 1);
}

}  // namespace
}  // namespace vantorel
