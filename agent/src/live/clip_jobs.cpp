/*
 * Cuts a clip out of the active recording, stores it and hands back the id of the new row. The
 * three functions are layers: spawn_clip_job detaches a coroutine around run_clip_job, which adds
 * the logging around cut_and_store_clip. The shared pointers are moved down through the layers,
 * while cut_and_store_clip takes the state by reference, so its caller must keep the state alive
 * until the await ends.
 */
#include "live/clip_jobs.hpp"

#include "clip/trigger.hpp"
#include "core/app_state.hpp"
#include "core/task_spawner.hpp"
#include "infra/log.hpp"

namespace vantorel {

awaitable<Result<StoredCut>> cut_and_store_clip(std::shared_ptr<ClipEngine> engine, AppState& state, ClipJob job) {
  // Arguments are named before they are awaited: a temporary inside a
  // co_await expression is destroyed twice by this compiler.
  Result<ExtractedClip> cut = fail("no cut");
  // With a span, seconds_back is not passed on and has no effect.
  if (job.span) {
    cut = co_await trigger_clip_range(std::move(engine), job.trigger, job.label, job.span->start, job.span->end,
                                      std::move(job.metadata));
  } else {
    ClipRequest request{job.trigger, job.label, job.seconds_back, std::move(job.metadata)};
    cut = co_await trigger_clip(state.pool, std::move(engine), std::move(request));
  }
  if (!cut) co_return fail(cut.error());
  // The label is needed a second time here, so neither branch above may move it out of the job;
  // the metadata has been moved by now.
  auto created = co_await library::create_clip(state, *cut, job.label);
  // A failed row insert travels inside the success value, so that callers can tell "no cut" from
  // "cut, but no row".
  co_return StoredCut{std::move(*cut), std::move(created)};
}

awaitable<Result<std::int64_t>> run_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state,
                                             TriggerType trigger, std::optional<std::string> label,
                                             nlohmann::json metadata) {
  ClipJob job{trigger, label, std::move(metadata)};
  auto done = co_await cut_and_store_clip(std::move(engine), *state, std::move(job));
  const std::string trigger_text(as_text(trigger));
  if (!done) {
    // A refusal is logged as info and other failures as a warning; the caller gets the same error
    // either way.
    if (is_refusal(done.error().kind))
      log::info("clip job ended without a clip", {{"trigger", trigger_text}, {"reason", done.error().message}});
    else
      log::warn("clip job failed", {{"trigger", trigger_text}, {"error", done.error().context("cut clip").message}});
    co_return fail(done.error());
  }
  if (!done->created) co_return fail(done->created.error());
  log::info("clip stored",
            {{"trigger", trigger_text}, {"clip_id", done->created->id}, {"path", done->created->clip_path}});
  co_return done->created->id;
}

void spawn_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state, TriggerType trigger,
                    std::optional<std::string> label, nlohmann::json metadata) {
  // Taken before the call below, because the pointer is moved into the coroutine in the same
  // argument list. The coroutine's frame then keeps the state alive.
  const AppState& owner = *state;
  const std::string trigger_text(as_text(trigger));
  // The lambda takes parameters and captures nothing: parameters move into the coroutine's frame,
  // while captures would die with the temporary lambda at the end of this statement.
  spawn_job(
      owner,
      [](std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state, TriggerType trigger,
         std::optional<std::string> label, nlohmann::json metadata) -> awaitable<void> {
        auto r =
            co_await run_clip_job(std::move(engine), std::move(state), trigger, std::move(label), std::move(metadata));
        (void)r;
      }(std::move(engine), std::move(state), trigger, std::move(label), std::move(metadata)),
      [trigger_text](const std::string& error) {
        log::error("clip job failed", {{"trigger", trigger_text}, {"error", error}});
      });
}

}  // namespace vantorel
