#pragma once
// The AI clip loop: every interval (at least 120 s) it looks at the last
// minute of signals of a live stream, asks the model whether something
// clip-worthy happened, and on a confident yes cuts that range from the
// running recording as an "ai_decision" clip.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "ai/clip_evaluator.hpp"
#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/sqlite.hpp"
#include "infra/async.hpp"

namespace vantorel::ai {

struct ClipLoopSettings {
  bool enabled = false;
  std::uint64_t interval_s = 120;
  double confidence_threshold = 0.4;
  std::uint64_t cooldown_s = 60;
  double max_duration_s = 120.0;
  std::uint32_t lookback_s = 60;
};

// The setting as an unsigned decimal (one optional "+"), else `fallback`.
std::uint64_t read_u64_setting(const Config& config, const std::string& key, std::uint64_t fallback);
ClipLoopSettings read_clip_loop_settings(const Config& config);

// The window's signals from the database, with the chat figures given.
ClipSignals gather_clip_signals(db::Db& conn, std::int64_t stream_id, std::int64_t now_ms, std::uint32_t lookback_s,
                                const HypeMetrics& hype);

// One platform event as a line of the prompt.
std::string event_signal_line(std::string_view event_type, std::string_view display_name, std::int64_t amount,
                              const std::optional<std::string>& message);

struct ClipRange {
  double start = 0;
  double end = 0;
};
// The clip's span in the recording for a decision at `offset` seconds. A
// clip is never empty: with start_seconds_ago 0 it takes duration_seconds
// back from the decision.
ClipRange ai_clip_range(double offset, const ClipVerdict& verdict);

// The length of one "second" of the loop's wait and its shortest interval
// (shortened by tests).
struct ClipLoopTiming {
  std::chrono::milliseconds second{1000};
  std::uint64_t min_interval_s = 120;
};

awaitable<void> run_clip_loop(std::shared_ptr<AppState> state, ClipLoopTiming timing = {});

}  // namespace vantorel::ai
