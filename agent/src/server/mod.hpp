#pragma once
// The agent's HTTP server: builds the router, binds the listener, serves
// HTTP/1.1 with keep-alive until the shutdown flag of AppState turns true,
// then drains the open connections.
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

// Extra knobs of one server run (tests shorten the keep-alive period, learn
// the bound port, or install their own handlers).
struct ServerRun {
  ServerOptions options;
  std::optional<RouteRegistry> handlers;                 // default_route_handlers() when empty
  std::function<void(std::uint16_t port)> on_listening;  // called once bound
};

// Serves until shutdown. `addr` is "host:port" (host may be a name, an IPv4
// literal or a bracketed IPv6 literal). Fails when no resolved address can
// be bound, with the system's error of the last address tried.
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr);
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr, ServerRun run);

}  // namespace vantorel::server

namespace vantorel {
// The start-up's entry: server::run_http_server with the default settings.
awaitable<Status> run_http_server(std::shared_ptr<AppState> state, std::string addr);
}  // namespace vantorel
