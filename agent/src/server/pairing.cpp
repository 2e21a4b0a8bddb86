// Relay and cloud: pairing (POST /api/pair, GET /api/pair/status, POST
// /api/pair/unlink). The work is relay/pairing's.
#include "relay/pairing.hpp"
#include "core/app_state.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

awaitable<Reply> pairing_start(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::StartPairingRequest>(text); });
  if (!body) co_return std::move(body.error());
  auto started = co_await relay::start_pairing(ctx.state_ptr(), std::move(body->relay_url));
  if (!started) {
    if (started.error().kind == ErrorKind::BadInput) co_return ApiError::bad_request(started.error().message);
    co_return ApiError::internal(started.error());
  }
  model::ojson out;
  out["display_code"] = std::move(started->display_code);
  out["expires_at"] = std::move(started->expires_at);
  co_return json_reply(model::dump(out));
}

awaitable<Reply> pairing_status(RequestContext& ctx) {
  // A HEAD request gets no body: it must not use up the recovery code.
  const PairingState state = co_await relay::take_pairing_status(ctx.state(), !ctx.is_head());
  co_return json_reply(relay::pairing_state_json(state));
}

awaitable<Reply> pairing_unlink(RequestContext& ctx) {
  auto unlinked = co_await relay::unlink_relay(ctx.state());
  if (!unlinked) co_return ApiError::database(unlinked.error());
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

RouteGroup pairing_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/pair", pairing_start},
      {"GET", "/api/pair/status", pairing_status},
      // The unlink reads no body.
      {"POST", "/api/pair/unlink", pairing_unlink, BodyUse::none},
  };
  return {RouteOwner::relay_cloud, rows};
}

}  // namespace vantorel::server
