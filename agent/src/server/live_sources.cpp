/*
 * Small readers that take the current state of the clip engine, OBS and the chat hub out of
 * AppState, some as records and some already turned into JSON text.
 */
#include "server/live_sources.hpp"

#include "chat/hub.hpp"
#include "core/app_state.hpp"
#include "model/event_payloads.hpp"
#include "model/json.hpp"
#include "model/live.hpp"

namespace vantorel::server {

ClipEngineStatus engine_status(const AppState& state) { return clip_engine_status(*state.clip_engine); }

std::string clip_engine_status_json(const ClipEngineStatus& s) {
  return model::dump(model::clip_engine_status_json(s));
}

ObsStatus obs_snapshot(const AppState& state) { return state.obs_status->get(); }

namespace {
std::string stats_json(const StreamStats& s) { return stream_stats_json(s); }  // the hub's own JSON form
}  // namespace

awaitable<std::string> hub_stream_stats_json(const AppState& state) {
  co_return stats_json(co_await state.chat_hub->snapshot_stream_stats());
}

// Reads the published copy without suspending or asking the hub, and is empty until the first copy
// exists.
std::optional<std::string> last_stream_stats_json(const AppState& state) {
  auto last = state.last_stream_stats.get();
  if (!last) return std::nullopt;
  return stats_json(*last);
}

}  // namespace vantorel::server
