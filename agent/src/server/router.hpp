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

// The route table in registration order.
std::span<const RouteDef> route_table();

// Settings of one server run, built by run_http_server. Tests shorten the times.
struct ServerOptions {
  // Idle time after which the event stream writes its keep-alive comment.
  std::chrono::milliseconds sse_keepalive{15000};
  // Bytes a route may read as its body.
  std::size_t body_limit = 2 * 1024 * 1024;
  // Time a client has to send a request's head: from the connection's start
  // for its first request, from the first byte for later ones.
  std::chrono::milliseconds header_timeout{10000};
  // Time a client has to send a request's body once the head is in.
  std::chrono::milliseconds body_timeout{30000};
  // Time a kept-alive connection may wait for its next request. The event
  // stream, which never reads a request after its first, is exempt.
  std::chrono::milliseconds idle_timeout{60000};
  // Time one write of an answer may take (each chunk of a streamed one).
  std::chrono::milliseconds write_timeout{30000};
  // Time the shutdown waits for connections still answering a request
  // before it closes them and returns.
  std::chrono::milliseconds drain_timeout{10000};
};

struct ServerContext {
  std::string listen_addr;                // "127.0.0.1:9420"
  std::string listen_host;                // the configured host
  std::vector<std::string> cors_origins;  // in order
  std::optional<std::filesystem::path> dashboard_dir;
  std::optional<std::filesystem::path> index_path;  // dashboard_dir / "index.html"
  ServerOptions options;
};

// Whether a handler reads its request's body. Only a body that is read is
// held in memory, and only such a body is bound by the body limit; the body
// of any other request is left unread and its connection closes after the
// answer.
enum class BodyUse : std::uint8_t {
  none,   // the handler never looks at the body
  whole,  // the handler reads the whole body (at most the body limit)
};

// The handlers of the route table, filled by the route groups.
class RouteRegistry {
public:
  RouteRegistry();
  // Installs the handler of the row with this method and path. False (and an
  // error logged) when the table has no such row. Without `body`, a POST or
  // PUT handler reads its body whole and any other handler none.
  bool set(std::string_view method, std::string_view path, Handler handler);
  bool set(std::string_view method, std::string_view path, Handler handler, BodyUse body);
  // The handler of row `index` (0-based); empty when none was installed.
  const Handler& at(std::size_t index) const { return handlers_[index]; }
  // What the handler of row `index` does with the body (none without a handler).
  BodyUse body_use(std::size_t index) const { return handlers_[index] ? body_[index] : BodyUse::none; }
  std::size_t size() const { return handlers_.size(); }

private:
  std::vector<Handler> handlers_;
  std::vector<BodyUse> body_;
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
