/*
 * Periodically turns scheduled posts into publish runs. Each pass makes one visit to the shared
 * database, where late posts are marked missed and due ones are fired, and collects the runs to
 * start. After the visit each run is spawned as a detached task, so a slow upload doesn't hold up
 * the loop. The loop awaits one pass before it begins the next, and it ends when the wait between
 * passes reports shutdown.
 */
#include "social/scheduler.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "db/posts.hpp"
#include "db/reels.hpp"
#include "infra/async_race.hpp"
#include "infra/env.hpp"
#include "infra/log.hpp"
#include "social/post_helpers.hpp"
#include "social/publish_task.hpp"

namespace vantorel::social {

namespace {

constexpr std::chrono::milliseconds kDefaultSchedulerTick{30000};

// Step one of a tick: the posts more than 15 minutes late become missed,
// each announced with "schedule-missed".
void mark_missed_posts(db::Db& conn, const AppState& state) {
  auto overdue = db::list_overdue_posts(conn);
  if (!overdue) {
    log::warn(fmt::format("[scheduler] failed to query overdue posts: {}", overdue.error().message));
    // Only this step is given up; the pass still goes on to the due posts.
    return;
  }
  for (const auto& post : *overdue) {
    if (auto marked = db::mark_post_missed(conn, post.id); !marked) {
      log::warn(fmt::format("[scheduler] failed to mark post {} as missed: {}", post.id, marked.error().message));
      // A post that could not be marked is not announced either, so the event is sent only after a
      // successful write.
      continue;
    }
    log::info(fmt::format("[scheduler] post {} ({}) marked as missed", post.id, post.platform));
    auto reel = db::get_social_reel(conn, post.reel_id);
    // The title is optional in the event: a reel that is gone or can't be read leaves it empty,
    // and the post is announced all the same.
    const std::optional<std::string> title = reel && *reel ? (*reel)->title : std::nullopt;
    publish_event(state, schedule_missed_event(post.id, post.platform, title, post.scheduled_at));
  }
}

// Step two: the posts whose time has come become "pending"; the runs to
// start once the connection is released. A post whose reel is gone or has
// no finished render fails at once instead of waiting for nothing.
std::vector<PublishRun> fire_due_posts(db::Db& conn, const AppState& state) {
  std::vector<PublishRun> runs;
  auto due = db::list_due_posts(conn);
  if (!due) {
    log::warn(fmt::format("[scheduler] failed to query due posts: {}", due.error().message));
    return runs;
  }
  for (const auto& post : *due) {
    // The post is fired before its reel is looked at, and a run is queued only if that write
    // succeeded. When it fails, the post is skipped for this pass.
    if (auto fired = db::fire_scheduled_post(conn, post.id); !fired) {
      log::warn(fmt::format("[scheduler] failed to fire post {}: {}", post.id, fired.error().message));
      continue;
    }
    log::info(fmt::format("[scheduler] firing post {} ({}) for reel {}", post.id, post.platform, post.reel_id));
    auto reel = db::get_social_reel(conn, post.reel_id);
    // The output path is tested here because the run built below dereferences it unchecked.
    if (!reel || !*reel || (*reel)->render_status != "done" || !(*reel)->output_path) {
      const std::string message = fmt::format("reel {} is gone or not rendered", post.reel_id);
      log::warn(fmt::format("[scheduler] post {} failed: {}", post.id, message));
      (void)db::write_post_state(conn, post.id, "failed", message, 0.0, std::nullopt, std::nullopt);
      publish_event(state, social_post_progress_event(post.id, post.platform, 0.0, "failed", std::nullopt, message));
      continue;
    }
    runs.push_back(PublishRun{.post_id = post.id,
                              .platform = post.platform,
                              .video_path = *(*reel)->output_path,
                              .content = content_of_post(post, true),
                              .thumbnail_time = post.thumbnail_time});
  }
  return runs;
}

}  // namespace

std::chrono::milliseconds scheduler_tick() {
  auto text = env::get_nonempty("VANTOREL_SCHEDULER_TICK_MS");
  if (!text) return kDefaultSchedulerTick;
  long long ms = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  // The whole text must be a positive number: "500" gives 500 ms, while "500ms", "0", "-5" and a
  // value too large for long long fall back to the default.
  if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return kDefaultSchedulerTick;
  return std::chrono::milliseconds(ms);
}

awaitable<void> run_scheduler_pass(std::shared_ptr<AppState> state) {
  // Only database work and event sends while the connection is held; the
  // uploads start after it is released.
  auto runs = co_await with_shared_db(*state, [&](db::Db& conn) {
    // Overdue posts are handled first within the same hold, so the query for due posts sees the
    // rows as the marking left them.
    mark_missed_posts(conn, *state);
    return fire_due_posts(conn, *state);
  });
  for (auto& run : runs) spawn_publish_task(state, std::move(run));
}

awaitable<void> run_post_scheduler(std::shared_ptr<AppState> state) {
  auto shutdown = state->shutdown_flag->subscribe();
  const auto period = scheduler_tick();
  // Starting at the current time makes the first pass run without waiting a full period.
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // After a pass that outlasted its period the difference is negative; it is raised to zero, and
    // shutdown is still checked through the same call.
    const auto wait =
        std::max(next_tick - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    if (co_await wait_or_shutdown(shutdown, wait)) co_return;
    // The next tick is counted from the planned time, not from the end of the pass, so the rhythm
    // doesn't drift. With a 30 s period and a first pass lasting 70 s, the ticks of 30 and 60 s
    // follow at once, and the loop then waits for 90 s.
    next_tick += period;
    co_await run_scheduler_pass(state);
  }
}

}  // namespace vantorel::social
