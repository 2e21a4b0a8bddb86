// GET /: the dashboard's entry. With a "token=" query pair it serves the
// dashboard's index.html; without one it sends a browser that reached the
// agent by a local name to the same address with the token added, and
// refuses anyone else.
#include <cctype>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/async.hpp"
#include "server/router_impl.hpp"
#include "server/routes.hpp"
#include "server/static_files.hpp"

namespace vantorel::server {

namespace {

bool has_token_piece(std::string_view query) {
  for (;;) {
    auto amp = query.find('&');
    if (query.substr(0, amp).starts_with("token=")) return true;
    if (amp == std::string_view::npos) return false;
    query = query.substr(amp + 1);
  }
}

// The host of a `host` header without its port.
std::string_view host_without_port(std::string_view host) {
  auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return host;
  auto port = host.substr(colon + 1);
  for (char c : port)
    if (c < '0' || c > '9') return host;
  // "[::1]" keeps its brackets; a bare "::1" is no host:port form.
  auto name = host.substr(0, colon);
  if (name.find(':') != std::string_view::npos && !(name.starts_with("[") && name.ends_with("]"))) return host;
  return name;
}

bool is_local_host(std::string_view host, std::string_view configured) {
  return text::iequals_ascii(host, "localhost") || text::iequals_ascii(host, "127.0.0.1") ||
         text::iequals_ascii(host, "[::1]") || (!configured.empty() && text::iequals_ascii(host, configured));
}

}  // namespace

awaitable<Reply> serve_dashboard_index(RequestContext& ctx) {
  const auto& sc = ctx.server();
  if (!ctx.has_query() || !has_token_piece(ctx.raw_query())) {
    auto host = ctx.header("host");
    if (host && is_local_host(host_without_port(*host), sc.listen_host)) {
      Reply r = empty_reply(303);
      r.set_header("location", "/?token=" + ctx.state().auth_token);
      co_return r;
    }
    co_return json_reply(error_body("unauthorized"), 401);
  }
  if (!sc.index_path || !sc.dashboard_dir) co_return empty_reply(404);
  // A link that leads out of the dashboard directory is never followed.
  auto read = [root = *sc.dashboard_dir, path = *sc.index_path] { return read_file_within(root, path); };
  std::optional<std::string> bytes = co_await blocking(ctx.state().pool, read);
  if (!bytes) co_return empty_reply(404);
  Reply r(200);
  r.set_header("content-type", "text/html; charset=utf-8");
  r.set_body(std::move(*bytes));
  co_return r;
}

RouteGroup dashboard_routes() {
  static constexpr RouteRow rows[] = {
      {.method = "GET", .path = "/", .handler = serve_dashboard_index, .guard = Guard::none},
  };
  return {RouteOwner::core, rows};
}

}  // namespace vantorel::server
