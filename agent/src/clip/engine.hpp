#pragma once
// The clip engine's shared state as the runtime creates it at start-up: the
// detector settings, the keyword matcher and the live-period state. The
// detectors, clip triggering and the recording watcher build on it.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/enums.hpp"

namespace vantorel {

struct KeywordEntry {
  std::string pattern;
  std::int64_t min_count = 1;
  std::int64_t window_seconds = 60;
  bool case_sensitive = false;
  KeywordSource source = KeywordSource::Both;
  std::deque<std::int64_t> hits;  // hit times in ms
};

struct KeywordMatcher {
  std::vector<KeywordEntry> entries;
  std::int64_t fixed_window_ms = 30000;
};

struct ChatSpikeSettings {
  double threshold = 3.0;
  std::int64_t cooldown_ms = 30000;
  std::int64_t baseline_window_s = 120;
  std::int64_t min_baseline_messages = 20;
};

struct LivePeriod {
  bool running = false;
  std::optional<std::int64_t> started_at_ms;
  std::string mode;  // "recording" or "streaming", empty when none
  std::uint64_t clips_created = 0;
  std::optional<std::int64_t> last_clip_ms;
};

struct ClipEngine {
  std::string db_path;
  std::string recording_dir;
  std::string clips_dir;

  mutable std::mutex recording_mutex;
  std::optional<std::string> active_recording;

  mutable std::shared_mutex spike_mutex;
  ChatSpikeSettings spike;

  bool highlight_enabled = true;
  std::int64_t highlight_window_ms = 15000;
  std::int64_t highlight_cooldown_ms = 90000;
  std::int64_t global_cooldown_ms = 60000;
  double default_pre_seconds = 30;
  double default_post_seconds = 10;

  mutable std::mutex keyword_mutex;
  KeywordMatcher keywords;

  mutable std::mutex live_mutex;
  LivePeriod live;

  double chat_rate = 0;
  double baseline_rate = 0;
};

struct AudioAnalyzer {
  std::mutex mutex;
  std::string input_name = "Mic/Aux";
  std::deque<std::pair<std::int64_t, float>> history;  // at most 4096 samples
  std::size_t history_capacity = 4096;
  float spike_threshold = 2.5f;
  float min_energy = 0.05f;
  std::int64_t baseline_window_ms = 60000;
  std::int64_t fixed_ms = 2000;
  std::int64_t cooldown_ms = 30000;
  bool enabled = true;
};

struct ChatAnalyzer {
  std::mutex mutex;
  std::vector<std::uint32_t> buffer = std::vector<std::uint32_t>(64, 0);
  std::int64_t window_ms = 30000;
  std::int64_t cooldown_ms = 30000;
  std::uint32_t emote_threshold = 10;
  float hype_trigger_threshold = 0.7f;
  float spam_similarity_threshold = 0.6f;
  bool enabled = true;
};

struct ClipEngineStatus {
  std::optional<std::string> active_recording;
  double session_uptime_s = 0;
  std::uint64_t clips_created = 0;
  double chat_rate = 0;
  double baseline_rate = 0;
  bool is_live = false;
};

// The audio-spike detector's latest reading.
struct AudioEnergy {
  float current_energy = 0;
  float baseline_energy = 0;
  float spike_ratio = 0;
};

// The chat hype analyzer's latest reading.
struct HypeMetrics {
  float hype_score = 0;
  float velocity_factor = 0;
  float emote_factor = 0;
  float diversity_factor = 0;
  float similarity_ratio = 0;
  std::uint32_t unique_users = 0;
  std::uint32_t total_messages = 0;
  std::string top_emote;
};

// Marks the engine as having no live period.
void clear_live_state(ClipEngine& engine);

// One step of the recording watcher.
void poll_recording_watcher(ClipEngine& engine);

ClipEngineStatus clip_engine_status(const ClipEngine& engine);

// Whether a live period runs right now (under the live-period lock).
bool live_period_running(const ClipEngine& engine);

}  // namespace vantorel
