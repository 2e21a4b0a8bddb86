#include "server/router.hpp"

#include <openssl/crypto.h>

#include <charconv>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/log.hpp"
#include "server/router_impl.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

using O = RouteOwner;

// The agent's routes in registration order. Rows 1-142 sit behind the token
// check and CORS, row 143 (the OAuth callback a platform's redirect reaches)
// behind CORS only, and row 144 (GET /) behind neither.
constexpr RouteDef kRoutes[] = {
    {"GET", "/api/health", O::core, Guard::token},                                                // 1
    {"GET", "/api/events", O::core, Guard::token},                                                // 2
    {"GET", "/api/clip/status", O::core, Guard::token},                                           // 3
    {"GET", "/api/obs/status", O::core, Guard::token},                                            // 4
    {"GET", "/api/stream-stats", O::core, Guard::token},                                          // 5
    {"GET", "/api/clips", O::clip_library, Guard::token},                                         // 6
    {"GET", "/api/clips/search", O::clip_library, Guard::token},                                  // 7
    {"POST", "/api/clip", O::clip_library, Guard::token},                                         // 8
    {"POST", "/api/clip/range", O::clip_library, Guard::token},                                   // 9
    {"PUT", "/api/clips/{id}", O::clip_library, Guard::token},                                    // 10
    {"DELETE", "/api/clips/{id}", O::clip_library, Guard::token},                                 // 11
    {"GET", "/api/clips/{id}/file", O::clip_library, Guard::token},                               // 12
    {"POST", "/api/clips/{id}/review", O::clip_library, Guard::token},                            // 13
    {"POST", "/api/clips/review-batch", O::clip_library, Guard::token},                           // 14
    {"POST", "/api/clips/{id}/accept-trim", O::clip_library, Guard::token},                       // 15
    {"GET", "/api/clips/{id}/subtitle", O::clip_library, Guard::token},                           // 16
    {"POST", "/api/clips/{id}/generate-subtitle", O::clip_library, Guard::token},                 // 17
    {"POST", "/api/clip/poll", O::clip_library, Guard::token},                                    // 18
    {"GET", "/api/notes", O::stream_insights, Guard::token},                                      // 19
    {"POST", "/api/note", O::stream_insights, Guard::token},                                      // 20
    {"PUT", "/api/notes/{id}", O::stream_insights, Guard::token},                                 // 21
    {"DELETE", "/api/notes/{id}", O::stream_insights, Guard::token},                              // 22
    {"GET", "/api/keyword-rules", O::rules_settings, Guard::token},                               // 23
    {"POST", "/api/keyword-rules", O::rules_settings, Guard::token},                              // 24
    {"PUT", "/api/keyword-rules/{id}", O::rules_settings, Guard::token},                          // 25
    {"DELETE", "/api/keyword-rules/{id}", O::rules_settings, Guard::token},                       // 26
    {"GET", "/api/event-rules", O::rules_settings, Guard::token},                                 // 27
    {"PUT", "/api/event-rules/{id}", O::rules_settings, Guard::token},                            // 28
    {"GET", "/api/audio-rules", O::rules_settings, Guard::token},                                 // 29
    {"PUT", "/api/audio-rules/{id}", O::rules_settings, Guard::token},                            // 30
    {"GET", "/api/chat-analysis-config", O::rules_settings, Guard::token},                        // 31
    {"PUT", "/api/chat-analysis-config/{id}", O::rules_settings, Guard::token},                   // 32
    {"GET", "/api/chat-spike-config", O::rules_settings, Guard::token},                           // 33
    {"PUT", "/api/chat-spike-config/{id}", O::rules_settings, Guard::token},                      // 34
    {"GET", "/api/transcriber-config", O::rules_settings, Guard::token},                          // 35
    {"PUT", "/api/transcriber-config/{id}", O::rules_settings, Guard::token},                     // 36
    {"GET", "/api/audio-devices", O::rules_settings, Guard::token},                               // 37
    {"GET", "/api/highlight-rules", O::rules_settings, Guard::token},                             // 38
    {"PUT", "/api/highlight-rules/{id}", O::rules_settings, Guard::token},                        // 39
    {"GET", "/api/shoutout-detection-config", O::rules_settings, Guard::token},                   // 40
    {"PUT", "/api/shoutout-detection-config/{id}", O::rules_settings, Guard::token},              // 41
    {"GET", "/api/analyzer-config", O::rules_settings, Guard::token},                             // 42
    {"PUT", "/api/analyzer-config/{id}", O::rules_settings, Guard::token},                        // 43
    {"GET", "/api/catch-phrases", O::rules_settings, Guard::token},                               // 44
    {"POST", "/api/catch-phrases", O::rules_settings, Guard::token},                              // 45
    {"PUT", "/api/catch-phrases/{id}", O::rules_settings, Guard::token},                          // 46
    {"DELETE", "/api/catch-phrases/{id}", O::rules_settings, Guard::token},                       // 47
    {"GET", "/api/catch-phrase-config", O::rules_settings, Guard::token},                         // 48
    {"PUT", "/api/catch-phrase-config/{id}", O::rules_settings, Guard::token},                    // 49
    {"GET", "/api/voice-command-config", O::rules_settings, Guard::token},                        // 50
    {"PUT", "/api/voice-command-config/{id}", O::rules_settings, Guard::token},                   // 51
    {"GET", "/api/voice-commands", O::rules_settings, Guard::token},                              // 52
    {"POST", "/api/voice-commands", O::rules_settings, Guard::token},                             // 53
    {"PUT", "/api/voice-commands/{id}", O::rules_settings, Guard::token},                         // 54
    {"DELETE", "/api/voice-commands/{id}", O::rules_settings, Guard::token},                      // 55
    {"GET", "/api/chat", O::stream_insights, Guard::token},                                       // 56
    {"GET", "/api/events/history", O::core, Guard::token},                                        // 57
    {"PUT", "/api/events/{id}", O::core, Guard::token},                                           // 58
    {"GET", "/api/transcriptions", O::clip_library, Guard::token},                                // 59
    {"GET", "/api/transcriptions/search", O::clip_library, Guard::token},                         // 60
    {"GET", "/api/streams", O::stream_insights, Guard::token},                                    // 61
    {"GET", "/api/streams/current", O::stream_insights, Guard::token},                            // 62
    {"GET", "/api/streams/{id}/sentiment", O::stream_insights, Guard::token},                     // 63
    {"GET", "/api/streams/{id}/velocity", O::stream_insights, Guard::token},                      // 64
    {"GET", "/api/streams/{id}/topics", O::stream_insights, Guard::token},                        // 65
    {"GET", "/api/streams/{id}/peak-viewers", O::stream_insights, Guard::token},                  // 66
    {"GET", "/api/streams/{id}/summary", O::stream_insights, Guard::token},                       // 67
    {"POST", "/api/streams/{id}/summary", O::stream_insights, Guard::token},                      // 68
    {"GET", "/api/streams/{id}/recommendations", O::stream_insights, Guard::token},               // 69
    {"POST", "/api/streams/{id}/recommendations", O::stream_insights, Guard::token},              // 70
    {"POST", "/api/streams/{id}/suggest-merges", O::clip_library, Guard::token},                  // 71
    {"GET", "/api/streams/{id}/merge-suggestions", O::clip_library, Guard::token},                // 72
    {"PUT", "/api/merge-suggestions/{id}", O::clip_library, Guard::token},                        // 73
    {"GET", "/api/streams/{id}/highlight-reel", O::reel_production, Guard::token},                // 74
    {"POST", "/api/streams/{id}/highlight-reel", O::reel_production, Guard::token},               // 75
    {"GET", "/api/analytics/stream-trends", O::stream_insights, Guard::token},                    // 76
    {"GET", "/api/analytics/tips", O::stream_insights, Guard::token},                             // 77
    {"POST", "/api/analytics/tips", O::stream_insights, Guard::token},                            // 78
    {"POST", "/api/chat/send", O::stream_insights, Guard::token},                                 // 79
    {"POST", "/api/chat/delete", O::stream_insights, Guard::token},                               // 80
    {"POST", "/api/chat/timeout", O::stream_insights, Guard::token},                              // 81
    {"POST", "/api/chat/ban", O::stream_insights, Guard::token},                                  // 82
    {"GET", "/api/system/capabilities", O::rules_settings, Guard::token},                         // 83
    {"GET", "/api/setup-status", O::rules_settings, Guard::token},                                // 84
    {"GET", "/api/config", O::rules_settings, Guard::token},                                      // 85
    {"PUT", "/api/config", O::rules_settings, Guard::token},                                      // 86
    {"GET", "/api/secrets", O::rules_settings, Guard::token},                                     // 87
    {"PUT", "/api/secrets", O::rules_settings, Guard::token},                                     // 88
    {"DELETE", "/api/secrets/{key}", O::rules_settings, Guard::token},                            // 89
    {"GET", "/api/stt-engine/status", O::rules_settings, Guard::token},                           // 90
    {"POST", "/api/stt-engine/download", O::rules_settings, Guard::token},                        // 91
    {"GET", "/api/stt-engine/models", O::rules_settings, Guard::token},                           // 92
    {"POST", "/api/stt-engine/prefetch", O::rules_settings, Guard::token},                        // 93
    {"POST", "/api/stt-engine/download-ggml", O::rules_settings, Guard::token},                   // 94
    {"GET", "/api/relay-credentials", O::rules_settings, Guard::token},                           // 95
    {"GET", "/api/storage/usage", O::rules_settings, Guard::token},                               // 96
    {"DELETE", "/api/storage/backups", O::rules_settings, Guard::token},                          // 97
    {"DELETE", "/api/storage/clips", O::rules_settings, Guard::token},                            // 98
    {"DELETE", "/api/storage/reels", O::rules_settings, Guard::token},                            // 99
    {"DELETE", "/api/storage/all", O::rules_settings, Guard::token},                              // 100
    {"POST", "/api/recovery/regenerate", O::rules_settings, Guard::token},                        // 101
    {"POST", "/api/recovery/restore", O::rules_settings, Guard::token},                           // 102
    {"GET", "/api/housekeeping/stats", O::backup_housekeeping, Guard::token},                     // 103
    {"POST", "/api/housekeeping/purge", O::backup_housekeeping, Guard::token},                    // 104
    {"GET", "/api/backup", O::backup_housekeeping, Guard::token},                                 // 105
    {"POST", "/api/backup", O::backup_housekeeping, Guard::token},                                // 106
    {"GET", "/api/backup/download/{filename}", O::backup_housekeeping, Guard::token},             // 107
    {"POST", "/api/backup/restore", O::backup_housekeeping, Guard::token},                        // 108
    {"POST", "/api/backup/cloud-restore", O::backup_housekeeping, Guard::token},                  // 109
    {"POST", "/api/pair", O::relay_cloud, Guard::token},                                          // 110
    {"GET", "/api/pair/status", O::relay_cloud, Guard::token},                                    // 111
    {"POST", "/api/pair/unlink", O::relay_cloud, Guard::token},                                   // 112
    {"POST", "/api/suggestions/generate", O::core, Guard::token},                                 // 113
    {"POST", "/api/overlay/feature", O::core, Guard::token},                                      // 114
    {"GET", "/overlay/chat", O::core, Guard::token},                                              // 115
    {"GET", "/api/social-reels", O::reel_production, Guard::token},                               // 116
    {"POST", "/api/social-reels", O::reel_production, Guard::token},                              // 117
    {"GET", "/api/social-reels/counts", O::reel_production, Guard::token},                        // 118
    {"GET", "/api/social-reels/{id}", O::reel_production, Guard::token},                          // 119
    {"PUT", "/api/social-reels/{id}", O::reel_production, Guard::token},                          // 120
    {"DELETE", "/api/social-reels/{id}", O::reel_production, Guard::token},                       // 121
    {"POST", "/api/social-reels/{id}/auto-align", O::reel_production, Guard::token},              // 122
    {"POST", "/api/social-reels/{id}/filter-speakers", O::reel_production, Guard::token},         // 123
    {"POST", "/api/social-reels/{id}/render", O::reel_production, Guard::token},                  // 124
    {"DELETE", "/api/social-reels/{id}/render", O::reel_production, Guard::token},                // 125
    {"POST", "/api/social-reels/{id}/duplicate", O::reel_production, Guard::token},               // 126
    {"GET", "/api/social-reels/{id}/download", O::reel_production, Guard::token},                 // 127
    {"GET", "/api/social-reels/{id}/file", O::reel_production, Guard::token},                     // 128
    {"GET", "/api/social-reels/{id}/thumbnails", O::reel_production, Guard::token},               // 129
    {"GET", "/api/clips/{id}/reels", O::reel_production, Guard::token},                           // 130
    {"GET", "/api/social-accounts", O::social_publishing, Guard::token},                          // 131
    {"POST", "/api/social-accounts/connect/{platform}", O::social_publishing, Guard::token},      // 132
    {"DELETE", "/api/social-accounts/{id}", O::social_publishing, Guard::token},                  // 133
    {"POST", "/api/social-reels/{id}/generate-content", O::social_publishing, Guard::token},      // 134
    {"POST", "/api/social-reels/{id}/publish", O::social_publishing, Guard::token},               // 135
    {"GET", "/api/social-reels/{id}/posts", O::social_publishing, Guard::token},                  // 136
    {"POST", "/api/social-posts/{id}/retry", O::social_publishing, Guard::token},                 // 137
    {"GET", "/api/social-posts/scheduled", O::social_publishing, Guard::token},                   // 138
    {"POST", "/api/social-reels/{id}/schedule", O::social_publishing, Guard::token},              // 139
    {"PUT", "/api/social-posts/{id}/reschedule", O::social_publishing, Guard::token},             // 140
    {"DELETE", "/api/social-posts/{id}/cancel", O::social_publishing, Guard::token},              // 141
    {"POST", "/api/social-posts/{id}/publish-now", O::social_publishing, Guard::token},           // 142
    {"GET", "/api/social-accounts/callback/{platform}", O::social_publishing, Guard::cors_only},  // 143
    {"GET", "/", O::core, Guard::none},                                                           // 144
};

constexpr std::size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);
static_assert(kRouteCount == 144);

constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders = "content-type,accept,authorization,range";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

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

std::span<const RouteDef> route_table() { return {kRoutes, kRouteCount}; }

// ---------------------------------------------------------------------------
RouteRegistry::RouteRegistry() : handlers_(kRouteCount), body_(kRouteCount, BodyUse::none) {}

bool RouteRegistry::set(std::string_view method, std::string_view path, Handler handler) {
  const bool sends_body = method == "POST" || method == "PUT";
  return set(method, path, std::move(handler), sends_body ? BodyUse::whole : BodyUse::none);
}

bool RouteRegistry::set(std::string_view method, std::string_view path, Handler handler, BodyUse body) {
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    if (kRoutes[i].method == method && kRoutes[i].path == path) {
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
  register_all_routes(r);
  return r;
}

// ---------------------------------------------------------------------------
std::uint16_t listen_port_of(std::string_view addr) {
  auto pos = addr.rfind(':');
  if (pos == std::string_view::npos) return 9420;
  auto t = addr.substr(pos + 1);
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return 9420;
  unsigned v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size() || v > 65535) return 9420;
  return static_cast<std::uint16_t>(v);
}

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
  for (std::size_t i = 0; i < kRouteCount; ++i) {
    const auto& def = kRoutes[i];
    int node = 0;
    std::vector<std::string> names;
    std::string_view rest = def.path.substr(1);
    if (!rest.empty()) {
      for (;;) {
        auto slash = rest.find('/');
        auto seg = rest.substr(0, slash);
        int next = -1;
        if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}') {
          std::string name(seg.substr(1, seg.size() - 2));
          if (nodes_[node].param_child < 0) {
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
    if (nodes_[node].path_id < 0) {
      nodes_[node].path_id = static_cast<int>(paths_.size());
      paths_.emplace_back();
      paths_.back().guard = def.guard;
      paths_.back().param_names = std::move(names);
    }
    auto& info = paths_[nodes_[node].path_id];
    info.by_method[method_slot(def.method)] = static_cast<int>(i);
  }
  for (auto& p : paths_) {
    static constexpr std::string_view names[] = {"GET,HEAD", "POST", "PUT", "DELETE"};
    for (int m = 0; m < 4; ++m) {
      if (p.by_method[m] < 0) continue;
      if (!p.allow.empty()) p.allow += ',';
      p.allow += names[m];
    }
  }
}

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
    break;
  }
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
    values.pop_back();
  }
  return false;
}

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

bool Router::token_ok(std::optional<std::string_view> authorization, std::string_view query) const {
  const std::string& token = state_->auth_token;
  if (authorization) {
    auto v = *authorization;
    if (visible_ascii(v) && v.size() >= 7 && v.substr(0, 7) == "Bearer " && constant_time_equals(v.substr(7), token))
      return true;
  }
  // The first "token=" pair of the raw query decides; no decoding.
  std::string_view q = query;
  for (;;) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    if (piece.starts_with("token=")) return constant_time_equals(piece.substr(6), token);
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return false;
}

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

  if (plan.cors && req.method() == http::verb::options) {
    plan.reply = empty_reply(200);
    plan.reply.set_header("access-control-allow-methods", std::string(kAllowMethods));
    plan.reply.set_header("access-control-allow-headers", std::string(kAllowHeaders));
    decorate(plan, req, plan.reply);
    return plan;
  }
  if (info.guard == Guard::token) {
    log_auth(req, path);
    if (!token_ok(authorization, query)) {
      plan.reply = json_reply(error_body("unauthorized"), 401);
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
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string& name = info.param_names[i];
    std::string decoded = percent_decode(values[i]);
    if (name == "id" && !text::parse_decimal<std::int64_t>(decoded)) {
      plan.reply = invalid_url_refusal("Cannot parse `" + name + "` with value `" + decoded + "` to a `i64`");
      decorate(plan, req, plan.reply);
      return plan;
    }
    plan.params.emplace_back(name, std::move(decoded));
  }
  plan.kind = Plan::Kind::route;
  plan.route = route;
  plan.reads_body = handlers_.body_use(static_cast<std::size_t>(route)) == BodyUse::whole;
  return plan;
}

awaitable<Reply> Router::run(Plan& plan, const http::request<http::string_body>& req, std::string_view path,
                             std::string_view query) const {
  detail::RawRequest raw{&req};
  RequestContext ctx(state_, ctx_, raw, path, query, std::move(plan.params));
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
  decorate(plan, req, reply);
  co_return reply;
}

std::shared_ptr<const Router> build_router(std::shared_ptr<AppState> state, ServerContext ctx, RouteRegistry handlers) {
  return std::make_shared<const Router>(std::move(state), std::move(ctx), std::move(handlers));
}

}  // namespace vantorel::server
