/*
 * Builds a tree of path segments from the route table once, then takes a request in two steps:
 * plan() and run(). plan() matches the path, settles who is calling and either picks a route or
 * finishes a reply itself, such as a preflight answer, 401, 403 or 405. run() calls the chosen
 * handler, or serves static content for a path outside the table. Handler slots, the by_method
 * entries and plan.route are all positions in route_table(), so they rely on its order staying
 * fixed.
 */
#include "server/router.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/log.hpp"
#include "server/relay_refusals.hpp"
#include "server/router_impl.hpp"

namespace vantorel::server {

namespace {

constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,accept,authorization,range";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// The slot numbers index PathInfo::by_method and must keep the order of the names array in the
// Router constructor. HEAD and OPTIONS give -1 here; plan() treats both itself.
int method_slot(std::string_view m) {
  if (m == "GET") return 0;
  if (m == "POST") return 1;
  if (m == "PUT") return 2;
  if (m == "DELETE") return 3;
  return -1;
}

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
RouteRegistry::RouteRegistry() : handlers_(route_table().size()), body_(route_table().size(), BodyUse::none) {}

bool RouteRegistry::set(std::string_view method, std::string_view path, Handler handler) {
  return set(method, path, std::move(handler), default_body_use(method));
}

bool RouteRegistry::set(std::string_view method, std::string_view path, Handler handler, BodyUse body) {
  auto table = route_table();
  // The path is compared as the table spells it, braces and parameter names included. Setting a
  // route again replaces its handler and body use.
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (table[i].method == method && table[i].path == path) {
      handlers_[i] = std::move(handler);
      body_[i] = body;
      return true;
    }
  }
  log::error("route is not in the route table", {{"method", method}, {"path", path}});
  return false;
}

RouteRegistry default_route_handlers() {
  RouteRegistry r;
  // A row without a handler leaves its slot empty, and run() answers it with
  // not_implemented_reply().
  for (const RouteDef& row : route_table())
    if (row.handler) r.set(row.method, row.path, row.handler, row.body);
  return r;
}

// ---------------------------------------------------------------------------
std::uint16_t listen_port_of(std::string_view addr) {
  // The last colon counts, so "[::1]:8080" gives 8080, while "[::1]" leaves "1]", which is no
  // whole number and falls back to 9420.
  auto pos = addr.rfind(':');
  if (pos == std::string_view::npos) return 9420;
  auto t = addr.substr(pos + 1);
  // std::from_chars takes no plus sign, so one is removed first: "+80" reads as 80.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return 9420;
  unsigned v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size() || v > 65535) return 9420;
  return static_cast<std::uint16_t>(v);
}

// decorate() compares these with the Origin header as whole strings, so each is written as
// browsers send it: scheme, host and port, without a trailing slash.
std::vector<std::string> cors_origins_for(std::string_view addr) {
  auto port = std::to_string(listen_port_of(addr));
  return {
      "http://localhost:5173",
      "http://127.0.0.1:5173",
      // The desktop shell's web views: its own scheme, and https on its reserved local name.
      "vantorel://localhost",
      "https://vantorel.localhost",
      "http://localhost:" + port,
      "http://127.0.0.1:" + port,
  };
}

// ---------------------------------------------------------------------------
Router::Router(std::shared_ptr<AppState> state, ServerContext ctx, RouteRegistry handlers)
    : state_(std::move(state)), ctx_(std::move(ctx)), handlers_(std::move(handlers)), vary_(kVary) {
  nodes_.emplace_back();  // root
  auto table = route_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& def = table[i];
    int node = 0;
    std::vector<std::string> names;
    // Table paths must begin with "/". The path "/" leaves nothing to split, so its route sits on
    // the root node.
    std::string_view rest = def.path.substr(1);
    if (!rest.empty()) {
      for (;;) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        int next = -1;
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          std::string name(seg.substr(1, seg.size() - 2));
          if (nodes_[node].param_child < 0) {
            // Adding a node may move the vector's storage, so nodes_[node] is indexed afresh after
            // each emplace_back and no reference to a node is kept.
            nodes_.emplace_back();
            nodes_[node].param_child = static_cast<int>(nodes_.size() - 1);
            nodes_[node].param_name = name;
          }
          next = nodes_[node].param_child;
          names.push_back(std::move(name));
        } else {
          for (auto& [lit, child] : nodes_[node].literals)
            if (lit == seg) next = child;
          if (next < 0) {
            nodes_.emplace_back();
            next = static_cast<int>(nodes_.size() - 1);
            nodes_[node].literals.emplace_back(std::string(seg), next);
          }
        }
        node = next;
        if (slash == std::string_view::npos) break;
        rest = rest.substr(slash + 1);
      }
    }
    // The first row that ends at a node fixes the guard, the relay refusal and the parameter names
    // for every method of that path; later rows only add their method. Rows sharing a path
    // therefore need the same guard.
    if (nodes_[node].path_id < 0) {
      nodes_[node].path_id = static_cast<int>(paths_.size());
      paths_.emplace_back();
      paths_.back().guard = def.guard;
      paths_.back().relay_refused = relay_refused_route(def.path);
      paths_.back().param_names = std::move(names);
    }
    auto& info = paths_[nodes_[node].path_id];
    // The slot is used as an index unchecked, so a table row's method must be GET, POST, PUT or
    // DELETE.
    info.by_method[method_slot(def.method)] = static_cast<int>(i);
  }
  for (auto& p : paths_) {
    // HEAD is listed with GET because plan() answers it through the GET route. A path with GET and
    // PUT gets "GET,HEAD,PUT".
    static constexpr std::string_view names[] = {"GET,HEAD", "POST", "PUT", "DELETE"};
    for (int m = 0; m < 4; ++m) {
      if (p.by_method[m] < 0) continue;
      if (!p.allow.empty()) p.allow += ',';
      p.allow += names[m];
    }
  }
}

// Tries the literal child first, then the parameter child, and backs out of a dead end. With
// /a/b/c and /a/{x}/d in the table, /a/b/d enters b, fails at d, then matches with x = b.
bool Router::match_from(int node, std::string_view rest, int& path_id, std::vector<std::string_view>& values) const {
  // `rest` is what follows the "/" after this node's segment, or npos-like end.
  auto slash = rest.find('/');
  auto seg = rest.substr(0, slash);
  bool last = slash == std::string_view::npos;
  auto after = last ? std::string_view{} : rest.substr(slash + 1);
  const Node& n = nodes_[node];
  for (const auto& [lit, child] : n.literals) {
    if (lit != seg) continue;
    if (last) {
      if (nodes_[child].path_id >= 0) {
        path_id = nodes_[child].path_id;
        return true;
      }
    } else if (match_from(child, after, path_id, values)) {
      return true;
    }
    // The constructor reuses an equal literal, so no second one can match; the search goes on to
    // the parameter child.
    break;
  }
  // An empty segment never fills a parameter, so "/a//d" does not match /a/{x}/d.
  if (n.param_child >= 0 && !seg.empty()) {
    values.push_back(seg);
    if (last) {
      if (nodes_[n.param_child].path_id >= 0) {
        path_id = nodes_[n.param_child].path_id;
        return true;
      }
    } else if (match_from(n.param_child, after, path_id, values)) {
      return true;
    }
    // The failed branch's value is removed, so the values keep step with the param_names of the
    // path finally found.
    values.pop_back();
  }
  return false;
}

// The values are views into `path`, still percent-encoded, and must not outlive it.
bool Router::match(std::string_view path, int& path_id, std::vector<std::string_view>& values) const {
  if (path.empty() || path[0] != '/') return false;
  if (path.size() == 1) {
    path_id = nodes_[0].path_id;
    return path_id >= 0;
  }
  return match_from(0, path.substr(1), path_id, values);
}

void Router::log_auth(const http::request<http::string_body>& req, std::string_view path) const {
  auto* logger = spdlog::default_logger_raw();
  // Leaves before building the line when debug logging is off, since this runs for every request
  // to a token-guarded path.
  if (!logger || !logger->should_log(spdlog::level::debug)) return;
  std::string_view origin = "-";
  auto it = req.find(http::field::origin);
  if (it != req.end() && visible_ascii(it->value())) origin = it->value();
  std::string line = "[auth] ";
  line.append(req.method_string());
  line.push_back(' ');
  line.append(path.empty() ? std::string_view("/") : path);
  line.append(" origin=");
  line.append(origin);
  log::debug(line);
}

// The header is tried first. One that matches neither token does not end the check: the query can
// still make the caller the user, but never the relay.
Router::Caller Router::caller_of(std::optional<std::string_view> authorization, std::string_view query) const {
  const std::string& token = state_->auth_token;
  // An empty relay token is left out of the comparison below; otherwise a bare "Bearer " header
  // would equal it and count as the relay.
  const std::string& relay_token = state_->relay_proxy_token;
  if (authorization) {
    auto v = *authorization;
    if (visible_ascii(v) && v.size() >= 7 && v.substr(0, 7) == "Bearer ") {
      if (constant_time_equals(v.substr(7), token)) return Caller::user;
      // The relay's calls carry its credential in the header, and whatever
      // else they carry (a token in the query) does not make them the user's.
      if (!relay_token.empty() && constant_time_equals(v.substr(7), relay_token)) return Caller::relay;
    }
  }
  // The first "token=" pair of the raw query decides; no decoding.
  std::string_view q = query;
  // In "a=1&token=x&token=y" only x is compared, and a wrong x gives unknown even if y is right.
  for (;;) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    if (piece.starts_with("token="))
      return constant_time_equals(piece.substr(6), token) ? Caller::user : Caller::unknown;
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return Caller::unknown;
}

// An origin outside the list gets no allow-origin header, but Vary is added either way, so that a
// cache does not hand one origin's answer to another.
void Router::decorate(const Plan& plan, const http::request<http::string_body>& req, Reply& reply) const {
  if (!plan.cors) return;
  auto it = req.find(http::field::origin);
  if (it != req.end()) {
    auto origin = it->value();
    for (const auto& o : ctx_.cors_origins) {
      if (o == origin) {
        reply.set_header("access-control-allow-origin", std::string(origin));
        break;
      }
    }
  }
  reply.add_header("vary", vary_);
}

// The order of the checks matters: path, preflight, token, relay refusal, method, parameters. An
// unknown caller gets 401 before it can learn which methods a path has.
Plan Router::plan(const http::request<http::string_body>& req, std::string_view path, std::string_view query,
                  std::optional<std::string_view> authorization) const {
  Plan plan;
  int path_id = -1;
  std::vector<std::string_view> values;
  if (!match(path, path_id, values)) {
    plan.kind = Plan::Kind::fallback;
    plan.head = req.method() == http::verb::head;
    return plan;
  }
  const PathInfo& info = paths_[path_id];
  plan.cors = info.guard != Guard::none;
  auto method = req.method_string();

  // Browsers send a preflight without credentials, so it must be answered before the token check.
  if (plan.cors && req.method() == http::verb::options) {
    plan.reply = empty_reply(200);
    plan.reply.set_header("access-control-allow-methods", std::string(kAllowMethods));
    plan.reply.set_header("access-control-allow-headers", std::string(kAllowHeaders));
    decorate(plan, req, plan.reply);
    return plan;
  }
  if (info.guard == Guard::token) {
    log_auth(req, path);
    const Caller caller = caller_of(authorization, query);
    if (caller == Caller::unknown) {
      plan.reply = json_reply(error_body("unauthorized"), 401);
      decorate(plan, req, plan.reply);
      return plan;
    }
    plan.via_relay = caller == Caller::relay;
    // Tested before the method is looked up, so a refused path gives the relay 403 even for a
    // method it does not have.
    if (plan.via_relay && info.relay_refused) {
      plan.reply = json_reply(error_body(kRelayRefusedText), 403);
      decorate(plan, req, plan.reply);
      return plan;
    }
  }
  int slot = req.method() == http::verb::head ? 0 : method_slot(method);
  int route = slot >= 0 ? info.by_method[slot] : -1;
  if (route < 0) {
    plan.reply = empty_reply(405);
    plan.reply.set_header("allow", info.allow);
    decorate(plan, req, plan.reply);
    return plan;
  }
  plan.head = req.method() == http::verb::head;
  // Both lists follow the order of the path's segments, so position i pairs a value with its name.
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& name = info.param_names[i];
    std::string decoded = percent_decode(values[i]);
    // The check runs on the decoded text, so "%31%32" passes as 12 while "12a" is refused. It
    // covers only a parameter named exactly "id"; others reach the handler unchecked.
    if (name == "id" && !text::parse_decimal<std::int64_t>(decoded)) {
      plan.reply = invalid_url_refusal("Cannot parse `" + name + "` with value `" + decoded + "` to a `i64`");
      decorate(plan, req, plan.reply);
      return plan;
    }
    plan.params.emplace_back(name, std::move(decoded));
  }
  // Set only once every check has passed; the earlier returns leave another kind.
  plan.kind = Plan::Kind::route;
  plan.route = route;
  plan.reads_body = handlers_.body_use(static_cast<std::size_t>(route)) == BodyUse::whole;
  return plan;
}

// Takes a plan of the route or fallback kind, once, because the parameters are moved out of it.
// The plan and the request are held by reference across the awaits and used again at the end, so
// the caller must keep both alive until this completes.
awaitable<Reply> Router::run(Plan& plan, const http::request<http::string_body>& req, std::string_view path,
                             std::string_view query, std::shared_ptr<std::atomic<bool>> client_gone,
                             RequestContext::ClientWatch watch_client) const {
  detail::RawRequest raw{&req};
  RequestContext ctx(state_, ctx_, raw, path, query, std::move(plan.params));
  ctx.set_via_relay(plan.via_relay);
  ctx.set_client_gone(std::move(client_gone), std::move(watch_client));
  Reply reply;
  if (plan.kind == Plan::Kind::fallback) {
    reply = co_await serve_static(ctx);
  } else {
    const Handler& h = handlers_.at(static_cast<std::size_t>(plan.route));
    if (h)
      reply = co_await h(ctx);
    else
      reply = not_implemented_reply();
  }
  // Comes after the handler so that its error replies carry the CORS headers too; without them a
  // browser page could not read the error.
  decorate(plan, req, reply);
  co_return reply;
}

// The router is shared as const: its tree and handlers are complete after construction, so
// requests only read them.
std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state, ServerContext ctx, RouteRegistry handlers) {
  return std::make_shared<const Router>(std::move(state), std::move(ctx), std::move(handlers));
}

}  // namespace vantorel::server
