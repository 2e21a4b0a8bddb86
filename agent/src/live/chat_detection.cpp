/*
 * Runs each received chat message through the spike, keyword and hype detectors, which may start
 * clip jobs, and stores the messages in batches. run_chat_detection_task is the loop: a message is
 * examined at once and queued, a tick flushes the queue and publishes the engine status, and
 * shutdown or a closed hub leads to a last flush. Detector state lives in the clip engine and the
 * chat analyzer, behind one mutex per detector; the queues belong to the task alone.
 */
#include "live/chat_detection.hpp"

#include <fmt/format.h>

#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "live/clip_jobs.hpp"
#include "model/json.hpp"
#include "model/live.hpp"

namespace vantorel {

// Each detector works under its own mutex, and its jobs and events start after that mutex is
// released. One message can set off several jobs. last_analysis belongs to the caller and carries
// the event throttle from message to message.
void run_chat_detectors(const std::shared_ptr<AppState>& state, const LiveChatMessage& m,
                        std::chrono::steady_clock::time_point& last_analysis) {
  const auto& engine = state->clip_engine;
  const std::int64_t t = m.timestamp;

  std::optional<ChatSpike> spike;
  {
    std::unique_lock lk(engine->chat_spike_mutex);
    spike = record_chat_message(engine->chat_spike, t);
  }
  // The message has been counted whether or not a recording runs, so the chat rate stays current;
  // a clip needs a recording that covers the message's time.
  if (spike && recording_covering(*engine, t)) {
    nlohmann::json meta = nlohmann::json::object();
    meta["rate"] = rounded_number(spike->rate, 1);
    meta["baseline"] = rounded_number(spike->baseline, 1);
    meta["ratio"] = rounded_number(spike->ratio, 1);
    // The mark is set before correlate_highlight is asked, so this spike is already in the
    // engine's state at that point. A correlation adds a second job beside the spike's own.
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
  if (keyword) spawn_clip_job(engine, state, TriggerType::Keyword, std::nullopt, std::move(*keyword));

  std::optional<nlohmann::json> hype;
  HypeMetrics metrics;
  {
    ChatHypeAnalyzer& a = *state->chat_analyzer;
    std::lock_guard lk(a.mutex);
    if (a.enabled) hype = add_and_evaluate(a, m);
    // Read even while the analyzer is disabled, because the analysis event below is published
    // either way.
    metrics = hype_metrics(a);
  }
  const auto mono = std::chrono::steady_clock::now();
  // Goes by the local steady clock, not by message times. For messages 0.2, 0.9 and 1.1 s after
  // the last event, the third publishes; a silent chat publishes nothing.
  if (mono - last_analysis >= std::chrono::seconds(1)) {
    publish_event(*state, chat_analysis_event(metrics));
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

// A chat line waiting to be stored: the stream it was received under and
// the number of failed attempts.
struct PendingLine {
  LiveChatMessage message;
  std::optional<std::int64_t> stream_id;
  int attempts = 0;
};

// Publishes the new lines as one "chat-batch" and stores them, with the lines
// an earlier tick could not store, in one transaction; each line keeps the
// stream it was received under. A line that fails stays for the next tick
// (the database may be busy) up to kChatStoreAttempts times, then it is
// dropped with a warning.
constexpr int kChatStoreAttempts = 5;

// On return batch is empty and retry holds just the lines to try again. New lines are published
// before they join retry, so a line stored on a later tick is not shown twice.
awaitable<void> flush_chat_batch(AppState& state, std::vector<PendingLine>& batch, std::vector<PendingLine>& retry) {
  if (!batch.empty()) {
    std::vector<LiveChatMessage> shown;
    shown.reserve(batch.size());
    for (const auto& p : batch) shown.push_back(p.message);
    publish_event(state, SseEvent{SseKind::ChatBatch, model::serialize_chat_message(shown)}, "chat batch");
  }
  // New lines go behind the older failed ones, which keeps the order in which they arrived.
  for (auto& p : batch) retry.push_back(std::move(p));
  batch.clear();
  if (retry.empty()) co_return;
  std::vector<LiveChatMessage> lines;
  std::vector<std::optional<std::int64_t>> streams;
  lines.reserve(retry.size());
  streams.reserve(retry.size());
  // The two vectors run in parallel with retry, so an index reported as failed names the same line
  // in all three. The messages are copied because retry is still needed to rebuild the failed
  // ones.
  for (const auto& p : retry) {
    lines.push_back(p.message);
    streams.push_back(p.stream_id);
  }
  auto failed = co_await with_shared_db(state, [&](db::Db& conn) {
    return db::insert_chat_batch(conn, streams, lines, [](const Error& e) {
      log::warn("failed to persist chat message", {{"error", e.message}});
    });
  });
  std::vector<PendingLine> again;
  std::size_t dropped = 0;
  for (auto i : failed) {
    PendingLine p = std::move(retry[i]);
    // A line that has failed four times is kept once more; its fifth failure drops it.
    if (++p.attempts >= kChatStoreAttempts)
      ++dropped;
    else
      again.push_back(std::move(p));
  }
  if (dropped) log::warn("chat messages dropped after repeated store failures", {{"count", dropped}});
  retry = std::move(again);
}

}  // namespace

awaitable<void> run_chat_detection_task(ShutdownReceiver shutdown, std::shared_ptr<AppState> state,
                                        std::chrono::milliseconds tick) {
  auto hub = state->chat_hub;
  auto rx = hub->subscribe_chat();
  std::vector<PendingLine> batch;
  std::vector<PendingLine> retry;
  auto last_analysis = std::chrono::steady_clock::now();
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  // Starting at the present moment makes the first tick due at once.
  auto next_tick = std::chrono::steady_clock::now();
  // Takes what the hub has; false once the hub closed.
  auto take = [&]() -> bool {
    while (auto item = rx.try_recv()) {
      if (item->index() == 2) return false;  // the hub closed
      if (item->index() != 0) continue;      // lagged: go on with what is left
      const LiveChatMessage& m = *std::get<0>(*item);
      run_chat_detectors(state, m, last_analysis);
      // take is not a coroutine and cannot await the hub's counter, so the count runs as its own
      // job.
      spawn_job(ex, *state, "chat message count", hub->increment_message_count(m.platform));
      batch.push_back(PendingLine{m, state->current_stream_id.get(), 0});
    }
    return true;
  };
  for (;;) {
    if (shutdown.borrow_and_update() || shutdown.is_closed()) {
      // Shutting down: the lines of the last tick are stored, not lost.
      take();
      co_await flush_chat_batch(*state, batch, retry);
      co_return;
    }
    // The deadline is absolute, so messages that wake the loop do not postpone the tick: with a
    // tick of 500 ms and a message at 200 ms, the timer still ends at 500 ms.
    timer.expires_at(next_tick);
    auto r = co_await (rx.ready() || timer.async_wait(use_awaitable) || shutdown.wait_for_change());
    // The shutdown state is examined at the top of the loop, where the last lines are also stored.
    if (r.index() == 2) continue;
    if (r.index() == 0) {
      if (!take()) {
        co_await flush_chat_batch(*state, batch, retry);
        co_return;
      }
      // Going on without a flush ties database writes to the tick, not to the number of messages.
      continue;
    }
    // Counted from the previous deadline, not from now, so delays do not add up; after a slow
    // flush the overdue ticks follow at once.
    next_tick += tick;
    co_await flush_chat_batch(*state, batch, retry);
    publish_event(
        *state,
        SseEvent{SseKind::Status, model::dump(model::clip_engine_status_json(clip_engine_status(*state->clip_engine)))},
        "status");
  }
}

}  // namespace vantorel
