// The status routes: overall health, the clip engine's status, the live
// platform statistics, the OBS status and the AI suggestions trigger.
#include "core/app_state.hpp"
#include "model/json.hpp"
#include "server/live_sources.hpp"
#include "server/routes.hpp"
#include "version.hpp"

namespace vantorel::server {

namespace {

// JSON words for a bool; appending the bool itself to a std::string would add a character of code
// 0 or 1.
std::string_view flag(bool b) { return b ? "true" : "false"; }

// The health object, keys in ascending order. A platform counts as
// connected while its chat connection is up (the connectors keep the flag).
std::string health_json(const AppState& state) {
  // The snapshots are taken one after another, so the object may mix values from slightly
  // different moments.
  ClipEngineStatus engine = engine_status(state);
  ObsStatus obs = obs_snapshot(state);
  std::optional<std::int64_t> stream_id = state.current_stream_id.get();
  RelayAiStatus relay = state.relay_ai_status.get();
  auto platform = [&](ChatPlatformIndex p) {
    return state.is_chat_connected(p) ? std::string_view("\"connected\"") : std::string_view("\"disconnected\"");
  };

  std::string out;
  // Only a size hint to spare regrowth; a longer error text still fits.
  out.reserve(320);
  out += "{\"clips_count\":";
  out += std::to_string(engine.clips_created);
  out += ",\"obs\":{\"connected\":";
  out += flag(obs.connected);
  out += ",\"recording\":";
  out += flag(obs.is_recording);
  out += ",\"streaming\":";
  out += flag(obs.is_streaming);
  out += "},\"platforms\":{\"kick\":";
  out += platform(ChatPlatformIndex::kick);
  out += ",\"tiktok\":";
  out += platform(ChatPlatformIndex::tiktok);
  out += ",\"twitch\":";
  out += platform(ChatPlatformIndex::twitch);
  out += ",\"youtube\":";
  out += platform(ChatPlatformIndex::youtube);
  out += "},\"relay_ai\":{\"error\":";
  // The error is free text, so it is quoted and escaped; without one the key stays, with null.
  out += relay.error ? json_quote(*relay.error) : std::string("null");
  out += ",\"error_ts\":";
  out += relay.error_ts_ms ? std::to_string(*relay.error_ts_ms) : std::string("null");
  out += ",\"ok\":";
  out += flag(relay.ok);
  // The status is fixed text and reflects none of the fields before it, so a caller must read
  // those to learn what is down.
  out += "},\"status\":\"ok\",\"stream\":";
  // Whether there is a stream comes from current_stream_id, its duration from the clip engine.
  // Without an id the whole object is null, not a duration of 0.
  if (stream_id) {
    out += "{\"duration_seconds\":";
    out += model::format_double(engine.session_uptime_s);
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"version\":\"";
  // Written without escaping, so kVersion must hold no quote, backslash or control character.
  out += kVersion;
  out += "\"}";
  return out;
}

awaitable<Reply> health(RequestContext& ctx) { co_return json_reply(health_json(ctx.state())); }

awaitable<Reply> clip_status(RequestContext& ctx) {
  co_return json_reply(clip_engine_status_json(engine_status(ctx.state())));
}

// Unlike the other status routes, this one awaits its data before replying.
awaitable<Reply> stream_stats(RequestContext& ctx) {
  co_return json_reply(co_await hub_stream_stats_json(ctx.state()));
}

awaitable<Reply> obs_status(RequestContext& ctx) { co_return json_reply(obs_status_json(obs_snapshot(ctx.state()))); }

awaitable<Reply> generate_suggestions(RequestContext& ctx) {
  // Only wakes the waiting work and replies at once: "ok" means the suggestions were asked for,
  // not that they are ready.
  ctx.state().suggestions_trigger->wake();
  co_return json_reply(R"({"status":"ok"})");
}

}  // namespace

RouteGroup status_routes() {
  // Static storage keeps the rows valid after the return, even for a group that only refers to
  // them.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/health", health},
      {"GET", "/api/clip/status", clip_status},
      {"GET", "/api/obs/status", obs_status},
      {"GET", "/api/stream-stats", stream_stats},
      {"POST", "/api/suggestions/generate", generate_suggestions, BodyUse::none},
  };
  return {RouteOwner::core, rows};
}

}  // namespace vantorel::server
