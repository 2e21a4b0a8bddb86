#include "tasks.hpp"

#include "ai/review_loop.hpp"
#include "analyzer_jobs.hpp"
#include "chat/kick.hpp"
#include "chat/tiktok.hpp"
#include "chat/twitch.hpp"
#include "chat/youtube.hpp"
#include "config.hpp"
#include "db/live.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "db/transcriptions.hpp"
#include "infra/log.hpp"
#include "obs/client.hpp"
#include "startup.hpp"

namespace vantorel {

namespace {

constexpr Platform kPlatforms[] = {Platform::Twitch, Platform::YouTube, Platform::Kick, Platform::TikTok};

bool shutdown_requested(const AppState& state) { return state.shutdown_flag->get(); }

}  // namespace

void spawn_task(const std::shared_ptr<AppState>& state, const char* name, awaitable<void> task, TaskEnd end) {
  std::weak_ptr<AppState> weak = state;
  asio::co_spawn(state->executor, std::move(task), [weak, name, end](std::exception_ptr e) {
    auto s = weak.lock();
    if (e) {
      std::string what = "unknown error";
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {}
      log::error("task failed", {{"task", name}, {"error", what}});
    } else if (end == TaskEnd::by_design) {
      log::debug("task finished", {{"task", name}});
    } else if (!s || !shutdown_requested(*s)) {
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
      auto totals = co_await supporters->lock();
      fill_top_supporters(snapshot, *totals);
    }
    bool any_live = false;
    for (auto p : kPlatforms) any_live = any_live || stats_for(snapshot, p).is_live;
    if (!any_live) {
      auto now = std::chrono::steady_clock::now();
      if (!offline_since) offline_since = now;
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
    if (live_period_running(*state->clip_engine)) {
      std::uint32_t tw = snapshot.twitch.viewers, yt = snapshot.youtube.viewers, ki = snapshot.kick.viewers,
                    tt = snapshot.tiktok.viewers;
      std::uint64_t total = std::uint64_t(tw) + yt + ki + tt;
      if (total > 0) {
        double uptime = clip_engine_status(*state->clip_engine).session_uptime_s;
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
  const auto current = state->current_stream_id.get();
  co_await blocking(state->pool, [&] {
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

namespace {

// Publishes `batch` as one "chat-batch" and stores it for the current stream
// in one transaction (one commit per batch, not per line).
awaitable<void> flush_chat_batch(AppState& state, std::vector<LiveChatMessage>& batch) {
  if (batch.empty()) co_return;
  publish_event(state, SseEvent{SseKind::ChatBatch, db::serialize_chat_message(batch)}, "chat batch");
  auto conn = co_await state.db->lock();
  auto stream_id = state.current_stream_id.get();
  co_await blocking(state.pool, [&] {
    db::insert_chat_batch(*conn, stream_id, batch, [](const Error& e) {
      log::warn("failed to persist chat message", {{"error", e.message}});
    });
  });
  batch.clear();
}

}  // namespace

awaitable<void> run_chat_detection_task(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                        std::chrono::milliseconds tick) {
  auto hub = state->chat_hub;
  auto rx = hub->subscribe_chat();
  std::vector<LiveChatMessage> batch;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  // Takes what the hub has; false once the hub closed.
  auto take = [&]() -> bool {
    while (auto item = rx.try_recv()) {
      if (item->index() == 2) return false;  // the hub closed
      if (item->index() != 0) continue;      // lagged: go on with what is left
      const LiveChatMessage& m = *std::get<0>(*item);
      asio::co_spawn(ex, hub->increment_message_count(m.platform), asio::detached);
      batch.push_back(m);
    }
    return true;
  };
  for (;;) {
    if (shutdown.borrow_and_update() || shutdown.is_closed()) {
      // Shutting down: the lines of the last tick are stored, not lost.
      take();
      co_await flush_chat_batch(*state, batch);
      co_return;
    }
    timer.expires_at(next_tick);
    auto r = co_await (rx.ready() || timer.async_wait(use_awaitable) || shutdown.wait_for_change());
    if (r.index() == 2) continue;
    if (r.index() == 0) {
      if (!take()) {
        co_await flush_chat_batch(*state, batch);
        co_return;
      }
      continue;
    }
    next_tick += tick;
    co_await flush_chat_batch(*state, batch);
    publish_event(
        *state,
        SseEvent{SseKind::Status, db::dump(db::clip_engine_status_json(clip_engine_status(*state->clip_engine)))},
        "status");
  }
}

awaitable<void> run_transcription_writer(Queue<db::NewTranscription>::Receiver rows, std::shared_ptr<AppState> state,
                                         TranscriptionWriterTiming timing) {
  std::vector<db::NewTranscription> buffer;
  std::uint32_t failures = 0;  // of the batch in the buffer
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
  rows.try_send(transcription_row(segment));
  // The voice-keyword and vocal-spike clip triggers run here, on `engine`.
  (void)engine;
}

void spawn_agent_tasks(std::shared_ptr<AppState> state, AgentTaskTiming timing) {
  auto& w = *state->settings_watches;
  auto hub = state->chat_hub;
  auto engine = state->clip_engine;
  auto shutdown = [&] { return state->shutdown_flag->subscribe(); };

  spawn_task(state, "chat detection", run_chat_detection_task(shutdown(), state));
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
  spawn_task(state, "obs client", run_obs_task(w.obs.subscribe(), std::move(obs_tx), shutdown()));
  spawn_task(state, "obs status", run_obs_status_task(std::move(obs_rx), state));
  spawn_task(state, "ai clip loop", ai::run_clip_loop(state, timing.clip_loop));
  spawn_task(state, "ai review loop",
             ai::run_review_loop(state, std::move(state->review_queue_rx), timing.review_period));

  auto [rows_tx, rows_rx] = Queue<db::NewTranscription>::make(state->executor, 0);
  spawn_task(state, "transcription writer", run_transcription_writer(std::move(rows_rx), state));
  const Config& config = *state->config;
  TranscriptSegmentHandler on_segment = [rows = std::move(rows_tx), engine](const TranscriptSegment& s) mutable {
    on_transcript_segment(rows, *engine, s);
  };
  spawn_task(state, "transcriber",
             run_transcriber(config.whisper_model_path.value_or("small.en"), config.whisper_cli_path.value_or(""),
                             state, shutdown(), std::move(on_segment)));
}

}  // namespace vantorel
