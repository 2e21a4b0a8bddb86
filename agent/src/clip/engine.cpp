#include "clip/engine.hpp"

#include <chrono>
#include <filesystem>

namespace vantorel {

void clear_live_state(ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  engine.live.running = false;
  engine.live.started_at_ms.reset();
  engine.live.mode.clear();
}

void poll_recording_watcher(ClipEngine& engine) {
  // Without a broadcaster connection the only evidence of a recording is a
  // file the broadcaster writes; forget a recording whose file is gone.
  std::lock_guard lk(engine.recording_mutex);
  if (engine.active_recording) {
    std::error_code ec;
    if (!std::filesystem::exists(*engine.active_recording, ec)) engine.active_recording.reset();
  }
}

bool live_period_running(const ClipEngine& engine) {
  std::lock_guard lk(engine.live_mutex);
  return engine.live.running;
}

ClipEngineStatus clip_engine_status(const ClipEngine& engine) {
  ClipEngineStatus s;
  {
    std::lock_guard lk(engine.recording_mutex);
    s.active_recording = engine.active_recording;
  }
  {
    std::lock_guard lk(engine.live_mutex);
    s.is_live = engine.live.running;
    s.clips_created = engine.live.clips_created;
    if (engine.live.running && engine.live.started_at_ms) {
      auto now =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      s.session_uptime_s = static_cast<double>(now - *engine.live.started_at_ms) / 1000.0;
    }
  }
  s.chat_rate = engine.chat_rate;
  s.baseline_rate = engine.baseline_rate;
  return s;
}

}  // namespace vantorel
