/*
 * Holds the state that the clip tasks share and the short locked steps that read or change it.
 * Spike marks and the live period sit behind one mutex, while the recording, the chat detector and
 * the clips directories each have their own. Readers get copies, so no reference outlives a lock.
 * Highlight detection joins the groups: it consumes a pair of marks under the live lock, lets go,
 * and then asks whether a recording covers them.
 */
#include "clip/engine.hpp"

#include <fmt/format.h>

#include <chrono>

#include "clip/rule_values.hpp"
#include "infra/log.hpp"

namespace vantorel {

std::shared_ptr<ClipEngine> make_clip_engine(std::string db_path, std::string recording_dir, std::string clips_dir,
                                             std::uint32_t default_pre_s, std::uint32_t default_post_s) {
  // Built in place because mutexes and atomics cannot be moved. The fields are filled without
  // locks, as nobody else holds the engine yet.
  auto e = std::make_shared<ClipEngine>();
  e->db_path = std::move(db_path);
  e->recording.recording_dir = std::move(recording_dir);
  e->clips_dir = std::move(clips_dir);
  e->default_pre_s = default_pre_s;
  e->default_post_s = default_post_s;
  e->tools = default_media_tools();
  return e;
}

ClipEngineStatus clip_engine_status(const ClipEngine& engine) {
  const std::int64_t now = engine.now();
  ClipEngineStatus s;
  {
    // This scope ends before the recording lock is taken, because the live lock must not be held
    // together with another. The parts of the status may therefore come from slightly different
    // moments.
    std::lock_guard lk(engine.live_mutex);
    if (engine.live.live_since_ms) s.session_uptime_s = static_cast<double>(now - *engine.live.live_since_ms) / 1000.0;
    s.clips_created = engine.live.clips_created;
    s.is_live = engine.live.live_since_ms.has_value();
  }
  std::shared_lock rec(engine.recording_mutex);
  s.active_recording = engine.recording.active_recording;
  // Taken while the recording lock is still held, in the permitted order; the reverse order could
  // deadlock.
  std::shared_lock spike(engine.chat_spike_mutex);
  auto rates = chat_rates(engine.chat_spike, now);
  s.chat_rate = rates.chat_rate;
  s.baseline_rate = rates.baseline_rate;
  if (engine.tools.cut_slots) {
    s.cuts_running = engine.tools.cut_slots->running();
    s.cuts_waiting = engine.tools.cut_slots->waiting();
  }
  return s;
}

void start_live_state(ClipEngine& engine, std::string_view mode) {
  const std::int64_t now = engine.now();
  std::lock_guard lk(engine.live_mutex);
  LiveState& l = engine.live;
  l.live_since_ms = now;
  l.live_mode = std::string(mode);
  l.clips_created = 0;
  // For the spike marks 0 means "none", so a spike from the previous period cannot pair with one
  // from this period.
  l.last_clip_ms = l.last_chat_spike_ms = l.last_audio_spike_ms = l.last_highlight_ms = 0;
}

void resume_live_state(ClipEngine& engine, std::string_view mode, std::int64_t start_ms) {
  std::lock_guard lk(engine.live_mutex);
  engine.live.live_since_ms = start_ms;
  engine.live.live_mode = std::string(mode);
}

void clear_live_state(ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  engine.live.live_since_ms.reset();
  engine.live.live_mode.reset();
}

std::optional<std::string> current_live_mode(const ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  return engine.live.live_mode;
}

std::int64_t last_clip_time_ms(const ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  return engine.live.last_clip_ms;
}

bool is_live(const ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  return engine.live.live_since_ms.has_value();
}

std::string current_clips_dir(const ClipEngine& engine) {
  std::shared_lock lk(engine.clips_dir_mutex);
  return engine.clips_dir;
}

void set_clips_dir(ClipEngine& engine, std::string dir) {
  std::unique_lock lk(engine.clips_dir_mutex);
  if (engine.clips_dir == dir) return;
  // The old directory is remembered before it is replaced. Going from A to B and back to A leaves
  // A and B as earlier ones, so the list of used directories is A, A, B and its readers must
  // accept duplicates.
  if (!engine.clips_dir.empty()) engine.earlier_clips_dirs.push_back(std::move(engine.clips_dir));
  engine.clips_dir = std::move(dir);
}

std::vector<std::string> clips_dirs_used(const ClipEngine& engine) {
  std::shared_lock lk(engine.clips_dir_mutex);
  std::vector<std::string> dirs{engine.clips_dir};
  dirs.insert(dirs.end(), engine.earlier_clips_dirs.begin(), engine.earlier_clips_dirs.end());
  return dirs;
}

void set_recording_dir(ClipEngine& engine, std::string dir) {
  std::unique_lock lk(engine.recording_mutex);
  if (engine.recording.recording_dir == dir) return;
  engine.recording.recording_dir = std::move(dir);
  // A candidate found in the old folder must not be adopted after the switch. Setting the same
  // folder again returns above and keeps it.
  engine.recording.candidate.reset();
  engine.recording.candidate_size = 0;
}

void set_default_clip_window(ClipEngine& engine, std::uint32_t pre_s, std::uint32_t post_s) {
  engine.default_pre_s.store(pre_s);
  engine.default_post_s.store(post_s);
}

std::optional<std::string> recording_covering(const ClipEngine& engine, std::int64_t t) {
  std::shared_lock lk(engine.recording_mutex);
  const RecordingState& r = engine.recording;
  // A time equal to the anchor counts as covered. There is no upper bound: any later time is
  // covered while the recording stays active.
  if (!r.active_recording || !r.recording_start_ms || t < *r.recording_start_ms) return std::nullopt;
  return r.active_recording;
}

void mark_chat_spike(ClipEngine& engine, std::int64_t t) {
  std::lock_guard lk(engine.live_mutex);
  engine.live.last_chat_spike_ms = t;
}

void mark_audio_spike(ClipEngine& engine, std::int64_t t) {
  std::lock_guard lk(engine.live_mutex);
  engine.live.last_audio_spike_ms = t;
}

bool set_highlight_rule(ClipEngine& engine, std::int64_t window_s, std::int64_t cooldown_s, bool enabled,
                        std::uint64_t ticket) {
  std::lock_guard lk(engine.live_mutex);
  if (ticket != 0) {
    // After ticket 5, tickets 4 and 5 are both dropped. Ticket 0 skips this check and leaves the
    // stored ticket alone, so it does not block a numbered update that follows.
    if (ticket <= engine.highlight_ticket) return false;
    engine.highlight_ticket = ticket;
  }
  engine.highlight_window_ms = floored_ms(window_s, 0);
  engine.highlight_cooldown_ms = floored_ms(cooldown_s, 0);
  engine.highlight_enabled = enabled;
  return true;
}

std::optional<nlohmann::json> correlate_highlight(ClipEngine& engine) {
  std::int64_t diff = 0, latest = 0, window_ms = 0;
  {
    std::lock_guard lk(engine.live_mutex);
    LiveState& l = engine.live;
    if (!engine.highlight_enabled || l.last_chat_spike_ms == 0 || l.last_audio_spike_ms == 0) return std::nullopt;
    // The two spikes may come in either order, so the distance is taken without sign: chat at
    // 100000 and audio at 108000 give 8000, inside the default window of 15000.
    diff = l.last_chat_spike_ms > l.last_audio_spike_ms ? l.last_chat_spike_ms - l.last_audio_spike_ms
                                                        : l.last_audio_spike_ms - l.last_chat_spike_ms;
    window_ms = engine.highlight_window_ms;
    if (diff > window_ms) return std::nullopt;
    latest = std::max(l.last_chat_spike_ms, l.last_audio_spike_ms);
    // Returning here leaves both marks set, so a later spike of either kind can still pair with
    // the other one once the cooldown has passed.
    if (latest - l.last_highlight_ms < engine.highlight_cooldown_ms) return std::nullopt;
    l.last_chat_spike_ms = 0;
    l.last_audio_spike_ms = 0;
    l.last_highlight_ms = latest;
  }
  // Checked after the live lock is released, since this call takes the recording lock. By now the
  // pair is used up and the cooldown has started, even if no recording covers it.
  if (!recording_covering(engine, latest)) return std::nullopt;
  log::info(fmt::format("HIGHLIGHT detected: chat+audio spike within {}ms (diff={}ms)", window_ms, diff));
  nlohmann::json meta = nlohmann::json::object();
  meta["diff_ms"] = diff;
  return meta;
}

}  // namespace vantorel
