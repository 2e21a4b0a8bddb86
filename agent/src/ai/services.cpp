/*
 * Binds the AI features to the running agent's state. The default hooks forward each operation to
 * the clip engine, the library jobs or the chat analyzer through a raw pointer to AppState, so the
 * state must outlive the hooks. A context gathers what a review or a model call needs, partly as
 * addresses inside that same state and partly as shared handles. The configuration is loaded anew
 * at each request for it, so a long-lived context still sees later changes.
 */
#include "ai/services.hpp"

#include <filesystem>

#include "clip/chat_analyzer.hpp"
#include "clip/extract.hpp"
#include "core/app_state.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "infra/crypto.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "library/cloud.hpp"
#include "library/create.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

std::shared_ptr<AiHooks> default_ai_hooks(AppState& state) {
  auto hooks = std::make_shared<AiHooks>();
  AppState* st = &state;
  // Only success or the error goes back to the caller; the details of the cut are dropped.
  hooks->extract_clip = [st](std::string input, std::string output, double start, double end) -> awaitable<Status> {
    auto cut = co_await extract_clip(st->clip_engine->tools, std::move(input), std::move(output), start, end);
    if (!cut) co_return fail(cut.error());
    co_return Status{};
  };
  // The job environment comes from the state, but its database path is replaced by the caller's,
  // so the subtitles job works on the database the caller is using. The two clean-up hooks below
  // do the same.
  hooks->rebuild_subtitles = [st](std::string db_path, model::Clip clip) -> awaitable<void> {
    library::JobEnv env = library::job_env(*st);
    env.db_path = std::move(db_path);
    co_await library::rebuild_clip_subtitles(std::move(env), std::move(clip));
  };
  hooks->schedule_rejected_cleanup = [st](std::string db_path, std::int64_t clip_id,
                                          std::optional<relay::Access> relay) {
    library::JobEnv env = library::job_env(*st);
    env.db_path = std::move(db_path);
    library::schedule_rejected_clip_cleanup(std::move(env), clip_id, std::move(relay));
  };
  hooks->replace_stale_cloud_copy = [st](std::string db_path, std::int64_t clip_id, std::optional<relay::Access> relay,
                                         bool had_copy) {
    library::JobEnv env = library::job_env(*st);
    env.db_path = std::move(db_path);
    library::replace_stale_cloud_copy(std::move(env), std::move(relay), clip_id, had_copy);
  };
  hooks->upload_clip_to_cloud = [st](relay::Access relay, std::int64_t clip_id,
                                     std::string clip_path) -> awaitable<Result<std::string>> {
    co_return co_await library::upload_clip_to_cloud(st->pool, std::move(relay), clip_id, std::move(clip_path));
  };
  // The analyzer's mutex is held until the figures are computed, since they are read from its live
  // state.
  hooks->hype_metrics = [st] {
    ChatHypeAnalyzer& a = *st->chat_analyzer;
    std::lock_guard lk(a.mutex);
    return hype_metrics(a);
  };
  hooks->is_live = [st] { return vantorel::is_live(*st->clip_engine); };
  // The anchor the clip engine cuts by (the time in the recording's name, or
  // when the file was first seen), not the start of the live period: a
  // stream row opened before the recording, or resumed, starts elsewhere.
  hooks->recording_anchor_ms = [st]() -> std::optional<std::int64_t> {
    // A recording can be active while its start is still unset; the result is then empty as well.
    const ClipEngine& e = *st->clip_engine;
    std::shared_lock lk(e.recording_mutex);
    if (!e.recording.active_recording) return std::nullopt;
    return e.recording.recording_start_ms;
  };
  // Path and start are read under one shared lock, so they belong to the same recording. Two
  // separate calls could straddle a change of recording and pair one file with the other's start.
  hooks->active_recording = [st]() -> std::optional<RecordingAnchor> {
    const ClipEngine& e = *st->clip_engine;
    std::shared_lock lk(e.recording_mutex);
    if (!e.recording.active_recording || !e.recording.recording_start_ms) return std::nullopt;
    return RecordingAnchor{*e.recording.active_recording, *e.recording.recording_start_ms};
  };
  // Stands in until the owner of the clip jobs installs its own hook; until then every call fails
  // with this message.
  hooks->cut_and_store_clip = [](TriggerType, std::optional<std::string>, nlohmann::json,
                                 std::optional<RecordingSpan>) -> awaitable<Result<CutClip>> {
    co_return fail("clip jobs are not installed");
  };
  return hooks;
}

void AiContext::publish(SseKind kind, std::string data) const {
  if (events) events->send(SseEvent{kind, std::move(data)});
}

// The hooks handle is copied here, so a context made before state.ai_hooks is pointed at another
// set keeps the earlier one.
AiContext ai_context(AppState& state) {
  AiContext ctx;
  ctx.executor = state.executor;
  ctx.pool = &state.pool;
  ctx.db_path = state.db_path;
  ctx.config = state.config;
  ctx.secret_key = &state.secret_key;
  ctx.events = &state.event_bus;
  ctx.relay_status = &state.relay_ai_status;
  ctx.hooks = state.ai_hooks;
  ctx.jobs = state.jobs;
  return ctx;
}

// Works on a copy, so the changed db_path never reaches the shared configuration.
Config effective_config(const AiContext& ctx) {
  Config c = *ctx.config->load();
  c.db_path = ctx.db_path;  // the credit rows go where the agent's data is
  return c;
}

}  // namespace vantorel::ai
