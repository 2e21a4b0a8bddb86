#include "live/clip_jobs.hpp"

#include "clip/trigger.hpp"
#include "core/app_state.hpp"
#include "core/task_spawner.hpp"
#include "infra/log.hpp"
#include "library/create.hpp"

namespace vantorel {

namespace {

// The refusals of a trigger that is not a fault: nothing live, the cooldown,
// no recording to cut from.
bool is_refusal(const std::string& error) {
  return error == kNotLive || error == "cooldown active" || error == "no active recording" ||
         error == "no timestamp mapping";
}

}  // namespace

awaitable<Result<std::int64_t>> run_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state,
                                             TriggerType trigger, std::optional<std::string> label,
                                             nlohmann::json metadata) {
  ClipRequest request{trigger, label, std::nullopt, std::move(metadata)};
  auto cut = co_await trigger_clip(state->pool, engine, std::move(request));
  if (!cut) {
    const std::string trigger_text(as_text(trigger));
    if (is_refusal(cut.error()))
      log::info("clip job ended without a clip", {{"trigger", trigger_text}, {"reason", cut.error()}});
    else
      log::warn("clip job failed", {{"trigger", trigger_text}, {"error", cut.error()}});
    co_return fail(cut.error());
  }
  auto created = co_await library::create_clip(*state, *cut, label);
  if (!created) co_return fail(created.error());
  log::info("clip stored",
            {{"trigger", std::string(as_text(trigger))}, {"clip_id", created->id}, {"path", created->clip_path}});
  co_return created->id;
}

void spawn_clip_job(std::shared_ptr<ClipEngine> engine, std::shared_ptr<AppState> state, TriggerType trigger,
                    std::optional<std::string> label, nlohmann::json metadata) {
  const AppState& owner = *state;
  const std::string trigger_text(as_text(trigger));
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
