// Social publishing: accounts and posts.
// The account handlers are in social_accounts.cpp, generate-content in social_content.cpp.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "server/routes.hpp"
#include "server/social_accounts.hpp"
#include "server/social_content.hpp"
#include "social/platform_table.hpp"
#include "social/post_helpers.hpp"
#include "social/publish_task.hpp"
#include "social/retry.hpp"

namespace vantorel::server {

namespace {

using model::ojson;

Reply post_json_reply(const ojson& j) { return json_reply(model::dump(j)); }

ApiError post_reel_not_found(std::int64_t id) { return ApiError::not_found(fmt::format("reel {} not found", id)); }

ApiError scheduled_post_not_found(std::int64_t id) {
  return ApiError::not_found(fmt::format("scheduled post {} not found", id));
}

// Answers with the id of the post whose publishing was started, not with the outcome of that
// publishing.
Reply ok_post_reply(std::int64_t post_id) {
  ojson out = ojson::object();
  out["ok"] = true;
  out["post_id"] = post_id;
  return post_json_reply(out);
}

Reply scheduled_ok_reply() {
  ojson out = ojson::object();
  out["ok"] = true;
  return post_json_reply(out);
}

// Whether something is there at the path (its metadata can be read).
bool reel_file_present(const std::string& path) {
  // This overload reports through ec and does not throw, so a missing or unreadable path becomes
  // false and not an exception inside the database callback. A directory would count as present
  // too.
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

// The checks every platform of a publish or schedule request passes before
// anything is read or written: at least one, and each one the agent serves.
std::optional<ApiError> check_platforms(const model::JsonMap<model::PlatformContent>& platforms) {
  // Without this check an empty map would pass the loop below and go on to an insert of no rows.
  if (platforms.empty()) return ApiError::bad_request("platforms map is empty");
  // One unknown platform refuses the whole request, even when the others are served.
  for (const auto& [platform, content] : platforms)
    if (!social::platform_info(platform)) return ApiError::bad_request("unsupported platform: " + platform);
  return std::nullopt;
}

// The row of each platform: the description, else the text.
std::vector<db::NewPost> new_posts(const model::JsonMap<model::PlatformContent>& platforms) {
  // One row goes in for each platform, in the map's own order. publish_reel relies on that order
  // to match the new ids with their platforms, so do not skip or sort entries here.
  std::vector<db::NewPost> out;
  out.reserve(platforms.size());
  // The text fills the description just when no description was sent: with text "hi" alone the row
  // gets "hi", and with both the description wins.
  for (const auto& [platform, c] : platforms)
    out.push_back(db::NewPost{.platform = platform,
                              .title = c.title,
                              .description = c.description ? c.description : c.text,
                              .hashtags_json = social::hashtags_json_text(c.hashtags),
                              .visibility = c.visibility});
  return out;
}

// The rendered file of a reel a request publishes from, read under the
// caller's hold of the connection.
std::expected<std::string, ApiError> rendered_reel_file(db::Db& conn, std::int64_t reel_id) {
  // The checks run from the record to the disk: the reel exists, its render is done, it has an
  // output path, and the file is there. Each step needs the one before it, and the first that
  // fails decides the error.
  auto reel = db::get_social_reel(conn, reel_id);
  if (!reel || !*reel) return std::unexpected(post_reel_not_found(reel_id));
  // The current status goes into the message, so the client can tell a render that is still under
  // way from one that failed.
  if ((*reel)->render_status != "done")
    return std::unexpected(
        ApiError::bad_request(fmt::format("reel is not rendered (status: {})", (*reel)->render_status)));
  // The path is moved out of this function's own copy of the reel; the reel's output_path must not
  // be used after this.
  auto video = social::require_reel_output(std::move((*reel)->output_path));
  if (!video) return std::unexpected(ApiError(video.error()));
  if (!reel_file_present(*video)) return std::unexpected(ApiError::not_found("reel video file not found on disk"));
  return std::move(*video);
}

// A refused insert of posts: a platform with an open post is a conflict,
// anything else a database error.
ApiError post_insert_error(const Error& e) {
  // Conflict keeps its message, since the client can act on it. This is the one place where both
  // insert paths, publishing now and scheduling, get their error.
  if (e.kind == ErrorKind::Conflict) return ApiError::conflict(e.message);
  return ApiError::database(e);
}

// A requested publication time in the stored form, if it lies in the future.
std::expected<std::string, ApiError> future_scheduled_at(std::string_view text) {
  // Parsing, comparison and formatting happen in this one place, so scheduling and rescheduling
  // accept the same input and store the same form.
  auto at = social::parse_scheduled_at(text);
  if (!at)
    return std::unexpected(ApiError::bad_request("invalid scheduled_at format (use ISO 8601: YYYY-MM-DDTHH:MM:SSZ)"));
  // A time equal to the current one is refused as well; it has to be later.
  if (*at <= social::UtcTime::now())
    return std::unexpected(ApiError::bad_request("scheduled_at must be in the future"));
  return *social::format_sql_datetime(*at);
}

// ---------------------------------------------------------------------------
// Publishing now

awaitable<Reply> publish_reel(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::PublishReelRequest>(t); });
  if (!body) co_return std::move(body.error());
  if (auto refused = check_platforms(body->platforms)) co_return *refused;
  AppState& state = ctx.state();
  const std::int64_t reel_id = ctx.id();
  // Built before the connection is taken, so the hold covers no more than the checks and the
  // insert.
  const auto rows = new_posts(body->platforms);
  // The file path has to leave the callback together with the ids, because the publish tasks
  // started afterwards need both.
  struct Inserted {
    std::string video;
    std::vector<std::int64_t> ids;
  };
  // Every platform is checked before the first row is written, and the rows
  // go in together: a refused request leaves nothing behind.
  auto made = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<Inserted, ApiError> {
    // The file check and the insert share one hold of the connection, so the rows are written on
    // the strength of a check made just before.
    auto video = rendered_reel_file(conn, reel_id);
    if (!video) return std::unexpected(video.error());
    auto ids = db::insert_pending_posts(conn, reel_id, rows);
    if (!ids) return std::unexpected(post_insert_error(ids.error()));
    return Inserted{std::move(*video), std::move(*ids)};
  });
  if (!made) co_return made.error();
  // The ids are matched by position: with two platforms and the ids 7 and 8, the first platform in
  // the map publishes post 7 and the second post 8. This holds because new_posts walked the same
  // unchanged map and the insert answers one id per row in order.
  std::size_t i = 0;
  for (const auto& [platform, content] : body->platforms)
    social::spawn_publish_task(ctx.state_ptr(), social::PublishRun{.post_id = made->ids[i++],
                                                                   .platform = platform,
                                                                   .video_path = made->video,
                                                                   .content = content,
                                                                   .thumbnail_time = body->thumbnail_time});
  // The tasks have been started but not waited for. The answer carries the ids, and how each post
  // turned out has to be read later, for example from the reel's list of posts.
  ojson out = ojson::object();
  model::serialize_post_ids(out, made->ids);
  co_return post_json_reply(out);
}

awaitable<Reply> publish_post_now(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t post_id = ctx.id();
  // The callback does the checks and the change of state, and returns a complete description of
  // the run. The task is started outside, once the connection has been released.
  auto run = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<social::PublishRun, ApiError> {
    auto post = db::get_social_post(conn, post_id);
    if (!post || !*post) return std::unexpected(ApiError::not_found(fmt::format("post {} not found", post_id)));
    const model::SocialPost& p = **post;
    // Both fields must match. A scheduled post that is still waiting for its time is refused, as
    // is one that has already left the scheduled state.
    if (p.status != "scheduled" || p.scheduled_status != "missed")
      return std::unexpected(ApiError::bad_request("publish-now is only available for missed scheduled posts"));
    auto reel = db::get_social_reel(conn, p.reel_id);
    if (!reel || !*reel) return std::unexpected(post_reel_not_found(p.reel_id));
    // The file is looked up again because time has passed since the post was scheduled, and it may
    // have been removed meanwhile.
    auto video = social::require_reel_output(std::move((*reel)->output_path));
    if (!video) return std::unexpected(ApiError(video.error()));
    if (!reel_file_present(*video)) return std::unexpected(ApiError::not_found("reel video file not found on disk"));
    // The post changes state only after the other checks have passed, so a refused request leaves
    // it as missed and it can be tried again. If the change fails, no task is started.
    if (auto fired = db::fire_scheduled_post(conn, post_id); !fired)
      return std::unexpected(ApiError::database(fired.error()));
    // The content is rebuilt from the stored post, since this request carries no body. The
    // platform and thumbnail time come from the same row.
    return social::PublishRun{.post_id = post_id,
                              .platform = p.platform,
                              .video_path = std::move(*video),
                              .content = social::content_of_post(p, true),
                              .thumbnail_time = p.thumbnail_time};
  });
  if (!run) co_return run.error();
  // The task is given the shared state pointer, not the request context, because it may go on
  // after this request has been answered.
  social::spawn_publish_task(ctx.state_ptr(), std::move(*run));
  co_return ok_post_reply(post_id);
}

awaitable<Reply> retry_post(RequestContext& ctx) {
  // The checks, the change of state and the new attempt belong to retry_social_post. This handler
  // passes its JSON on unchanged and turns its error into a reply.
  auto done = co_await social::retry_social_post(ctx.state_ptr(), ctx.id());
  if (!done) co_return ApiError(done.error());
  co_return post_json_reply(*done);
}

awaitable<Reply> list_reel_posts(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t reel_id = ctx.id();
  auto posts = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<ojson, ApiError> {
    auto reel = db::get_social_reel(conn, reel_id);
    // The reel is looked up first so that an unknown id answers not found, while a known reel
    // without posts answers an empty list.
    if (!reel || !*reel) return std::unexpected(post_reel_not_found(reel_id));
    auto rows = db::list_reel_posts(conn, reel_id);
    if (!rows) return std::unexpected(ApiError::database(rows.error()));
    ojson out = ojson::array();
    for (const auto& p : *rows) out.push_back(model::to_json(p));
    return out;
  });
  if (!posts) co_return posts.error();
  co_return post_json_reply(*posts);
}

// ---------------------------------------------------------------------------
// Scheduling

awaitable<Reply> schedule_reel(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::ScheduleReelRequest>(t); });
  if (!body) co_return std::move(body.error());
  if (auto refused = check_platforms(body->platforms)) co_return *refused;
  // The time is checked before the connection is taken, so a bad or past date costs no database
  // work.
  auto at = future_scheduled_at(body->scheduled_at);
  if (!at) co_return at.error();
  AppState& state = ctx.state();
  const std::int64_t reel_id = ctx.id();
  const auto rows = new_posts(body->platforms);
  auto ids = co_await with_shared_db(state, [&](db::Db& conn) -> std::expected<std::vector<std::int64_t>, ApiError> {
    // The rendered file must exist already when the post is scheduled. Just the result of the
    // check matters here; the path is dropped.
    if (auto video = rendered_reel_file(conn, reel_id); !video) return std::unexpected(video.error());
    // The callback reads the rows and the time by reference. They live in this coroutine until the
    // awaited call has finished. As with publishing now, a platform with an open post ends in a
    // conflict.
    auto made = db::insert_scheduled_posts(conn, reel_id, rows, *at, body->thumbnail_time);
    if (!made) return std::unexpected(post_insert_error(made.error()));
    return std::move(*made);
  });
  if (!ids) co_return ids.error();
  ojson out = ojson::object();
  model::serialize_post_ids(out, *ids);
  // The time is answered in its stored form, which may be written differently from what the client
  // sent.
  out["scheduled_at"] = *at;
  co_return post_json_reply(out);
}

awaitable<Reply> reschedule_post(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::RescheduleRequest>(t); });
  if (!body) co_return std::move(body.error());
  // Runs the same check as the first scheduling, so a post cannot be moved to a time that has
  // passed.
  auto at = future_scheduled_at(body->scheduled_at);
  if (!at) co_return at.error();
  const std::int64_t post_id = ctx.id();
  auto changed =
      co_await with_shared_db(ctx.state(), [&](db::Db& conn) { return db::reschedule_post(conn, post_id, *at); });
  if (!changed) co_return ApiError::database(changed.error());
  // The update reports how many rows it changed. Zero is no database error: it means that no post
  // with this id could be rescheduled, and the answer is not found.
  if (*changed == 0) co_return scheduled_post_not_found(post_id);
  co_return scheduled_ok_reply();
}

awaitable<Reply> cancel_post(RequestContext& ctx) {
  const std::int64_t post_id = ctx.id();
  auto changed =
      co_await with_shared_db(ctx.state(), [&](db::Db& conn) { return db::cancel_scheduled_post(conn, post_id); });
  if (!changed) co_return ApiError::database(changed.error());
  // Zero changed rows is read as in reschedule_post: there was no scheduled post with this id to
  // cancel.
  if (*changed == 0) co_return scheduled_post_not_found(post_id);
  co_return scheduled_ok_reply();
}

awaitable<Reply> list_scheduled_posts(RequestContext& ctx) {
  auto posts = co_await with_shared_db(ctx.state(), [](db::Db& conn) { return db::list_scheduled_posts(conn); });
  if (!posts) co_return ApiError::database(posts.error());
  // Starts as an array, so with no scheduled posts the client gets [] and not null.
  ojson out = ojson::array();
  for (const auto& p : *posts) out.push_back(model::to_json(p));
  co_return post_json_reply(out);
}

}  // namespace

// Joins the handlers of three source files in one group. The two routes marked BodyUse::none work
// from the id in the path and read no body. The callback has a guard of its own because the
// browser arrives there from the platform and does not bring the agent's token; a route added
// without a guard keeps the default one.
RouteGroup social_publish_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/social-accounts", list_social_accounts},
      {"POST", "/api/social-accounts/connect/{platform}", connect_social_account},
      {"DELETE", "/api/social-accounts/{id}", delete_social_account},
      {"POST", "/api/social-reels/{id}/generate-content", generate_social_content},
      {"POST", "/api/social-reels/{id}/publish", publish_reel},
      {"GET", "/api/social-reels/{id}/posts", list_reel_posts},
      {"POST", "/api/social-posts/{id}/retry", retry_post, BodyUse::none},
      {"GET", "/api/social-posts/scheduled", list_scheduled_posts},
      {"POST", "/api/social-reels/{id}/schedule", schedule_reel},
      {"PUT", "/api/social-posts/{id}/reschedule", reschedule_post},
      {"DELETE", "/api/social-posts/{id}/cancel", cancel_post},
      {"POST", "/api/social-posts/{id}/publish-now", publish_post_now, BodyUse::none},
      {.method = "GET",
       .path = "/api/social-accounts/callback/{platform}",
       .handler = social_oauth_callback_page,
       .guard = Guard::cors_only},
  };
  return {RouteOwner::social_publishing, rows};
}

}  // namespace vantorel::server
