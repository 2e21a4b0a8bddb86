#pragma once
// What the broadcaster reports becomes the agent's state: the one consumer
// of the broadcaster event queue keeps the shared status, the clip engine's
// recording, the stream rows with the live period and the audio spike
// analyzer in step with the events, in the order they came.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "clip/watcher.hpp"
#include "infra/async.hpp"
#include "obs/events.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

struct StreamTrackingOptions {
  DiscoveryTiming discovery{};
  std::chrono::milliseconds audio_publication_spacing{1000};
  // How long the broadcaster may stay unreachable during a live period, with
  // the active recording not changing size, before the period ends.
  std::chrono::milliseconds obs_gone{120000};
};

// Runs until the queue is closed and empty. A live period whose broadcaster
// connection dropped ends as a stop would end it once a whole `obs_gone`
// passes without a connection and without the active recording changing
// size; a recording that still grows keeps it live, and the look is made
// again after every further `obs_gone`.
awaitable<void> run_stream_tracking_task(ObsEventReceiver events, std::shared_ptr<AppState> state,
                                         std::shared_ptr<ClipEngine> engine, StreamTrackingOptions options = {});

// The broadcaster's side of the recording state.
void set_recording_from_obs(ClipEngine& engine, const std::string& path);
void clear_recording_from_obs(ClipEngine& engine);

// One level-meter event: "audio-analysis" at most once per spacing, the
// spike test, and on a spike the audio-spike clip job and a highlight check.
void analyze_input_levels(const std::vector<InputLevel>& levels,
                          std::chrono::steady_clock::time_point& last_publication, std::chrono::milliseconds spacing,
                          const std::shared_ptr<AppState>& state, const std::shared_ptr<ClipEngine>& engine);

}  // namespace vantorel
