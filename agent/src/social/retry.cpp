/*
 * Starts a failed post over in two stages. The first runs inside one database callback: it checks
 * the post and its reel, reopens the post and builds the PublishRun from the stored rows. The
 * second hands that run to a detached publish task and answers at once, so the reply tells that
 * the attempt began, not how it ended.
 */
#include "social/retry.hpp"

#include <fmt/format.h>

#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "social/post_helpers.hpp"
#include "social/publish_task.hpp"

namespace vantorel::social {

awaitable<Result<model::ojson>> retry_social_post(std::shared_ptr<AppState> state, std::int64_t post_id) {
  auto database = [](const Error& e) { return Error{ErrorKind::Database, e.message}; };
  auto checked = co_await with_shared_db(*state, [&](db::Db& conn) -> Result<PublishRun> {
    auto post = db::get_social_post(conn, post_id);
    if (!post) return fail(database(post.error()));
    if (!*post) return fail(ErrorKind::NotFound, fmt::format("post {} not found", post_id));
    if ((*post)->status != "failed")
      return fail(ErrorKind::BadInput, fmt::format("post is not in failed status (current: {})", (*post)->status));
    // Whatever keeps the reel from being read, it is gone for this post.
    auto reel = db::get_social_reel(conn, (*post)->reel_id);
    if (!reel || !*reel) return fail(ErrorKind::NotFound, fmt::format("reel {} not found", (*post)->reel_id));
    if ((*reel)->render_status != "done") return fail(ErrorKind::BadInput, "reel is not rendered");
    auto video = require_reel_output(std::move((*reel)->output_path));
    if (!video) return fail(video.error());
    // Reopening comes after every check, so an earlier refusal leaves the row as it was. A
    // Conflict keeps its own kind for the caller; other failures are reported as Database errors.
    if (auto up = db::reopen_failed_post(conn, post_id, (*post)->reel_id, (*post)->platform); !up)
      return fail(up.error().kind == ErrorKind::Conflict ? up.error() : database(up.error()));
    return PublishRun{.post_id = post_id,
                      .platform = (*post)->platform,
                      .video_path = std::move(*video),
                      .content = content_of_post(**post, false),
                      .thumbnail_time = std::nullopt};
  });
  if (!checked) co_return fail(checked.error());
  // Reached only once the callback has returned a run, so the task is spawned outside the hold of
  // the connection.
  spawn_publish_task(state, std::move(*checked));
  model::ojson reply = model::ojson::object();
  reply["ok"] = true;
  reply["post_id"] = post_id;
  co_return reply;
}

}  // namespace vantorel::social
