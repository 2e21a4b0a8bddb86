#pragma once
// The agent's router: the one route table, the guards in front of each row
// (CORS, token check), and the registry through which each route group
// installs its handlers.
//
// Adding the handlers of a route group: in the group's own file (say
// server/clips.cpp) define `void register_clip_routes(RouteRegistry& r)` and
// call `r.set("GET", "/api/clips", list_clips)` for each of its rows. Rows
// without a handler answer 501 {"error":"not implemented"}. Routes can not be
// added outside the table.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"

namespace vantorel::server {

// Which guards stand in front of a row.
enum class Guard : std::uint8_t {
  token,      // CORS outside, then the token check
  cors_only,  // CORS only (the OAuth callback)
  none,       // neither (GET /)
};

// The subsystem that owns a row.
enum class RouteOwner : std::uint8_t {
  core,                // HTTP API core
  clip_library,        // clips, merges, transcriptions
  reel_production,     // social reels, highlight reels
  social_publishing,   // social accounts and posts
  rules_settings,      // rules, configuration, secrets, storage, speech-to-text engine
  stream_insights,     // streams, notes, chat history, analytics, moderation
  relay_cloud,         // pairing
  backup_housekeeping  // backups, housekeeping
};

struct RouteDef {
  std::string_view method;
  std::string_view path;
  RouteOwner owner;
  Guard guard;
};

// The route table in registration order: 144 rows.
std::span<const RouteDef> route_table();

// Settings of one server run, built by run_http_server.
struct ServerOptions {
  // Idle time after which the event stream writes its keep-alive comment.
  std::chrono::milliseconds sse_keepalive{15000};
  // Bytes a route may read as its body.
  std::size_t body_limit = 2 * 1024 * 1024;
};

struct ServerContext {
  std::string listen_addr;                // "127.0.0.1:9420"
  std::string listen_host;                // the configured host
  std::vector<std::string> cors_origins;  // in order
  std::optional<std::filesystem::path> dashboard_dir;
  std::optional<std::filesystem::path> index_path;  // dashboard_dir / "index.html"
  ServerOptions options;
};

// The handlers of the route table, filled by the route groups.
class RouteRegistry {
public:
  RouteRegistry();
  // Installs the handler of the row with this method and path. False (and an
  // error logged) when the table has no such row.
  bool set(std::string_view method, std::string_view path, Handler handler);
  // The handler of row `index` (0-based); empty when none was installed.
  const Handler& at(std::size_t index) const { return handlers_[index]; }
  std::size_t size() const { return handlers_.size(); }

private:
  std::vector<Handler> handlers_;
};

// A registry with every route group's handlers installed.
RouteRegistry default_route_handlers();

// The CORS origins for a listen address (the port after its last ":", 9420
// when that is not a number).
std::vector<std::string> cors_origins_for(std::string_view listen_addr);
std::uint16_t listen_port_of(std::string_view listen_addr);

class Router;

// Builds the router once; shared read-only by every connection.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state, ServerContext ctx,
                                           RouteRegistry handlers = default_route_handlers());

}  // namespace vantorel::server
