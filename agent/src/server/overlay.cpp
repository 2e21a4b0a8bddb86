// The chat overlay page for the broadcasting software's browser source, and
// the route that puts one chat line on it as the featured message.
#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "model/json.hpp"
#include "server/overlay.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

awaitable<Reply> overlay_page(RequestContext&) {
  Reply r(200);
  r.set_header("content-type", "text/html; charset=utf-8");
  r.set_body(std::string(overlay_page_html()));
  co_return r;
}

awaitable<Reply> feature_message(RequestContext& ctx) {
  auto text = ctx.json_text();
  if (!text) co_return text.error();
  auto value = model::parse_ordered_json(*text);  // key order kept
  if (!value) co_return json_syntax_refusal(value.error().message);
  std::string json = model::dump(*value);
  if (json.size() > kFeaturedMessageLimit)
    co_return json_reply(error_body("featured message too large: " + std::to_string(json.size()) +
                                    " bytes of JSON, at most " + std::to_string(kFeaturedMessageLimit)),
                         413);
  ctx.state().event_bus.send(featured_chat_event(std::move(json)));
  co_return json_reply(R"({"status":"featured"})");
}

}  // namespace

RouteGroup overlay_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/overlay/feature", feature_message},
      {"GET", "/overlay/chat", overlay_page},
  };
  return {RouteOwner::core, rows};
}

}  // namespace vantorel::server
