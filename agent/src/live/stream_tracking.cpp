#include "live/stream_tracking.hpp"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <shared_mutex>

#include "ai/summary.hpp"
#include "ai/text.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/task_spawner.hpp"
#include "db/analytics.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "live/clip_jobs.hpp"
#include "live/stream_rows.hpp"
#include "model/json.hpp"
#include "model/live.hpp"
#include "obs/client.hpp"

namespace vantorel {

namespace {

// The summary of an ended stream runs on its own; nobody waits for it.
void start_stream_end_summary(const std::shared_ptr<AppState>& state, std::int64_t stream_id) {
  spawn_job(*state, "stream end summary", ai::run_stream_end_summary(state, stream_id));
}

}  // namespace

void set_recording_from_obs(ClipEngine& engine, const std::string& path) {
  std::unique_lock lk(engine.recording_mutex);
  RecordingState& r = engine.recording;
  r.obs_controlled = true;
  if (path.empty()) {
    log::warn("recording watcher: OBS sent empty path, will discover from dir");
    return;
  }
  if (r.active_recording == path) return;
  r.active_recording = path;
  r.recording_start_ms = parse_recording_start(path).value_or(engine.now());
  r.last_size = 0;
  r.stall_count = 0;
  log::info(fmt::format("recording watcher: active recording set by OBS -> {}", path));
}

void clear_recording_from_obs(ClipEngine& engine) {
  std::unique_lock lk(engine.recording_mutex);
  engine.recording.obs_controlled = true;
  if (engine.recording.active_recording) {
    log::info("recording watcher: recording cleared by OBS");
    engine.recording.active_recording.reset();
  }
}

void analyze_input_levels(const std::vector<InputLevel>& levels,
                          std::chrono::steady_clock::time_point& last_publication, std::chrono::milliseconds spacing,
                          const std::shared_ptr<AppState>& state, const std::shared_ptr<ClipEngine>& engine) {
  AudioSpikeAnalyzer& a = *state->audio_analyzer;
  float ratio = 0;
  {
    std::lock_guard lk(a.mutex);
    const auto mono = std::chrono::steady_clock::now();
    if (mono - last_publication >= spacing) {
      publish_event(*state, audio_analysis_event(a.current_energy, a.baseline_energy, a.spike_ratio));
      last_publication = mono;
    }
    if (!a.enabled) return;
    if (!add_levels_and_detect(a, levels, engine->now())) return;
    ratio = a.spike_ratio;
  }
  mark_audio_spike(*engine, engine->now());
  nlohmann::json meta = nlohmann::json::object();
  meta["energy_ratio"] = rounded_number(ratio, 1);
  spawn_clip_job(engine, state, TriggerType::AudioSpike, std::nullopt, std::move(meta));
  if (auto highlight = correlate_highlight(*engine))
    spawn_clip_job(engine, state, TriggerType::Highlight, std::string("highlight"), std::move(*highlight));
}

namespace {

awaitable<void> start_recording_anchor(const ObsEvent& ev, bool resume_allowed, const std::shared_ptr<AppState>& state,
                                       const std::shared_ptr<ClipEngine>& engine, const DiscoveryTiming& discovery) {
  set_recording_from_obs(*engine, ev.output_path);
  if (ev.output_path.empty()) spawn_job(*state, "recording discovery", discover_recording(engine, discovery));
  if (!is_live(*engine)) {
    const bool anchor = co_await recording_anchor_enabled(*state);
    if (anchor) co_await open_stream_row("recording", resume_allowed, *state, *engine);
  }
}

awaitable<void> stop_recording_anchor(const std::shared_ptr<AppState>& state,
                                      const std::shared_ptr<ClipEngine>& engine) {
  clear_recording_from_obs(*engine);
  auto ended = co_await end_stream_row("recording", *state, *engine);
  if (ended) start_stream_end_summary(state, *ended);
}

awaitable<void> stop_streaming_anchor(const std::shared_ptr<AppState>& state,
                                      const std::shared_ptr<ClipEngine>& engine) {
  auto ended = co_await end_stream_row("streaming", *state, *engine);
  if (ended) start_stream_end_summary(state, *ended);
}

// The recording the engine knows and its size on disk; no size when there
// is none or it cannot be read. The file is looked at on the blocking pool.
struct RecordingSize {
  std::optional<std::string> path;
  std::optional<std::uintmax_t> size;
  bool operator==(const RecordingSize&) const = default;
};

awaitable<RecordingSize> active_recording_size(AppState& state, const ClipEngine& engine) {
  RecordingSize out;
  {
    std::shared_lock lk(engine.recording_mutex);
    out.path = engine.recording.active_recording;
  }
  if (!out.path) co_return out;
  // (A closure with members, made inside the co_await expression, is
  // destroyed twice by GCC 12: it is a named local.)
  auto look = [path = *out.path]() -> std::optional<std::uintmax_t> {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    return size;
  };
  out.size = co_await blocking(state.pool, std::move(look));
  co_return out;
}

// While the broadcaster is unreachable during a live period: when the next
// look at the recording is due, and what the last look found.
struct GoneWatch {
  std::chrono::steady_clock::time_point check_at;
  RecordingSize seen;
};

// The broadcaster has gone for good: the live period ends as its stop would
// have ended it (the recording cleared, the row ended, the summary started)
// and the engine's status goes out at once.
awaitable<void> end_live_period_of_gone_obs(const std::shared_ptr<AppState>& state,
                                            const std::shared_ptr<ClipEngine>& engine) {
  const auto mode = current_live_mode(*engine);
  log::info("[obs] still unreachable and no recording growing, ending the live period", {{"mode", mode.value_or("")}});
  clear_recording_from_obs(*engine);
  if (mode) {
    auto ended = co_await end_stream_row(*mode, *state, *engine);
    if (ended) start_stream_end_summary(state, *ended);
  }
  publish_event(*state,
                SseEvent{SseKind::Status, model::dump(model::clip_engine_status_json(clip_engine_status(*engine)))},
                "status");
}

}  // namespace

awaitable<void> run_stream_tracking_task(ObsEventReceiver events, std::shared_ptr<AppState> state,
                                         std::shared_ptr<ClipEngine> engine, StreamTrackingOptions options) {
  using K = ObsEvent::Kind;
  bool state_query_done = false;
  // The outputs the broadcaster reported running (a start not yet followed
  // by its stop), and those the current connection's state query reported.
  // An output that ran before a reconnect and is not reported again has
  // stopped while the connection was down.
  bool obs_recording = false, obs_streaming = false;
  bool query_recording = false, query_streaming = false;
  std::optional<GoneWatch> gone;
  auto last_audio_publication = std::chrono::steady_clock::now();
  auto change = [&](const ObsEvent& ev) {
    if (auto c = obs_status_change(ev)) publish_status_events(*state, *c);
  };
  for (;;) {
    std::optional<ObsEvent> next;
    if (gone) {
      auto r = co_await (events.recv() || sleep_for(gone->check_at - std::chrono::steady_clock::now()));
      if (r.index() == 1) {
        RecordingSize now = co_await active_recording_size(*state, *engine);
        if (!is_live(*engine)) {
          gone.reset();
        } else if (now.size && now != gone->seen) {
          log::info("[obs] unreachable but the recording still grows, staying live", {{"path", now.path.value_or("")}});
          gone = GoneWatch{std::chrono::steady_clock::now() + options.obs_gone, std::move(now)};
        } else {
          gone.reset();
          obs_recording = obs_streaming = false;
          co_await end_live_period_of_gone_obs(state, engine);
        }
        continue;
      }
      next = std::move(std::get<0>(r));
    } else {
      next = co_await events.recv();
    }
    if (!next) co_return;
    const ObsEvent& ev = *next;
    switch (ev.kind) {
      case K::connected:
        log::info("[obs] connected");
        query_recording = query_streaming = false;
        gone.reset();
        change(ev);
        break;
      case K::disconnected:
        // The period's end waits until the broadcaster has stayed away for
        // a while; every failed attempt meanwhile reports another drop.
        if (!gone && is_live(*engine)) {
          RecordingSize seen = co_await active_recording_size(*state, *engine);
          gone = GoneWatch{std::chrono::steady_clock::now() + options.obs_gone, std::move(seen)};
        }
        change(ev);
        break;
      case K::recording_started:
        log::info("obs: recording started", {{"path", ev.output_path}});
        obs_recording = query_recording = true;
        co_await start_recording_anchor(ev, !state_query_done, state, engine, options.discovery);
        change(ev);
        break;
      case K::recording_stopped:
        log::info("obs: recording stopped", {{"path", ev.output_path}});
        obs_recording = false;
        co_await stop_recording_anchor(state, engine);
        change(ev);
        break;
      case K::streaming_started:
        obs_streaming = query_streaming = true;
        if (!is_live(*engine)) co_await open_stream_row("streaming", !state_query_done, *state, *engine);
        change(ev);
        break;
      case K::streaming_stopped:
        obs_streaming = false;
        co_await stop_streaming_anchor(state, engine);
        change(ev);
        break;
      case K::scene_changed:
        log::info(fmt::format("[obs] scene changed: {}", ev.scene_name));
        change(ev);
        break;
      case K::input_levels:
        analyze_input_levels(ev.inputs, last_audio_publication, options.audio_publication_spacing, state, engine);
        break;
      case K::canvas_size:
        log::info(fmt::format("[obs] canvas: {}x{}", ev.width, ev.height));
        change(ev);
        break;
      case K::state_query_complete: {
        state_query_done = true;
        log::info("[obs] initial state query complete");
        // Outputs that stopped while the connection was down end as their
        // stop events would have ended them.
        bool ended = false;
        if (obs_recording && !query_recording) {
          log::info("[obs] recording no longer active after reconnect");
          obs_recording = false;
          co_await stop_recording_anchor(state, engine);
          change(ObsEvent::of(K::recording_stopped));
          ended = true;
        }
        if (obs_streaming && !query_streaming) {
          log::info("[obs] streaming no longer active after reconnect");
          obs_streaming = false;
          co_await stop_streaming_anchor(state, engine);
          change(ObsEvent::of(K::streaming_stopped));
          ended = true;
        }
        // The output that still runs anchors a new live period, as its start
        // would have had the ended one not been in the way.
        if (ended && !is_live(*engine)) {
          if (query_streaming) {
            co_await open_stream_row("streaming", false, *state, *engine);
          } else if (query_recording) {
            const bool anchor = co_await recording_anchor_enabled(*state);
            if (anchor) co_await open_stream_row("recording", false, *state, *engine);
          }
        }
        co_await end_other_open_streams(*state);
        break;
      }
    }
  }
}

}  // namespace vantorel
