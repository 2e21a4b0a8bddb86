#include "ai/services.hpp"

#include <filesystem>

#include "clip/chat_analyzer.hpp"
#include "clip/extract.hpp"
#include "clip/trigger.hpp"
#include "db/clips.hpp"
#include "db/json.hpp"
#include "db/schema.hpp"
#include "infra/crypto.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "state.hpp"

namespace vantorel::ai {

std::shared_ptr<AiHooks> default_ai_hooks(AppState& state) {
  auto hooks = std::make_shared<AiHooks>();
  AppState* st = &state;
  hooks->extract_clip = [st](std::string input, std::string output, double start, double end) -> awaitable<Status> {
    auto cut = co_await extract_clip(st->clip_engine->tools, std::move(input), std::move(output), start, end);
    if (!cut) co_return fail(cut.error());
    co_return Status{};
  };
  hooks->rebuild_subtitles = [](std::string, db::Clip) -> awaitable<void> { co_return; };
  hooks->schedule_rejected_cleanup = [](std::string, std::int64_t clip_id, RelayLogin) {
    log::warn("rejected clip clean-up is not available in this build", {{"clip_id", clip_id}});
  };
  hooks->upload_clip_to_cloud = [](RelayLogin, std::int64_t, std::string) -> awaitable<Result<std::string>> {
    co_return fail("cloud upload is not available in this build");
  };
  hooks->hype_metrics = [st] {
    ChatHypeAnalyzer& a = *st->chat_analyzer;
    std::lock_guard lk(a.mutex);
    return hype_metrics(a);
  };
  hooks->is_live = [st] { return vantorel::is_live(*st->clip_engine); };
  hooks->recording_anchor_ms = [st]() -> std::optional<std::int64_t> {
    const ClipEngine& e = *st->clip_engine;
    {
      std::shared_lock lk(e.recording_mutex);
      if (!e.recording.active_recording) return std::nullopt;
    }
    std::lock_guard lk(e.live_mutex);
    if (!e.live.live_since_ms || e.live.live_mode != "recording") return std::nullopt;
    return e.live.live_since_ms;
  };
  hooks->trigger_clip_range = [st](double start, double end, std::string label,
                                   std::string metadata) -> awaitable<Result<CutClip>> {
    // The clip engine's own range cut: its live check, file name and ffmpeg runner.
    std::optional<nlohmann::json> meta;
    if (auto parsed = db::parse_json(metadata)) meta = std::move(*parsed);
    auto cut = co_await vantorel::trigger_clip_range(st->clip_engine, TriggerType::AiDecision, label, start, end, meta);
    if (!cut) co_return fail(cut.error());
    CutClip clip;
    clip.file_path = cut->path;
    clip.duration = cut->duration;
    clip.size = cut->size;
    clip.recording_path = cut->recording_path;
    clip.start_seconds = cut->start_seconds;
    clip.end_seconds = cut->end_seconds;
    clip.metadata = std::move(metadata);
    co_return clip;
  };
  hooks->create_clip = [st](std::string label, CutClip clip) -> awaitable<void> {
    auto stream_id = st->current_stream_id.get();
    auto stored = co_await blocking(st->pool, [&]() -> Result<std::optional<db::Clip>> {
      auto conn = db::open_db(st->db_path);
      if (!conn) return fail(conn.error());
      auto id = db::insert_clip(*conn, stream_id, clip.recording_path, clip.file_path, clip.start_seconds,
                                clip.end_seconds, "ai_decision", label, clip.metadata);
      if (!id) return fail(id.error());
      return db::get_clip(*conn, *id);
    });
    if (!stored) {
      log::warn("failed to store clip", {{"error", stored.error().message}});
      co_return;
    }
    if (!*stored) co_return;
    publish_event(*st, SseEvent{SseKind::NewClip, db::serialize_clip(**stored)});
    if (!st->review_queue.try_send((*stored)->id))
      log::warn("failed to enqueue clip for AI review", {{"clip_id", (*stored)->id}, {"error", "queue closed"}});
  };
  return hooks;
}

void AiContext::publish(SseKind kind, std::string data) const {
  if (events) events->send(SseEvent{kind, std::move(data)});
}

AiContext ai_context(AppState& state) {
  AiContext ctx;
  ctx.executor = state.executor;
  ctx.pool = &state.pool;
  ctx.db_path = state.db_path;
  ctx.config = state.config;
  ctx.secret_key = state.secret_key;
  ctx.events = &state.event_bus;
  ctx.relay_status = &state.relay_ai_status;
  ctx.hooks = state.ai_hooks;
  return ctx;
}

awaitable<Result<Config>> load_effective(const AiContext& ctx) {
  co_return co_await blocking(*ctx.pool, [&]() -> Result<Config> {
    auto conn = db::open_db(ctx.db_path);
    if (!conn) return fail(conn.error());
    Config c = load_effective_config(*conn, *ctx.secret_key);
    c.db_path = ctx.db_path;  // the credit rows go where the agent's data is
    return c;
  });
}

}  // namespace vantorel::ai
