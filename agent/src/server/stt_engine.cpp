// Rules and settings: the local speech-to-text engine and its models. Each
// route does its work inside the request and answers when it is done.
#include <nlohmann/json.hpp>

#include "audio/engine_install.hpp"
#include "audio/engine_models.hpp"
#include "core/app_state.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

// Reports on, installs and feeds the local speech-to-text engine over HTTP. The handlers check the
// request, call the function of the vantorel namespace that does the work, and turn its result
// into JSON here or its error into a reply through stt_failure. Those that wait for work first
// take a shared pointer to the application state, which keeps it alive across the suspension.
Reply stt_json_reply(const nlohmann::json& j) { return json_reply(model::dump(j)); }

// Only a conflict keeps its own kind of reply; every other error kind is answered as an internal
// error with its message.
ApiError stt_failure(const Error& e) {
  if (e.kind == ErrorKind::Conflict) return ApiError::conflict(e.message);
  return ApiError::internal(e.message);
}

awaitable<Reply> stt_engine_status(RequestContext& ctx) {
  auto found = vantorel::locate_stt_engine(ctx.state());
  // nlohmann::json reads a brace list of pairs that start with a string as an object. Without an
  // engine this gives installed false and an empty path.
  co_return stt_json_reply({{"installed", found.has_value()}, {"path", found.value_or("")}});
}

awaitable<Reply> download_stt_engine(RequestContext& ctx) {
  auto state = ctx.state_ptr();
  auto done = co_await vantorel::install_faster_whisper_xxl(*state);
  if (!done) co_return stt_failure(done.error());
  co_return stt_json_reply({{"ok", true}, {"message", done->message}, {"path", done->path}});
}

awaitable<Reply> list_stt_models(RequestContext& ctx) {
  auto state = ctx.state_ptr();
  // The folder is copied out, so a configuration published during the wait does not affect this
  // listing.
  const std::string data_dir = current_config(*state)->data_dir;
  // The qualifier matters: a bare list_stt_models would name this handler.
  auto list = co_await blocking(state->pool, [&] { return vantorel::list_stt_models(data_dir); });
  co_return stt_json_reply({{"downloaded", list.downloaded}, {"ggml_downloaded", list.ggml_downloaded}});
}

// The engine is looked for before the model name is checked, so with no engine installed an
// unknown model is still answered with the missing engine.
awaitable<Reply> prefetch_stt_model(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::PrefetchModelBody>(text); });
  if (!body) co_return std::move(body.error());
  auto state = ctx.state_ptr();
  auto engine = vantorel::locate_stt_engine(*state);
  if (!engine) co_return ApiError::bad_request("faster-whisper-xxl not installed");
  const std::string name = body->model.value_or("small.en");
  if (!vantorel::is_supported_stt_model(name)) co_return ApiError::bad_request("unknown model: " + name);
  log::info("[stt] prefetching model: " + name);
  auto done = co_await vantorel::prefetch_stt_model(*state, *engine, name);
  if (!done) co_return stt_failure(done.error());
  co_return stt_json_reply({{"ok", true}, {"model", name}});
}

awaitable<Reply> download_ggml_model(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::PrefetchModelBody>(text); });
  if (!body) co_return std::move(body.error());
  const std::string name = body->model.value_or("base.en");
  if (!vantorel::is_supported_stt_model(name)) co_return ApiError::bad_request("unknown model: " + name);
  auto state = ctx.state_ptr();
  auto done = co_await vantorel::download_ggml_model(*state, name);
  if (!done) co_return stt_failure(done.error());
  // A model that is already there counts as success; only the added message tells the two cases
  // apart.
  if (done->already_downloaded)
    co_return stt_json_reply({{"ok", true}, {"model", name}, {"message", "already downloaded"}});
  co_return stt_json_reply({{"ok", true}, {"model", name}});
}

}  // namespace

RouteGroup stt_engine_routes() {
  // The install route is marked BodyUse::none because its handler reads no body, while the two
  // other POST handlers do.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/stt-engine/status", &stt_engine_status},
      {"POST", "/api/stt-engine/download", &download_stt_engine, BodyUse::none},
      {"GET", "/api/stt-engine/models", &list_stt_models},
      {"POST", "/api/stt-engine/prefetch", &prefetch_stt_model},
      {"POST", "/api/stt-engine/download-ggml", &download_ggml_model},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
