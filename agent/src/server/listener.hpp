#pragma once
// The agent's HTTP listener: builds the router, binds the socket, serves
// HTTP/1.1 with keep-alive until the shutdown flag of AppState turns true,
// then drains the open connections.
//
// Every read of a request has a deadline (head, body, keep-alive idle time)
// and so has every write of an answer; the guards (token, route, method) are
// decided from the request's head alone, so the body of a refused request is
// never read. When the process runs short of file descriptors the oldest
// idle connections are closed to make room.
#include <functional>
#include <memory>
#include <string>

#include "infra/async.hpp"
#include "infra/result.hpp"
#include "server/router.hpp"

namespace vantorel {
struct AppState;
}

namespace vantorel::server {

// Extra knobs of one server run (tests shorten the deadlines and the
// keep-alive period, learn the bound port, or install their own handlers).
struct ServerRun {
  ServerOptions options;
  std::optional<RouteRegistry> handlers;                 // default_route_handlers() when empty
  std::function<void(std::uint16_t port)> on_listening;  // called once bound
  // Runs once the socket listens, before the first connection is accepted
  // (the start-up's token line): a client that acts on it is queued, never
  // refused. Its failure ends the server with that error, nothing served.
  std::function<Status()> announce;
};

// Serves until shutdown. `addr` is "host:port" (host may be a name, an IPv4
// literal or a bracketed IPv6 literal). Fails when no resolved address can
// be bound, with the system's error of the last address tried. Returns once
// every connection has closed, or once the drain time has run out.
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr);
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, ServerRun run);

}  // namespace vantorel::server

namespace vantorel {
// The start-up's entry: server::run_http_server with the default settings
// (and `announce` run once it listens).
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr);
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, std::function<Status()> announce);
}  // namespace vantorel
