#pragma once
// What the status routes and the event stream read from the other parts of
// the agent (clip engine, OBS status, chat hub), as
// JSON texts in the records' own key orders. Every reader tolerates a member
// of AppState that is not set (a test or a partial start-up): it then
// answers the record's initial value.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "clip/engine.hpp"
#include "infra/async.hpp"
#include "infra/result.hpp"
#include "model/obs_status.hpp"

namespace vantorel {
struct AppState;
}

namespace vantorel::server {

ClipEngineStatus engine_status(const AppState& state);
std::string clip_engine_status_json(const ClipEngineStatus& s);

ObsStatus obs_snapshot(const AppState& state);

// The chat hub's own statistics table, copied now (no supporter lists).
awaitable<std::string> hub_stream_stats_json(const AppState& state);
// The copy the status broadcast last published, when there is one.
std::optional<std::string> last_stream_stats_json(const AppState& state);

}  // namespace vantorel::server
