/*
 * Talks to the relay about one clip at a time and writes the outcome to the clip's row, so the row
 * names a copy after the relay has confirmed one and stops naming it after a confirmed delete. The
 * upload and delete helpers only speak to the relay; the run, replace and clean-up coroutines add
 * the database and file steps around them. Their spawn counterparts detach them on the executor.
 * Since a job may wait a long time, the later ones read the row or the configuration again before
 * acting on it.
 */
#include "library/cloud.hpp"

#include <boost/asio/steady_timer.hpp>

#include <filesystem>

#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "infra/log.hpp"
#include "infra/spawn.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// The object's name: the path's last real component, else "clip_{id}.mp4".
std::string upload_name(const std::string& path, std::int64_t clip_id) {
  // Normalising first folds away "." and ".." parts. A trailing slash leaves an empty filename, so
  // the parent's is taken: "clips/7/" gives "7". A bare "/" is still empty after that and falls
  // through to the clip_{id} name.
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();
  if (name.empty() || name == "." || name == ".." || name == "/") return "clip_" + std::to_string(clip_id) + ".mp4";
  return text::utf8_lossy(name);
}

}  // namespace

JobEnv job_env(const AppState& state) {
  JobEnv env;
  env.executor = state.executor;
  env.jobs = state.jobs;
  // Borrowed, unlike the shared pointers around it: the pool has to outlive every job that holds
  // this environment.
  env.pool = &state.pool;
  env.db_path = state.db_path;
  env.tools = state.clip_engine ? state.clip_engine->tools : default_media_tools();
  env.encoders = state.encoders;
  env.config = state.config;
  return env;
}

bool cloud_upload_enabled(const Config& config) { return setting_on(config, "cloud_upload_enabled"); }

// H264 doubles as "leave the file as it is": run_clip_cloud_upload transcodes for any other codec
// and skips the step for this one.
VideoCodec configured_upload_codec(const Config& config) {
  auto v = setting_text(config, "upload_encoding");
  if (!v) return VideoCodec::H264;
  return parse_video_codec(*v);
}

// The inverse view of that convention: H264 is stored as "copy", because no transcode took place.
std::string_view codec_text(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H265: return "h265";
    case VideoCodec::Av1: return "av1";
    case VideoCodec::H264: break;
  }
  return "copy";
}

awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, relay::Access relay, std::int64_t clip_id,
                                                    std::string file_path) {
  // Worked out before file_path is moved into the call below, which would leave nothing to name
  // the object after.
  std::string name = upload_name(file_path, clip_id);
  co_return co_await relay::upload_to_cloud(pool, relay, relay::CloudKind::Clip, clip_id, std::move(file_path),
                                            std::move(name));
}

awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, relay::Access relay, std::int64_t clip_id) {
  // Three outcomes: no answer becomes an error with context, an answer that cloud_copy_gone
  // accepts is success, and the rest turn into an error carrying status and body. Callers clear
  // the row on success alone.
  auto r = co_await relay::send_cloud_delete(pool, relay, relay::CloudKind::Clip, clip_id);
  if (!r) co_return fail(r.error().context("failed to delete clip from cloud"));
  if (relay::cloud_copy_gone(*r)) co_return Status{};
  co_return fail("relay returned " + http::status_text(r->status) + " for cloud clip delete: " + r->body);
}

// Holds env and job by value, so they live in the coroutine's frame across each wait. The order is
// transcode, upload, row, subtitle, then removal of the temporary file, which must come last
// because the upload reads it.
awaitable<void> run_clip_cloud_upload(JobEnv env, CloudUpload job) {
  std::string file = job.clip_path;
  VideoCodec uploaded = VideoCodec::H264;
  if (job.codec != VideoCodec::H264) {
    // Without an encoder check the default-constructed support is used, which leaves the transcode
    // to software encoders.
    EncoderSupport encoders;
    if (env.encoders) encoders = co_await env.encoders->support();
    auto t = co_await transcode_for_upload(env.tools, job.clip_path, job.codec, encoders.gpu);
    if (t) {
      // File and codec change together, and only on success. A failed transcode therefore uploads
      // the original and records "copy", whatever codec was asked for.
      file = t->first;
      uploaded = job.codec;
    } else {
      log::warn("transcode failed for clip " + std::to_string(job.clip_id) + ", uploading original: " + t.error());
    }
  }
  auto key = co_await upload_clip_to_cloud(*env.pool, job.relay, job.clip_id, file);
  if (!key) {
    log::warn("cloud upload failed for clip " + std::to_string(job.clip_id) + ": " + key.error().message);
  } else {
    const std::string encoding(codec_text(uploaded));
    (void)co_await db::with_job_db(*env.pool, env.db_path, [&](db::Db& conn) {
      return db::set_clip_cloud_copy(conn, job.clip_id, *key, encoding);
    });
    // Reached only when the video is up. A subtitle failure is logged and leaves the stored video
    // key in place.
    if (job.subtitle_path) {
      auto sub = co_await upload_clip_to_cloud(*env.pool, job.relay, job.clip_id, *job.subtitle_path);
      if (!sub) {
        log::warn("subtitle cloud upload failed for clip " + std::to_string(job.clip_id) + ": " + sub.error().message);
      } else {
        (void)co_await db::with_job_db(*env.pool, env.db_path, [&](db::Db& conn) {
          return db::set_clip_cloud_subtitle_url(conn, job.clip_id, *sub);
        });
        log::info("subtitle uploaded to cloud", {{"clip_id", job.clip_id}});
      }
    }
  }
  // The paths differ only after a successful transcode, so the clip's own file is not touched
  // here. This also runs when the upload failed; otherwise the transcoded copy would stay on disk.
  if (file != job.clip_path) {
    co_await blocking(*env.pool, [&] {
      std::error_code ec;
      fs::remove(file, ec);
    });
  }
}

void spawn_clip_cloud_upload(JobEnv env, CloudUpload job) {
  // Copied out first because the order in which call arguments are evaluated is unspecified:
  // reading env.executor in the same call that moves env could see an emptied object. The other
  // spawn functions do the same.
  auto ex = env.executor;
  auto jobs = env.jobs;
  spawn_detached(std::move(ex), "cloud upload", run_clip_cloud_upload(std::move(env), std::move(job)), std::move(jobs));
}

awaitable<void> run_clip_cloud_delete(JobEnv env, relay::Access relay, std::int64_t clip_id) {
  auto r = co_await delete_clip_from_cloud(*env.pool, relay, clip_id);
  if (!r) {
    log::warn("cloud clip delete failed; the cloud copy is kept on record",
              {{"clip_id", clip_id}, {"error", r.error().message}});
    // Returning here keeps cloud_url, so the row still names the copy that may exist and a later
    // delete can be tried.
    co_return;
  }
  (void)co_await db::with_job_db(*env.pool, env.db_path,
                                 [&](db::Db& conn) { return db::clear_clip_cloud_url(conn, clip_id); });
}

void spawn_clip_cloud_delete(JobEnv env, relay::Access relay, std::int64_t clip_id) {
  auto ex = env.executor;
  auto jobs = env.jobs;
  spawn_detached(std::move(ex), "cloud delete", run_clip_cloud_delete(std::move(env), std::move(relay), clip_id),
                 std::move(jobs));
}

namespace {
// Runs after the row has already forgotten the old copy, so a failed delete needs no database step
// and simply ends the job.
awaitable<void> replace_cloud_copy(JobEnv env, relay::Access relay, std::int64_t clip_id) {
  auto gone = co_await delete_clip_from_cloud(*env.pool, relay, clip_id);
  if (!gone) {
    log::warn("cloud copy of a trimmed clip could not be deleted; the clip is left without a copy",
              {{"clip_id", clip_id}, {"error", gone.error().message}});
    co_return;
  }
  // The copy is uploaded only once the old one is gone: the relay keeps one
  // copy per clip, so a delete after the upload would take the new one.
  const std::shared_ptr<const Config> config = env.config->load();
  // The configuration was loaded after the delete, so a switch turned off during that wait is
  // respected.
  if (!cloud_upload_enabled(*config)) co_return;
  // The row is read afresh because the clip may have been deleted, rejected or trimmed again
  // meanwhile. A cloud_url present now means another upload has stored a copy since it was
  // forgotten, and a second one is not sent. The path comes from this read too, so the newest file
  // goes up.
  auto next = co_await db::with_job_db(*env.pool, env.db_path, [&](db::Db& conn) -> std::optional<CloudUpload> {
    auto c = db::get_clip(conn, clip_id);
    if (!c || !*c || (*c)->status != "approved" || !(*c)->clip_path || (*c)->cloud_url) return std::nullopt;
    return CloudUpload{clip_id, *(*c)->clip_path, (*c)->subtitle_path, configured_upload_codec(*config), relay};
  });
  // The outer check covers the database job, the inner one a clip that does not qualify. The
  // upload is awaited inside this job rather than spawned as another.
  if (next && *next) co_await run_clip_cloud_upload(env, std::move(**next));
}
}  // namespace

Result<bool> forget_stale_cloud_copy(db::Db& conn, std::int64_t clip_id) {
  // Asked before the columns are cleared, since afterwards the row can no longer tell. Either
  // failure is returned so that the caller can abandon its transaction.
  auto had = db::clip_has_cloud_copy(conn, clip_id);
  if (!had) return fail(had.error());
  if (auto s = db::forget_clip_cloud_copy(conn, clip_id); !s) return fail(s.error());
  return *had;
}

void replace_stale_cloud_copy(JobEnv env, std::optional<relay::Access> relay, std::int64_t clip_id, bool had_copy) {
  if (!had_copy) return;
  if (!relay) {
    log::info("trimmed clip's cloud copy forgotten (no relay to delete it through)", {{"clip_id", clip_id}});
    return;
  }
  auto ex = env.executor;
  auto jobs = env.jobs;
  spawn_detached(std::move(ex), "cloud replace", replace_cloud_copy(std::move(env), std::move(*relay), clip_id),
                 std::move(jobs));
}

awaitable<void> cleanup_rejected_clip(JobEnv env, std::int64_t clip_id, std::optional<relay::Access> relay,
                                      std::chrono::milliseconds delay) {
  // The clip is looked up after the wait, not before, so what happens to it during the delay
  // decides the outcome.
  asio::steady_timer timer(env.executor, delay);
  co_await timer.async_wait(use_awaitable);
  auto stored = co_await db::with_job_db(*env.pool, env.db_path, [&](db::Db& conn) -> std::optional<model::Clip> {
    auto c = db::get_clip(conn, clip_id);
    if (!c || !*c) return std::nullopt;
    return **c;
  });
  // Flattens two levels: a database job that failed and a row that is missing both become "no
  // clip", and nothing is deleted.
  const std::optional<model::Clip> clip = stored.value_or(std::nullopt);
  if (!clip) co_return;
  // A clip approved within the delay keeps its file and its cloud copy.
  if (clip->status != "rejected") {
    log::debug("skipping rejected cleanup \xE2\x80\x94 status changed", {{"clip_id", clip_id}});
    co_return;
  }
  bool deleted_cloud = false;
  // A failed cloud delete does not stop the local clean-up: cloud_url stays on the row,
  // deleted_cloud stays false for the log, and the files below are still removed.
  if (clip->cloud_url && relay) {
    auto r = co_await delete_clip_from_cloud(*env.pool, *relay, clip_id);
    if (!r) {
      log::warn("failed to delete rejected clip from cloud", {{"clip_id", clip_id}, {"error", r.error().message}});
    } else {
      deleted_cloud = true;
      (void)co_await db::with_job_db(*env.pool, env.db_path,
                                     [&](db::Db& conn) { return db::clear_clip_cloud_url(conn, clip_id); });
    }
  }
  // The lambda captures by reference, which holds because the coroutine waits for it and its frame
  // keeps clip alive. remove returns false without an error code when the file was absent, hence
  // the separate "no such file" text.
  co_await blocking(*env.pool, [&] {
    std::error_code ec;
    if (clip->clip_path) {
      if (fs::remove(*clip->clip_path, ec))
        log::info("deleted rejected clip",
                  {{"clip_id", clip_id}, {"path", *clip->clip_path}, {"deleted_cloud", deleted_cloud}});
      else
        log::debug("failed to remove rejected clip file", {{"clip_id", clip_id},
                                                           {"path", *clip->clip_path},
                                                           {"error", ec ? ec.message() : std::string("no such file")}});
    }
    if (clip->subtitle_path) fs::remove(*clip->subtitle_path, ec);
  });
}

void schedule_rejected_clip_cleanup(JobEnv env, std::int64_t clip_id, std::optional<relay::Access> relay,
                                    std::chrono::milliseconds delay) {
  auto ex = env.executor;
  auto jobs = env.jobs;
  spawn_detached(std::move(ex), "rejected clip clean-up",
                 cleanup_rejected_clip(std::move(env), clip_id, std::move(relay), delay), std::move(jobs));
}

}  // namespace vantorel::library
