/*
 * Turns the configuration into task timings and starts the agent's long-running tasks on the
 * shared state. The tasks are joined by queues and shared objects made here: OBS events flow from
 * the client to stream tracking, transcript rows from the transcriber to a writer, and supporter
 * totals are shared by the status broadcast and the event clips. Tasks that take a shutdown
 * receiver each get one of their own from the state's flag. spawn_agent_tasks must run once per
 * state, since it moves the review queue's receiver out.
 */
#include "runtime/task_list.hpp"

#include <fmt/format.h>

#include "ai/analyzer.hpp"
#include "ai/review_loop.hpp"
#include "ai/suggestions.hpp"
#include "chat/kick.hpp"
#include "chat/tiktok.hpp"
#include "chat/twitch.hpp"
#include "chat/youtube.hpp"
#include "clip/watcher.hpp"
#include "core/config.hpp"
#include "core/task_spawner.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "db/transcriptions.hpp"
#include "db/wal_checkpoints.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "live/chat_detection.hpp"
#include "live/clip_jobs.hpp"
#include "live/event_clips.hpp"
#include "live/status_broadcast.hpp"
#include "live/stream_rows.hpp"
#include "live/stream_tracking.hpp"
#include "live/transcript_triggers.hpp"
#include "live/transcription_writer.hpp"
#include "model/live.hpp"
#include "obs/client.hpp"
#include "reels/render_job.hpp"
#include "relay/link.hpp"
#include "runtime/startup.hpp"
#include "social/scheduler.hpp"
#include "social/tokens.hpp"

namespace vantorel {

namespace {

// Runs `task` once `delay` has passed; not at all when shutdown comes first.
awaitable<void> after_delay(ShutdownReceiver shutdown, std::chrono::milliseconds delay, awaitable<void> task) {
  // `task` was created by the caller but has not begun: an awaitable runs only when awaited, so
  // returning here drops it without any of its work done. Shutdown is watched here during the
  // delay only; after that, stopping is up to the task.
  const bool stop = co_await wait_or_shutdown(shutdown, delay);
  if (stop) co_return;
  co_await std::move(task);
}

}  // namespace

// Starts from the defaults of AgentTaskTiming, then lets the configuration and the environment
// replace some of them. The orphan, analyzer and suggestions delays have no override here and keep
// 30, 15 and 20 seconds.
AgentTaskTiming task_timing(const Config& config) {
  AgentTaskTiming t;
  t.review_period = std::chrono::milliseconds(config.ai_review_period_ms);
  // Replaces one field of the clip loop's timing; the others keep their defaults.
  t.clip_loop.min_interval_s = config.ai_clip_min_interval_s;
  t.obs_reconnect_pause = std::chrono::milliseconds(config.obs_reconnect_pause_ms);
  // The fallback is the value already in `t`, so an unset variable changes nothing: obs_gone stays
  // at 120000 ms. The cast to 32 bits limits a fallback to 4294967295 ms, about 49 days.
  auto env_ms = [](const char* name, std::chrono::milliseconds fallback) {
    return std::chrono::milliseconds(env_u32_or(name, static_cast<std::uint32_t>(fallback.count())));
  };
  t.obs_gone = env_ms("VANTOREL_OBS_GONE_MS", t.obs_gone);
  t.backup.first_delay = env_ms("VANTOREL_BACKUP_FIRST_DELAY_MS", t.backup.first_delay);
  t.backup.period = env_ms("VANTOREL_BACKUP_PERIOD_MS", t.backup.period);
  t.housekeeping.first_delay = env_ms("VANTOREL_HOUSEKEEPING_FIRST_DELAY_MS", t.housekeeping.first_delay);
  t.housekeeping.period = env_ms("VANTOREL_HOUSEKEEPING_PERIOD_MS", t.housekeeping.period);
  t.relay_reconnect_pause = std::chrono::milliseconds(config.relay_reconnect_pause_ms);
  return t;
}

void spawn_agent_tasks(std::shared_ptr<AppState> state, AgentTaskTiming timing) {
  // A reference into the state, valid for this whole call because `state` is held by value.
  auto& w = *state->settings_watches;
  auto hub = state->chat_hub;
  auto engine = state->clip_engine;
  // Each call subscribes anew, so no two tasks share a receiver.
  auto shutdown = [&] { return state->shutdown_flag->subscribe(); };

  spawn_task(state, "chat detection", run_chat_detection_task(shutdown(), state));
  // Shared by the status broadcast and the event clip task further down; both must get this same
  // object or their totals would drift apart.
  auto supporters = std::make_shared<AsyncLocked<SupporterTotals>>(state->executor);
  spawn_task(state, "status broadcast", run_status_broadcast_task(shutdown(), hub, supporters, state));
  spawn_task(state, "recording watcher", run_recording_watcher_task(shutdown(), engine));
  spawn_task(state, "twitch chat", run_twitch_chat_task(w.twitch.subscribe(), shutdown(), hub, state));
  spawn_task(state, "youtube chat", run_youtube_chat_task(w.youtube.subscribe(), shutdown(), hub, state));
  spawn_task(state, "kick chat", run_kick_chat_task(w.kick.subscribe(), shutdown(), hub, state));
  // The signer path is read once, here, so a later change of it does not reach this task. The
  // channel comes through a watch and can change while the task runs.
  spawn_task(
      state, "tiktok chat",
      run_tiktok_chat_task(current_config(*state)->tiktok_signer_path, w.tiktok.subscribe(), shutdown(), hub, state),
      TaskEnd::by_design);
  // TaskEnd::by_design marks a task that may finish while the agent keeps running, such as this
  // single check of the reel files.
  spawn_task(state, "reel file check", reels::check_reel_outputs(state), TaskEnd::by_design);
  spawn_task(state, "orphaned streams", close_orphan_streams(shutdown(), state, timing.orphan_delay),
             TaskEnd::by_design);
  // The client is the only holder of the sending end and stream tracking of the receiving end, so
  // the events have one producer and one consumer.
  auto [obs_tx, obs_rx] = Queue<ObsEvent>::make(state->executor, kObsEventQueueCapacity);
  spawn_task(state, "obs client",
             run_obs_task(w.obs.subscribe(), std::move(obs_tx), shutdown(), ObsTaskTiming{timing.obs_reconnect_pause}));
  spawn_task(
      state, "stream tracking",
      run_stream_tracking_task(std::move(obs_rx), state, engine, StreamTrackingOptions{.obs_gone = timing.obs_gone}));
  spawn_task(state, "event clips", run_event_clip_task(shutdown(), state, supporters));
  spawn_task(state, "ai clip loop", ai::run_clip_loop(state, timing.clip_loop));
  // Moves the receiver out of the state, which leaves nothing for a second review loop to read
  // from.
  spawn_task(state, "ai review loop",
             ai::run_review_loop(state, std::move(state->review_queue_rx), timing.review_period));
  spawn_task(state, "post scheduler", social::run_post_scheduler(state));
  spawn_task(state, "token renewal", social::run_token_renewal(state));
  spawn_task(state, "backup", backup::run_backup_task(state, shutdown(), timing.backup));
  spawn_task(state, "housekeeping", backup::run_housekeeping_task(state, shutdown(), timing.housekeeping));
  spawn_task(state, "wal checkpoints",
             db::run_wal_checkpoints(state->pool, state->db_path, state->wal_length, shutdown()));
  spawn_task(state, "relay link",
             relay::run_relay_client(state, w.relay.subscribe(), shutdown(),
                                     relay::RelayLinkTiming{timing.relay_reconnect_pause}));
  // The analyzer's awaitable is built now but starts only when after_delay awaits it, 15 seconds
  // later by default.
  spawn_task(state, "live analyzer", after_delay(shutdown(), timing.analyzer_delay, ai::run_analyzer(state)));
  spawn_task(state, "suggestions monitor",
             after_delay(shutdown(), timing.suggestions_delay, ai::run_suggestions_monitor(state)));

  // The transcriber's handler puts rows in and the writer takes them out, so storing a row does
  // not hold up the transcription.
  auto [rows_tx, rows_rx] = Queue<db::NewTranscription>::make(state->executor, 0);
  spawn_task(state, "transcription writer", run_transcription_writer(std::move(rows_rx), state));
  // The handler owns the queue's sender and a strong reference to the state for as long as the
  // transcriber keeps it. It is mutable because the sender is passed on as a non-const object. For
  // each segment it first hands over the row, then checks the text and loudness for triggers.
  TranscriptSegmentHandler on_segment = [rows = std::move(rows_tx), state](const TranscriptSegment& s) mutable {
    on_transcript_segment(rows, *state->clip_engine, s);
    run_transcript_triggers(state, s.text, s.start_ms, s.end_ms, SegmentLoudness{s.rms_db, s.peak_db, s.crest_factor});
  };
  TranscriberOptions transcriber;
  // A cloud audio event becomes a clip job like every other detector hit.
  transcriber.start_clip = [weak = std::weak_ptr<AppState>(state)](const std::string& label,
                                                                   const nlohmann::json& metadata) {
    auto s = weak.lock();
    if (!s) return;
    spawn_clip_job(s->clip_engine, s, TriggerType::CloudAudioEvent, label, metadata);
  };
  spawn_task(state, "transcriber", run_transcriber(state, shutdown(), std::move(on_segment), std::move(transcriber)));
}

}  // namespace vantorel
