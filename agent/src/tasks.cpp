/*
 * Starts the agent's background coroutines and holds the bodies of several. Chat lines come from
 * the hub, pass the clip detectors one by one, and are published and stored in batches on each
 * tick; transcript segments pass through a queue to a writer that stores them in batches. Both
 * writers share one database connection behind an async lock and run their SQL on the thread pool,
 * so the executor stays free. Most loops here watch the shutdown flag, while the transcription
 * writer ends when its queue closes.
 */
#include "tasks.hpp"

#include <fmt/format.h>

#include "ai/analyzer.hpp"
#include "ai/review_loop.hpp"
#include "ai/suggestions.hpp"
#include "analyzer_jobs.hpp"
#include "chat/kick.hpp"
#include "chat/tiktok.hpp"
#include "chat/twitch.hpp"
#include "chat/youtube.hpp"
#include "clip/jobs.hpp"
#include "clip/watcher.hpp"
#include "config.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "db/transcriptions.hpp"
#include "event_clips.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "model/live.hpp"
#include "obs/client.hpp"
#include "server/sse.hpp"
#include "startup.hpp"
#include "stream_tracking.hpp"
#include "transcript_triggers.hpp"

namespace vantorel {

namespace {

// fill_top_supporters and the live check loop over this list, so a platform missing here gets no
// supporters and never counts as live. The viewer counts in run_status_broadcast_task are named
// one by one and need the same care.
constexpr Platform kPlatforms[] = {Platform::Twitch, Platform::YouTube, Platform::Kick, Platform::TikTok};

bool shutdown_requested(const AppState& state) { return state.shutdown_flag->get(); }

// Runs `task` once `delay` has passed; not at all when shutdown comes first.
awaitable<void> after_delay(ShutdownReceiver shutdown, std::chrono::milliseconds delay, awaitable<void> task) {
  // `task` is already created but, being a lazy coroutine, has not begun; on shutdown it is
  // destroyed without running a single line.
  const bool stop = co_await wait_or_shutdown(shutdown, delay);
  if (stop) co_return;
  co_await std::move(task);
}

}  // namespace

void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task, TaskEnd end) {
  // The completion handler holds the state weakly, so it does not keep it alive. It also keeps
  // `name` as a bare pointer, which must outlive the task; the callers pass string literals.
  std::weak_ptr<AppState> weak = state;
  asio::co_spawn(state->executor, std::move(task), [weak, name, end](std::exception_ptr e) {
    auto s = weak.lock();
    if (e) {
      std::string what = "unknown error";
      try {
        // Rethrowing is the way to reach the message inside an exception_ptr; something not
        // derived from std::exception keeps "unknown error".
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {}
      log::error("task failed", {{"task", name}, {"error", what}});
    } else if (end == TaskEnd::by_design) {
      log::debug("task finished", {{"task", name}});
    } else if (!s || !shutdown_requested(*s)) {
      // A normal return is passed over in silence only when the state still exists and shutdown
      // was requested. A state already destroyed is reported as well.
      log::error("task ended unexpectedly", {{"task", name}});
    }
  });
}

void fill_top_supporters(StreamStats& stats, const SupporterTotals& totals) {
  for (auto p : kPlatforms) stats_for(stats, p).top_supporters = lookup_by_platform(totals, p);
}

awaitable<void> run_status_broadcast_task(ShutdownReceiver shutdown, std::shared_ptr<ChatHub> hub,
                                          SharedSupporterTotals supporters, std::shared_ptr<AppState> state,
                                          StatusBroadcastTiming timing) {
  std::optional<std::chrono::steady_clock::time_point> offline_since;
  for (;;) {
    const bool stop = co_await wait_or_shutdown(shutdown, timing.period);
    if (stop) co_return;
    StreamStats snapshot = co_await hub->snapshot_stream_stats();
    {
      // The lock is held just for the copy into the snapshot, which is this task's own, and is
      // released before anything is published.
      auto totals = co_await supporters->lock();
      fill_top_supporters(snapshot, *totals);
    }
    bool any_live = false;
    for (auto p : kPlatforms) any_live = any_live || stats_for(snapshot, p).is_live;
    if (!any_live) {
      auto now = std::chrono::steady_clock::now();
      if (!offline_since) offline_since = now;
      // Counted from the first tick that found every platform offline. With a limit of 30 s and
      // offline first seen at 0 s, a tick at 31 s clears the totals; one platform going live
      // before that restarts the count. The snapshot was filled earlier, so this tick still
      // publishes the old supporters and the next one shows none.
      if (now - *offline_since > timing.offline_reset) {
        auto totals = co_await supporters->lock();
        totals->clear();
        offline_since.reset();
      }
    } else {
      offline_since.reset();
    }
    state->last_stream_stats.set(std::make_shared<const StreamStats>(snapshot));
    publish_event(*state, SseEvent{SseKind::StreamStats, stream_stats_json(snapshot)}, "stream stats");
    if (is_live(*state->clip_engine)) {
      std::uint32_t tw = snapshot.twitch.viewers, yt = snapshot.youtube.viewers, ki = snapshot.kick.viewers,
                    tt = snapshot.tiktok.viewers;
      // The first operand is widened so that the whole sum is done in 64 bits: four counts of
      // 2000000000 give 8000000000, which would wrap in 32.
      std::uint64_t total = std::uint64_t(tw) + yt + ki + tt;
      if (total > 0) {
        double uptime = clip_engine_status(*state->clip_engine).session_uptime_s;
        // Posted to the pool and not awaited, so recording doesn't delay the next tick. The
        // numbers are copied and the captured `state` stays alive until the job is done.
        asio::post(state->pool, [state, uptime, tw, yt, ki, tt, total] {
          record_viewer_snapshots(state->db_path, *state, uptime, tw, yt, ki, tt, total);
        });
      }
    }
  }
}

awaitable<void> run_recording_watcher_task(ShutdownReceiver shutdown, std::shared_ptr<ClipEngine> engine,
                                           std::chrono::milliseconds period) {
  bool stop = false;
  while (!stop) {
    stop = co_await wait_or_shutdown(shutdown, period);
    if (!stop) poll_recording_watcher(*engine);
  }
}

awaitable<void> close_orphan_streams(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                     std::chrono::milliseconds delay) {
  const bool stop = co_await wait_or_shutdown(shutdown, delay);
  if (stop) co_return;
  // Read once, before the job starts. A stream opened later is still spared, since its id lies
  // above the start-up limit: with a limit of 41, a new row 42 is out of reach whatever `current`
  // says.
  const auto current = state->current_stream_id.get();
  co_await blocking(state->pool, [&] {
    // Uses a connection of its own, so the shared one stays free for the chat and transcription
    // writers.
    auto conn = db::open_db(state->db_path);
    if (!conn) {
      log::warn("failed to close orphan streams", {{"error", conn.error().message}});
      return;
    }
    Result<std::int64_t> changed = close_orphan_rows(*conn, state->last_stream_id_at_start, current);
    if (!changed)
      log::warn("failed to close orphan streams", {{"error", changed.error().message}});
    else if (*changed > 0)
      log::info("closed orphaned streams (timeout fallback)", {{"count", *changed}});
  });
}

void run_chat_detectors(const std::shared_ptr<AppState>& state, const LiveChatMessage& m,
                        std::chrono::steady_clock::time_point& last_analysis) {
  const auto& engine = state->clip_engine;
  const std::int64_t t = m.timestamp;

  std::optional<ChatSpike> spike;
  {
    // Every message is counted, even with no recording running; the recording check below only
    // decides whether a clip is made.
    std::unique_lock lk(engine->chat_spike_mutex);
    spike = record_chat_message(engine->chat_spike, t);
  }
  if (spike && recording_covering(*engine, t)) {
    nlohmann::json meta = nlohmann::json::object();
    meta["rate"] = rounded_number(spike->rate, 1);
    meta["baseline"] = rounded_number(spike->baseline, 1);
    meta["ratio"] = rounded_number(spike->ratio, 1);
    // Marked before correlate_highlight, which is handed the engine and not this spike.
    mark_chat_spike(*engine, t);
    spawn_clip_job(engine, state, TriggerType::ChatSpike, std::nullopt, std::move(meta));
    if (auto highlight = correlate_highlight(*engine))
      spawn_clip_job(engine, state, TriggerType::Highlight, std::string("highlight"), std::move(*highlight));
  }

  std::optional<nlohmann::json> keyword;
  {
    std::lock_guard lk(engine->keywords_mutex);
    auto match = match_keywords(engine->keywords, m.message, t, KeywordSource::Chat);
    if (match && recording_covering(*engine, t)) {
      log::info(
          fmt::format("keyword triggered: \"{}\" ({}x in {}s)", match->pattern, match->count, match->window_seconds));
      keyword = keyword_metadata(*match);
    }
  }
  // The match was turned into metadata under the lock, and the job is started after its release,
  // so keywords_mutex is not held while the job is spawned.
  if (keyword) spawn_clip_job(engine, state, TriggerType::Keyword, std::nullopt, std::move(*keyword));

  std::optional<nlohmann::json> hype;
  HypeMetrics metrics;
  {
    ChatHypeAnalyzer& a = *state->chat_analyzer;
    std::lock_guard lk(a.mutex);
    if (a.enabled) hype = add_and_evaluate(a, m);
    // Read even when the analyzer is disabled, so the analysis event below goes out either way.
    metrics = hype_metrics(a);
  }
  const auto mono = std::chrono::steady_clock::now();
  // At most one analysis event per second, measured on the steady clock and not by message
  // timestamps. It is checked only when a message arrives, so a silent chat sends none.
  if (mono - last_analysis >= std::chrono::seconds(1)) {
    publish_event(*state, server::chat_analysis_event(metrics));
    last_analysis = mono;
  }
  if (hype) spawn_clip_job(engine, state, TriggerType::ChatHype, std::nullopt, std::move(*hype));
}

nlohmann::json keyword_metadata(const KeywordMatch& match) {
  nlohmann::json meta = nlohmann::json::object();
  meta["keyword"] = match.pattern;
  meta["count"] = match.count;
  meta["window_s"] = match.window_seconds;
  return meta;
}

namespace {

// A chat line waiting to be stored, with the number of failed attempts.
struct PendingLine {
  LiveChatMessage message;
  int attempts = 0;
};

// Publishes the new lines as one "chat-batch" and stores them, with the lines
// an earlier tick could not store, for the current stream in one transaction.
// A line that fails stays for the next tick (the database may be busy) up
// to kChatStoreAttempts times, then it is dropped with a warning.
constexpr int kChatStoreAttempts = 5;

awaitable<void> flush_chat_batch(AppState& state, std::vector<LiveChatMessage>& batch,
                                 std::vector<PendingLine>& retry) {
  // Published before the loop below moves the messages out of `batch`. Lines kept from an earlier
  // tick are not in `batch`, so a retry does not show them twice.
  if (!batch.empty())
    publish_event(state, SseEvent{SseKind::ChatBatch, model::serialize_chat_message(batch)}, "chat batch");
  for (auto& m : batch) retry.push_back(PendingLine{std::move(m), 0});
  batch.clear();
  if (retry.empty()) co_return;
  std::vector<LiveChatMessage> lines;
  lines.reserve(retry.size());
  // Copies, because the originals in `retry` are needed again for the lines that fail.
  for (const auto& p : retry) lines.push_back(p.message);
  auto conn = co_await state.db->lock();
  // Read once the lock is held: all lines of this flush, retried ones included, go to the stream
  // current at this moment.
  auto stream_id = state.current_stream_id.get();
  auto failed = co_await blocking(state.pool, [&] {
    return db::insert_chat_batch(*conn, stream_id, lines, [](const Error& e) {
      log::warn("failed to persist chat message", {{"error", e.message}});
    });
  });
  conn.unlock();
  std::vector<PendingLine> again;
  std::size_t dropped = 0;
  for (auto i : failed) {
    // The failed values are used as indices into `retry`, which works because `lines` was built in
    // the same order. Nothing may be added to or removed from `retry` between the two.
    PendingLine p = std::move(retry[i]);
    // Counted before the comparison: a line starts at 0, stays after failures 1 to 4, and is
    // dropped at the fifth.
    if (++p.attempts >= kChatStoreAttempts)
      ++dropped;
    else
      again.push_back(std::move(p));
  }
  if (dropped) log::warn("chat messages dropped after repeated store failures", {{"count", dropped}});
  // Lines that were stored are not in `again` and disappear here.
  retry = std::move(again);
}

}  // namespace

awaitable<void> run_chat_detection_task(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                        std::chrono::milliseconds tick) {
  auto hub = state->chat_hub;
  auto rx = hub->subscribe_chat();
  std::vector<LiveChatMessage> batch;
  std::vector<PendingLine> retry;
  auto last_analysis = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  // Takes what the hub has; false once the hub closed.
  auto take = [&]() -> bool {
    while (auto item = rx.try_recv()) {
      if (item->index() == 2) return false;  // the hub closed
      if (item->index() != 0) continue;      // lagged: go on with what is left
      const LiveChatMessage& m = *std::get<0>(*item);
      run_chat_detectors(state, m, last_analysis);
      // Detached, so that counting does not hold up the draining of the hub.
      asio::co_spawn(ex, hub->increment_message_count(m.platform), asio::detached);
      batch.push_back(m);
    }
    return true;
  };
  for (;;) {
    // Checked at the top of each round, which is why a wake-up by the shutdown flag below only
    // needs to continue.
    if (shutdown.borrow_and_update() || shutdown.is_closed()) {
      // Shutting down: the lines of the last tick are stored, not lost.
      take();
      co_await flush_chat_batch(*state, batch, retry);
      co_return;
    }
    // The deadline is absolute, so messages arriving in between don't push the tick back. The
    // first one is due at once.
    timer.expires_at(next_tick);
    // The index follows the operands: 0 for chat or a closed hub, 1 for the tick, 2 for a shutdown
    // change.
    auto r = co_await (rx.ready() || timer.async_wait(use_awaitable) || shutdown.wait_for_change());
    if (r.index() == 2) continue;
    if (r.index() == 0) {
      if (!take()) {
        co_await flush_chat_batch(*state, batch, retry);
        co_return;
      }
      continue;
    }
    // Advanced from the planned time, not from now, so ticks missed during a slow flush are made
    // up. With a 1 s tick due at 10 s and a flush ending at 12.5 s, the ticks of 11 s and 12 s
    // follow immediately.
    next_tick += tick;
    co_await flush_chat_batch(*state, batch, retry);
    publish_event(
        *state,
        SseEvent{SseKind::Status, model::dump(model::clip_engine_status_json(clip_engine_status(*state->clip_engine)))},
        "status");
  }
}

awaitable<void> run_transcription_writer(Queue<db::NewTranscription>::Receiver rows, std::shared_ptr<AppState> state,
                                         TranscriptionWriterTiming timing) {
  std::vector<db::NewTranscription> buffer;
  std::uint32_t failures = 0;  // of the batch in the buffer
  // The coroutine reaches the locals through this lambda object, so the lambda has to stay alive
  // while a call is awaited. Rows arriving meanwhile wait in the queue, and `buffer` doesn't
  // change under the insert.
  auto write = [&]() -> awaitable<void> {
    if (buffer.empty()) co_return;
    auto conn = co_await state->db->lock();
    auto st = co_await blocking(state->pool, [&] { return db::insert_transcription_batch(*conn, buffer); });
    conn.unlock();
    if (st) {
      buffer.clear();
      failures = 0;
      co_return;
    }
    ++failures;
    log::warn("failed to persist transcription batch: " + st.error().message,
              {{"rows", buffer.size()}, {"attempt", failures}});
    // A failed batch stays in the buffer and rows that arrive later join it. With a limit of 3,
    // the third failure in a row drops the whole buffer, later rows included.
    if (failures >= timing.max_attempts) {
      log::error("transcription batch given up", {{"rows", buffer.size()}, {"attempts", failures}});
      buffer.clear();
      failures = 0;
    }
  };
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    auto r = co_await (rows.recv() || sleep_for(next_tick - std::chrono::steady_clock::now()));
    if (r.index() == 0) {
      auto row = std::move(std::get<0>(r));
      if (!row) break;  // every sender is gone
      // Stamped when taken from the queue, so the row belongs to the stream current now, and a
      // failed write does not change it.
      row->stream_id = state->current_stream_id.get();
      buffer.push_back(std::move(*row));
      continue;
    }
    next_tick += timing.period;
    co_await write();
  }
  // What arrived last is stored too.
  while (auto row = rows.try_recv()) {
    row->stream_id = state->current_stream_id.get();
    buffer.push_back(std::move(*row));
  }
  co_await write();
}

void on_transcript_segment(Queue<db::NewTranscription>::Sender& rows, ClipEngine& engine,
                           const TranscriptSegment& segment) {
  // Only queued here, so the caller does not wait for the database; run_transcription_writer fills
  // in the stream id.
  rows.try_send(transcription_row(segment));
  // The voice-keyword and vocal-spike clip triggers follow in the caller
  // (run_transcript_triggers), which holds the state their clip jobs need.
  (void)engine;
}

AgentTaskTiming task_timing(const Config& config) {
  // Fields not set below, such as the orphan, analyzer and suggestions delays, keep their
  // defaults.
  AgentTaskTiming t;
  t.review_period = std::chrono::milliseconds(config.ai_review_period_ms);
  t.clip_loop.min_interval_s = config.ai_clip_min_interval_s;
  t.obs_reconnect_pause = std::chrono::milliseconds(config.obs_reconnect_pause_ms);
  return t;
}

// Meant to run once per state: the review queue's receiver is moved out of it, and a second call
// would find it already taken.
void spawn_agent_tasks(std::shared_ptr<AppState> state, AgentTaskTiming timing) {
  auto& w = *state->settings_watches;
  auto hub = state->chat_hub;
  auto engine = state->clip_engine;
  // Gives each task a receiver of its own, so one task noting a change doesn't hide it from
  // another.
  auto shutdown = [&] { return state->shutdown_flag->subscribe(); };

  spawn_task(state, "chat detection", run_chat_detection_task(shutdown(), state));
  // Shared by the status broadcast, which reads and clears the totals, and the event clip task;
  // both go through the async lock.
  auto supporters = std::make_shared<AsyncLocked<SupporterTotals>>(state->executor);
  spawn_task(state, "status broadcast", run_status_broadcast_task(shutdown(), hub, supporters, state));
  spawn_task(state, "recording watcher", run_recording_watcher_task(shutdown(), engine));
  spawn_task(state, "twitch chat", run_twitch_chat(w.twitch.subscribe(), shutdown(), hub, state));
  spawn_task(state, "youtube chat", run_youtube_chat(w.youtube.subscribe(), shutdown(), hub, state));
  spawn_task(state, "kick chat", run_kick_chat(w.kick.subscribe(), shutdown(), hub, state));
  spawn_task(state, "tiktok chat",
             run_tiktok_chat(state->config->tiktok_signer_path, w.tiktok.subscribe(), shutdown(), hub, state),
             TaskEnd::by_design);
  spawn_task(state, "orphaned streams", close_orphan_streams(shutdown(), state, timing.orphan_delay),
             TaskEnd::by_design);
  auto [obs_tx, obs_rx] = Queue<ObsEvent>::make(state->executor, kObsEventQueueCapacity);
  spawn_task(state, "obs client",
             run_obs_task(w.obs.subscribe(), std::move(obs_tx), shutdown(), ObsTaskTiming{timing.obs_reconnect_pause}));
  spawn_task(state, "stream tracking", run_stream_tracking_task(std::move(obs_rx), state, engine));
  spawn_task(state, "event clips", run_event_clip_task(shutdown(), state, supporters));
  spawn_task(state, "ai clip loop", ai::run_clip_loop(state, timing.clip_loop));
  spawn_task(state, "ai review loop",
             ai::run_review_loop(state, std::move(state->review_queue_rx), timing.review_period));
  spawn_task(state, "live analyzer", after_delay(shutdown(), timing.analyzer_delay, ai::run_analyzer(state)));
  spawn_task(state, "suggestions monitor",
             after_delay(shutdown(), timing.suggestions_delay, ai::run_suggestions_monitor(state)));

  auto [rows_tx, rows_rx] = Queue<db::NewTranscription>::make(state->executor, 0);
  spawn_task(state, "transcription writer", run_transcription_writer(std::move(rows_rx), state));
  const Config& config = *state->config;
  // The handler owns the only sender. When it is destroyed the queue closes, and the writer stores
  // what is left and ends; a copy of the sender kept elsewhere would keep the writer waiting. It
  // is mutable because on_transcript_segment takes the sender by non-const reference.
  TranscriptSegmentHandler on_segment = [rows = std::move(rows_tx), state](const TranscriptSegment& s) mutable {
    on_transcript_segment(rows, *state->clip_engine, s);
    run_transcript_triggers(state, s.text, s.start_ms, s.end_ms, SegmentLoudness{s.rms_db, s.peak_db, s.crest_factor});
  };
  spawn_task(state, "transcriber",
             run_transcriber(config.whisper_model_path.value_or("small.en"), config.whisper_cli_path.value_or(""),
                             state, shutdown(), std::move(on_segment)));
}

}  // namespace vantorel
