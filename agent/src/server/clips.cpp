// Clip library: clips and transcriptions.
// Rows of the route table this file installs handlers for (until a handler
// is set here, a row answers 501 {"error":"not implemented"}):
//   GET    /api/clips
//   GET    /api/clips/search
//   POST   /api/clip
//   POST   /api/clip/range
//   PUT    /api/clips/{id}
//   DELETE /api/clips/{id}
//   GET    /api/clips/{id}/file
//   POST   /api/clips/{id}/review
//   POST   /api/clips/review-batch
//   POST   /api/clips/{id}/accept-trim
//   GET    /api/clips/{id}/subtitle
//   POST   /api/clips/{id}/generate-subtitle
//   POST   /api/clip/poll
//   GET    /api/transcriptions
//   GET    /api/transcriptions/search
#include "db/clips.hpp"
#include "ai/review.hpp"
#include "db/json_read.hpp"
#include "db/requests.hpp"
#include "infra/log.hpp"
#include "server/routes.hpp"
#include "state.hpp"

namespace vantorel::server {

namespace {

awaitable<void> run_manual_clip_review(ai::AiContext ctx, std::int64_t clip_id) {
  auto r = co_await ai::review_clip(std::move(ctx), clip_id, false);
  if (!r) log::warn("manual AI clip review failed", {{"clip_id", clip_id}, {"error", r.error().message}});
}

awaitable<void> run_batch_clip_review(ai::AiContext ctx, std::vector<std::int64_t> ids) {
  auto r = co_await ai::review_clip_batch(std::move(ctx), std::move(ids));
  if (!r) log::warn("batch AI clip review failed", {{"error", r.error().message}});
}

awaitable<Reply> start_clip_review(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  {
    auto conn = co_await state.db->lock();
    auto clip = co_await blocking(state.pool, [&] { return db::get_clip(*conn, id); });
    if (!clip) co_return ApiError::database(clip.error());
    if (!*clip) co_return ApiError::not_found("Clip not found");
  }
  asio::co_spawn(state.executor, run_manual_clip_review(ai::ai_context(state), id), asio::detached);
  co_return json_reply(R"({"ok":true,"message":"Review started"})");
}

awaitable<Reply> start_batch_clip_review(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return db::read_json<db::ReviewBatchBody>(text); });
  if (!body) co_return std::move(body.error());
  if (body->ids.empty()) co_return ApiError::bad_request("No clip IDs provided");
  AppState& state = ctx.state();
  {
    auto conn = co_await state.db->lock();
    auto missing = co_await blocking(state.pool, [&]() -> Result<std::optional<std::int64_t>> {
      for (std::int64_t id : body->ids) {
        auto clip = db::get_clip(*conn, id);
        if (!clip) return fail(clip.error());
        if (!*clip) return std::optional<std::int64_t>(id);
      }
      return std::optional<std::int64_t>{};
    });
    if (!missing) co_return ApiError::database(missing.error());
    if (*missing) co_return ApiError::not_found("Clip " + std::to_string(**missing) + " not found");
  }
  const std::size_t count = body->ids.size();
  asio::co_spawn(state.executor, run_batch_clip_review(ai::ai_context(state), std::move(body->ids)), asio::detached);
  co_return json_reply("{\"ok\":true,\"message\":\"Batch review started for " + std::to_string(count) +
                       " clips\",\"count\":" + std::to_string(count) + "}");
}

}  // namespace

void register_clip_routes(RouteRegistry& r) {
  r.set("POST", "/api/clips/{id}/review", start_clip_review, BodyUse::none);
  r.set("POST", "/api/clips/review-batch", start_batch_clip_review);
}

}  // namespace vantorel::server
