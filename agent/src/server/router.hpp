#pragma once
// The agent's router: the one route table, the guards in front of each row
// (CORS, token check), and the registry of the handlers one server run uses.
//
// The route table is made of route groups, one per handler file: the file
// (say server/clips.cpp) defines `RouteGroup clip_routes()` whose rows each
// carry a method, a path and the file's handler for them, and routes.cpp
// lists the groups in table order. A row without a handler answers 501
// {"error":"not implemented"}. Routes can not be added outside the table.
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

// Whether a handler reads its request's body. Only a body that is read is
// held in memory, and only such a body is bound by the body limit; the body
// of any other request is left unread and its connection closes after the
// answer.
enum class BodyUse : std::uint8_t {
  none,   // the handler never looks at the body
  whole,  // the handler reads the whole body (at most the body limit)
};

// What a handler does with the body unless its row says otherwise: a POST or
// PUT handler reads it whole, any other none.
constexpr BodyUse default_body_use(std::string_view method) {
  return method == "POST" || method == "PUT" ? BodyUse::whole : BodyUse::none;
}

// A handler of a route row: a function of the row's handler file.
using RouteHandler = awaitable<Reply> (*)(RequestContext&);

// One row of a route group.
struct RouteRow {
  std::string_view method;
  std::string_view path;
  RouteHandler handler = nullptr;  // none: the row answers 501 {"error":"not implemented"}
  BodyUse body = default_body_use(method);
  Guard guard = Guard::token;
};

// The rows of one handler file and the subsystem that owns them.
struct RouteGroup {
  RouteOwner owner;
  std::span<const RouteRow> rows;
};

// One row of the route table: a group's row with the group's owner.
struct RouteDef : RouteRow {
  RouteOwner owner;
};

// The route table: the rows of every group, in the groups' order (routes.cpp),
// 144 in all. Every row sits behind the token check and CORS but two: the
// OAuth callback a platform's redirect reaches (CORS only) and GET /
// (neither).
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
  // Time a Twitch chat line sent through the API may take to reach the chat
  // connection's socket (its wait for the send limit included) before the
  // request gives it up and answers that it was not sent: a little more
  // than one window of Twitch's send limit.
  std::chrono::milliseconds chat_send_timeout{35000};
  // Bytes of rows a list answer reads before it writes them: a list that
  // fits is answered whole, a longer one goes out in pieces of about this
  // size (server/list_answer.hpp).
  std::size_t list_piece_bytes = 256 * 1024;
};

struct ServerContext {
  std::string listen_addr;                // "127.0.0.1:9420"
  std::string listen_host;                // the configured host
  std::vector<std::string> cors_origins;  // in order
  std::optional<std::filesystem::path> dashboard_dir;
  std::optional<std::filesystem::path> index_path;  // dashboard_dir / "index.html"
  ServerOptions options;
};

// The handlers one server run uses, one per row of the route table. Empty
// when built; default_route_handlers() holds the rows' own handlers, and a
// test may replace any of them.
class RouteRegistry {
public:
  RouteRegistry();
  // Installs the handler of the row with this method and path. False (and an
  // error logged) when the table has no such row. Without `body`, the
  // handler uses the body as default_body_use(method) says.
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

// A registry with the handler of every route row that has one.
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
