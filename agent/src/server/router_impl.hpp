#pragma once
// The router's inner side, shared by the router and the connection code only
// (it pulls in Beast).
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/router.hpp"

namespace vantorel::server {

namespace http = boost::beast::http;

namespace detail {
struct RawRequest {
  const http::request<http::string_body>* msg = nullptr;
};
}  // namespace detail

// What the router decided after reading the request's head.
struct Plan {
  enum class Kind { reply, route, fallback };
  Kind kind = Kind::reply;
  Reply reply;              // Kind::reply: the finished answer (guards already applied)
  int route = -1;           // Kind::route: the row index
  bool head = false;        // a HEAD request (answered without body)
  bool cors = false;        // the answer gets the CORS headers
  bool reads_body = false;  // Kind::route: the handler reads the body whole
  bool via_relay = false;   // the relay link's proxy made the call
  std::vector<std::pair<std::string_view, std::string>> params;
};

class Router {
public:
  Router(std::shared_ptr<AppState> state, ServerContext ctx, RouteRegistry handlers);

  const ServerContext& context() const { return ctx_; }
  const std::shared_ptr<AppState>& state() const { return state_; }

  // Route match, CORS preflight, token check, method dispatch and path
  // parameter checks: everything that happens before the body is read.
  // `authorization` is the first `authorization` header as it came on the
  // wire (the parsed header has lost its trailing blanks).
  Plan plan(const http::request<http::string_body>& req, std::string_view path, std::string_view query,
            std::optional<std::string_view> authorization) const;

  // Runs the handler (or the static-file service) of a routed plan once the
  // body has been read, and decorates the answer. `client_gone`, when given,
  // becomes the handler's client-gone flag (RequestContext::client_gone),
  // and `watch_client` starts the watch that raises it.
  awaitable<Reply> run(Plan& plan, const http::request<http::string_body>& req, std::string_view path,
                       std::string_view query, std::shared_ptr<std::atomic<bool>> client_gone = nullptr,
                       RequestContext::ClientWatch watch_client = nullptr) const;

  // Adds the CORS headers when the plan asks for them.
  void decorate(const Plan& plan, const http::request<http::string_body>& req, Reply& reply) const;

private:
  struct Node {
    std::vector<std::pair<std::string, int>> literals;
    int param_child = -1;
    std::string param_name;
    int path_id = -1;
  };
  struct PathInfo {
    Guard guard = Guard::token;
    bool relay_refused = false;                    // a relayed call gets 403, in every method
    std::array<int, 4> by_method{-1, -1, -1, -1};  // GET, POST, PUT, DELETE
    std::string allow;
    std::vector<std::string> param_names;
  };

  bool match(std::string_view path, int& path_id, std::vector<std::string_view>& values) const;
  bool match_from(int node, std::string_view rest, int& path_id, std::vector<std::string_view>& values) const;
  // Who made a call, by the credential it carries.
  enum class Caller { unknown, user, relay };
  Caller caller_of(std::optional<std::string_view> authorization, std::string_view query) const;
  void log_auth(const http::request<http::string_body>& req, std::string_view path) const;

  std::shared_ptr<AppState> state_;
  ServerContext ctx_;
  RouteRegistry handlers_;
  std::vector<Node> nodes_;
  std::vector<PathInfo> paths_;
  std::string vary_;
};

// The static-file service (the router's fallback) and GET / (the dashboard's entry).
awaitable<Reply> serve_static(RequestContext& ctx);
awaitable<Reply> serve_dashboard_index(RequestContext& ctx);

}  // namespace vantorel::server
