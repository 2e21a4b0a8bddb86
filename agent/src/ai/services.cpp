#include "ai/services.hpp"

#include <filesystem>

#include "db/clips.hpp"
#include "db/schema.hpp"
#include "infra/crypto.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "state.hpp"

namespace vantorel::ai {

namespace {

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One stream-copy cut with ffmpeg; a second try without the fast-start flag.
Status run_ffmpeg_cut(const std::string& input, const std::string& output, double start, double end) {
  if (!std::filesystem::exists(input)) return fail("recording not found: " + input);
  std::string last;
  for (bool faststart : {true, false}) {
    ProcessOptions opts;
    opts.argv = {ffmpeg_path(),
                 "-hide_banner",
                 "-loglevel",
                 "error",
                 "-y",
                 "-ss",
                 fmt::format("{:.3f}", start),
                 "-i",
                 input,
                 "-t",
                 fmt::format("{:.3f}", end - start),
                 "-c",
                 "copy"};
    if (faststart) {
      opts.argv.push_back("-movflags");
      opts.argv.push_back("+faststart");
    }
    opts.argv.push_back(output);
    opts.pipe_stdout = false;
    auto run = run_capture(opts, std::chrono::minutes(10));
    if (!run) {
      last = run.error().message;
      continue;
    }
    if (run->status == 0 && !run->timed_out) return {};
    last = run->timed_out ? std::string("ffmpeg timed out") : "ffmpeg failed: " + run->err;
  }
  return fail(last);
}

}  // namespace

std::shared_ptr<AiHooks> default_ai_hooks(AppState& state) {
  auto hooks = std::make_shared<AiHooks>();
  AppState* st = &state;
  hooks->extract_clip = [st](std::string input, std::string output, double start, double end) -> awaitable<Status> {
    co_return co_await blocking(st->pool, [&] { return run_ffmpeg_cut(input, output, start, end); });
  };
  hooks->rebuild_subtitles = [](std::string, db::Clip) -> awaitable<void> { co_return; };
  hooks->schedule_rejected_cleanup = [](std::string, std::int64_t clip_id, RelayLogin) {
    log::warn("rejected clip clean-up is not available in this build", {{"clip_id", clip_id}});
  };
  hooks->upload_clip_to_cloud = [](RelayLogin, std::int64_t, std::string) -> awaitable<Result<std::string>> {
    co_return fail("cloud upload is not available in this build");
  };
  hooks->hype_metrics = [] { return HypeMetrics{}; };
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
    std::optional<std::string> recording;
    {
      std::shared_lock lk(st->clip_engine->recording_mutex);
      recording = st->clip_engine->recording.active_recording;
    }
    if (!recording) co_return fail("no active recording");
    CutClip clip;
    clip.recording_path = *recording;
    clip.start_seconds = start;
    clip.end_seconds = end;
    clip.metadata = std::move(metadata);
    const std::string clips_dir = current_clips_dir(*st->clip_engine);
    clip.file_path = (std::filesystem::path(clips_dir) / fmt::format("{}_{}.mp4", label, wall_ms())).string();
    std::filesystem::create_directories(clips_dir);
    auto cut = co_await st->ai_hooks->extract_clip(clip.recording_path, clip.file_path, start, end);
    if (!cut) co_return fail(cut.error());
    std::error_code ec;
    clip.size = std::filesystem::file_size(clip.file_path, ec);
    clip.duration = end - start;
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
