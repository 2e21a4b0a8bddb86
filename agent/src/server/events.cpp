// The stored platform events: their history, page by page, and the manual
// shout-out mark.
#include <charconv>

#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "model/json_read.hpp"
#include "model/records.hpp"
#include "server/list_answer.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

// Body of the PUT request. json_fields ties the JSON key to the member and is what
// model::read_json works from in update_event, so a new field needs an entry there too.
struct UpdateShoutoutBody {
  bool shouted_out = false;
  static constexpr std::string_view json_name = "UpdateShoutoutBody";
  static constexpr auto json_fields() {
    return model::FieldList{model::field("shouted_out", &UpdateShoutoutBody::shouted_out)};
  }
};

// Each query value comes back in two layers: the outer one carries an error that ends the request,
// the inner optional is empty when the parameter was not given.
awaitable<Reply> event_history(RequestContext& ctx) {
  const Query& q = ctx.query();
  auto limit = q.i64("limit");
  if (!limit) co_return limit.error();
  auto offset = q.i64("offset");
  if (!offset) co_return offset.error();
  auto stream = q.text("stream_id");
  if (!stream) co_return stream.error();

  // "current" takes the id held in the app state and "42" becomes 42. Text that is neither leaves
  // the filter empty, just as a missing stream_id does.
  std::optional<std::int64_t> filter;
  if (*stream) {
    if (**stream == "current")
      filter = ctx.state().current_stream_id.get();
    else if (auto id = text::parse_decimal<std::int64_t>(**stream))
      filter = *id;
  }
  if (!ctx.state().db) co_return ApiError::database("no database connection");

  // A request without paging values gets limit 100 and offset 0. The lane is chosen from the same
  // two numbers the statement uses.
  std::int64_t lim = limit->value_or(100), off = offset->value_or(0);
  co_return co_await answer_records<model::PlatformEvent>(
      ctx, lane_for_page(lim, off), [&](db::Db& db) { return db::events_statement(db, lim, off, filter); });
}

awaitable<Reply> update_event(RequestContext& ctx) {
  std::int64_t id = ctx.id();
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<UpdateShoutoutBody>(text); });
  if (!body) co_return body.error();
  if (!ctx.state().db) co_return ApiError::database("no database connection");
  const bool mark = body->shouted_out;
  // The result holds the number of rows changed, so a database failure and an unknown id get
  // different replies.
  auto changed =
      co_await with_shared_db(ctx.state(), [&](db::Db& db) { return db::set_event_shouted_out(db, id, mark); });
  if (!changed) co_return ApiError::database(changed.error());
  // An id without a row is reported, not acknowledged as if it had been marked.
  if (*changed == 0) co_return ApiError::not_found("event " + std::to_string(id));
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

RouteGroup event_history_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/events/history", event_history},
      {"PUT", "/api/events/{id}", update_event},
  };
  return {RouteOwner::core, rows};
}

}  // namespace vantorel::server
