#pragma once
// The clip engine's shared state, one per agent process: the active
// recording and its start anchor, the chat spike detector, the keyword
// matcher, the clips directory and the live period, each group behind its
// own lock. Locks are held for a few steps and never across a wait; the only
// nesting allowed is `keywords` before `recording` before `chat_spike`, and
// `live` is never held together with another engine lock.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "clip/audio_analyzer.hpp"
#include "clip/chat_analyzer.hpp"
#include "clip/detector.hpp"
#include "clip/keywords.hpp"
#include "clip/media.hpp"
#include "infra/clock.hpp"

namespace vantorel {

struct RecordingState {
  std::optional<std::int64_t> recording_start_ms;  // start anchor, ms since the epoch
  std::string recording_dir;                       // scanned by the recording watcher
  std::optional<std::string> active_recording;
  std::uint64_t last_size = 0;  // size at the previous watcher check; 0 = none seen
  bool obs_controlled = false;  // set once the broadcaster reported a recording
  std::uint8_t stall_count = 0;
  // A newest file the watcher saw but has not adopted yet: it is adopted only
  // once a later check finds it larger than this. A name without a start time
  // is anchored at the moment the file was first seen.
  std::optional<std::string> candidate;
  std::uint64_t candidate_size = 0;
  std::int64_t candidate_seen_ms = 0;
};

struct LiveState {
  std::optional<std::int64_t> live_since_ms;
  std::optional<std::string> live_mode;  // "recording" or "streaming"
  std::uint64_t clips_created = 0;
  std::int64_t last_clip_ms = 0;
  std::int64_t last_chat_spike_ms = 0;
  std::int64_t last_audio_spike_ms = 0;
  std::int64_t last_highlight_ms = 0;
};

struct ClipEngineStatus {
  std::optional<std::string> active_recording;
  double session_uptime_s = 0;
  std::uint64_t clips_created = 0;
  double chat_rate = 0;
  double baseline_rate = 0;
  bool is_live = false;
  // Cuts running now, and cuts waiting for a free slot (the bound on cuts at once).
  std::uint64_t cuts_running = 0;
  std::uint64_t cuts_waiting = 0;
};

struct ClipEngine {
  std::string db_path;  // read-only per call by the clip window lookup

  mutable std::shared_mutex recording_mutex;
  RecordingState recording;

  mutable std::shared_mutex chat_spike_mutex;
  ChatSpikeDetector chat_spike;

  mutable std::mutex keywords_mutex;
  KeywordMatcher keywords;

  mutable std::shared_mutex clips_dir_mutex;
  std::string clips_dir;
  std::vector<std::string> earlier_clips_dirs;  // of this run, oldest first

  mutable std::mutex live_mutex;
  LiveState live;

  // Highlight correlation follows the stored highlight rule (its window,
  // cooldown and enabled flag), read at start-up and again when the rule is
  // updated. Guarded by live_mutex.
  bool highlight_enabled = true;
  std::int64_t highlight_window_ms = 15000;
  std::int64_t highlight_cooldown_ms = 90000;
  std::uint64_t highlight_ticket = 0;
  std::int64_t clip_cooldown_ms = 60000;
  // The clip window where no rule sets one; replaced by the settings.
  std::atomic<std::uint32_t> default_pre_s{30};
  std::atomic<std::uint32_t> default_post_s{10};
  // The media programs and their time limits.
  MediaTools tools;
  // Seconds waited after the planned end of a clip before it is cut.
  double post_roll_margin_s = 2.0;

  // "Now" for the live period, the cooldown and the recording offset; tests
  // replace it before any task runs.
  std::function<std::int64_t()> clock = now_unix_ms;
  std::int64_t now() const { return clock(); }

  // Settings handed to a running detector carry a ticket drawn while the
  // settings table could not change (under the database lock); a detector
  // takes settings only with a ticket newer than the last it took, so two
  // writes racing to it leave the newer settings in place.
  std::atomic<std::uint64_t> settings_tickets{0};
  std::uint64_t next_settings_ticket() { return settings_tickets.fetch_add(1) + 1; }
};

// A fresh engine; the chat-spike settings and keyword rules are loaded into it afterwards.
std::shared_ptr<ClipEngine> make_clip_engine(std::string db_path, std::string recording_dir, std::string clips_dir,
                                             std::uint32_t default_pre_s, std::uint32_t default_post_s);

ClipEngineStatus clip_engine_status(const ClipEngine& engine);

// The live period: start resets the counters and spike marks, resume keeps
// them and starts the period at `start_ms`, clear ends it and keeps them.
void start_live_state(ClipEngine& engine, std::string_view mode);
void resume_live_state(ClipEngine& engine, std::string_view mode, std::int64_t start_ms);
void clear_live_state(ClipEngine& engine);
std::optional<std::string> current_live_mode(const ClipEngine& engine);
std::int64_t last_clip_time_ms(const ClipEngine& engine);
// Whether a live period runs right now.
bool is_live(const ClipEngine& engine);

// The clips directory for new clips; replaced by the settings.
std::string current_clips_dir(const ClipEngine& engine);
void set_clips_dir(ClipEngine& engine, std::string dir);
// The clips directory now and every one before it in this run.
std::vector<std::string> clips_dirs_used(const ClipEngine& engine);
// The folder the recording watcher scans; a new one drops the file it was
// about to adopt (the active recording stays until it ends).
void set_recording_dir(ClipEngine& engine, std::string dir);
// The clip window (seconds before and after) where no rule sets one.
void set_default_clip_window(ClipEngine& engine, std::uint32_t pre_s, std::uint32_t post_s);

// The active recording and its anchor, copied under the read lock, when
// both are set and the anchor is not after `t`.
std::optional<std::string> recording_covering(const ClipEngine& engine, std::int64_t t);

// Highlight correlation: a chat spike and an audio spike close together.
void mark_chat_spike(ClipEngine& engine, std::int64_t t);
void mark_audio_spike(ClipEngine& engine, std::int64_t t);
// The highlight rule's window and cooldown (seconds, each at least 0, see
// clip/rule_values.hpp) and enabled flag; dropped when `ticket` is not newer
// than the last one taken (0: always taken). False when dropped.
bool set_highlight_rule(ClipEngine& engine, std::int64_t window_s, std::int64_t cooldown_s, bool enabled,
                        std::uint64_t ticket = 0);

// Consumes a pair of marks within the window and outside the highlight
// cooldown; its metadata {"diff_ms"} when a recording covers the pair.
std::optional<nlohmann::json> correlate_highlight(ClipEngine& engine);

}  // namespace vantorel
