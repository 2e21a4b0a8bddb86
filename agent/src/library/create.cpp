/*
 * Turns a finished cut into a stored clip: it gives the clip a row and a file name carrying the
 * row's id, writes subtitles beside it, announces it, and passes it to review or to cloud upload.
 * The row, the file move and the subtitles are handled in one stretch on the shared connection,
 * while syncing, events and spawned jobs stay outside it. Subtitles are optional throughout: a
 * failure there is logged and the clip stands. The rebuild path uses the same subtitle builder for
 * an existing clip, on a job's own connection.
 */
#include "library/create.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "clip/engine.hpp"
#include "clip/watcher.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/shared_db.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "infra/atomic_file.hpp"
#include "infra/log.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"

namespace vantorel::library {

namespace fs = std::filesystem;

namespace {

// What the locked part of create_clip hands on to the rest.
struct Stored {
  // Filled in by hand from the values inserted, not read back from the row, so a column added to
  // the insert has to be set here as well for the event to show it.
  model::Clip record;
  std::optional<std::string> subtitle_path;
  bool upload = false;
  VideoCodec codec = VideoCodec::H264;  // the upload's encoding, read only for an upload
};

// The subtitle steps of a new clip on the shared connection; the SRT path
// when a file was written.
std::optional<std::string> write_new_clip_subtitles(db::Db& conn, const model::Clip& c) {
  // Chunks are looked up by stream, so a clip cut outside a stream has none to find. This and the
  // other early returns mean "no subtitles" and do not fail the clip.
  if (!c.stream_id) {
    log::warn("subtitle generation: no stream_id");
    return std::nullopt;
  }
  const auto rec = parse_recording_start(c.recording_path);
  // A recording name without a readable start counts as 0. The query still runs with that value,
  // after a warning.
  const std::int64_t rec_start = rec.value_or(0);
  const ClipSpanMs span = clip_span_ms(rec_start, c.start_seconds, c.end_seconds);
  log::info("subtitle generation: time range", {{"clip_id", c.id},
                                                {"stream_id", *c.stream_id},
                                                {"rec_start_ms", span.rec_start_ms},
                                                {"clip_start_ms", span.start_ms},
                                                {"clip_end_ms", span.end_ms}});
  if (rec_start == 0)
    log::warn("subtitle generation: could not parse recording start from filename",
              {{"clip_id", c.id}, {"recording_path", c.recording_path}});
  auto built = build_clip_subtitles(conn, *c.stream_id, rec_start, c.start_seconds, c.end_seconds);
  if (!built) {
    log::warn("subtitle generation: query failed", {{"clip_id", c.id}, {"error", built.error().message}});
    return std::nullopt;
  }
  log::info("subtitle generation: chunks found", {{"clip_id", c.id}, {"count", built->chunks}});
  // An empty range is ordinary and logged as info; chunks that merge to no text are unexpected and
  // logged as a warning.
  if (built->chunks == 0) {
    log::info("subtitle generation: no subtitle chunks in range", {{"clip_id", c.id}});
    return std::nullopt;
  }
  if (!built->srt) {
    log::warn("subtitle generation: merge returned empty", {{"clip_id", c.id}});
    return std::nullopt;
  }
  // Derived from the clip path, so the caller must have settled the final file name before
  // calling. The row gets the path only after the file is written and thus does not name a file
  // that failed.
  const std::string path = subtitle_path_for(c.clip_path.value_or("."));
  if (auto w = write_text_file(path, *built->srt); !w) {
    log::warn("failed to write subtitle file", {{"clip_id", c.id}, {"error", w.error().message}, {"path", path}});
    return std::nullopt;
  }
  (void)db::set_clip_subtitle_path(conn, c.id, path);
  log::info("subtitle file saved: " + path, {{"clip_id", c.id}});
  return path;
}

// Writes a new cut's bytes through to the disk (best effort: the move into
// place syncs again and reports a failure).
void sync_new_clip_file(const std::string& path) {
  // A symbolic link at the name makes the open fail and the sync is skipped. Read access is enough
  // for fsync.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // Repeats only when a signal interrupted the call; other errors end the loop and are left to the
  // later move.
  while (::fsync(fd) != 0 && errno == EINTR) {}
  ::close(fd);
}

}  // namespace

Status write_text_file(const std::string& path, std::string_view text) {
  return write_file_atomically(path, text, 0644);
}

// Success does not imply text: srt stays empty when the range has no chunks or the merge yields
// nothing. Callers use the chunk count to tell the two apart.
Result<SubtitleBuild> build_clip_subtitles(db::Db& conn, std::int64_t stream_id, std::int64_t rec_start_ms,
                                           double start_seconds, double end_seconds) {
  SubtitleBuild b;
  b.span = clip_span_ms(rec_start_ms, start_seconds, end_seconds);
  auto chunks = db::list_subtitle_chunks(conn, stream_id, b.span.start_ms, b.span.end_ms);
  if (!chunks) return fail(chunks.error());
  b.chunks = chunks->size();
  if (!chunks->empty()) b.srt = merge_subtitle_chunks(*chunks, b.span.start_ms);
  return b;
}

awaitable<Result<CreatedClip>> create_clip(AppState& state, const ExtractedClip& clip,
                                           const std::optional<std::string>& label) {
  // Read before the first wait, so a stream that starts or ends while the file is synced or the
  // lock is awaited does not change which stream the clip belongs to. The reference parameters
  // must stay valid until this coroutine finishes.
  const std::optional<std::int64_t> stream_id = state.current_stream_id.get();
  std::optional<std::string> metadata;
  if (clip.metadata) metadata = model::dump(*clip.metadata);
  const std::string trigger(as_text(clip.trigger));

  // A cut still under its partial name reaches the disk before the database
  // lock is taken, so that moving it into place under the lock is quick.
  const bool moving = !clip.partial_path.empty();
  if (moving) co_await blocking(state.pool, [&] { sync_new_clip_file(clip.partial_path); });

  // One snapshot serves both the upload switch and the codec, so a configuration change in between
  // cannot mix old and new settings.
  const std::shared_ptr<const Config> config = current_config(state);
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) -> Result<Stored> {
    // The row and the file's id-prefixed name come together: a cut whose row
    // cannot be written keeps no file, and a file is moved into place only
    // for a row that is then committed.
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    // The row goes in with the cut's original path, because the final name contains the id this
    // insert returns.
    auto id = db::insert_clip(conn, stream_id, clip.recording_path, clip.path, clip.start_seconds, clip.end_seconds,
                              trigger, label, metadata);
    if (!id) return fail(id.error());
    Stored s;
    model::Clip& c = s.record;
    c.id = *id;
    c.stream_id = stream_id;
    c.created_at = utc_seconds_text(std::chrono::system_clock::now());
    c.recording_path = clip.recording_path;
    c.clip_path = clip.path;
    c.start_seconds = clip.start_seconds;
    c.end_seconds = clip.end_seconds;
    c.trigger_type = trigger;
    c.label = label;
    c.metadata = metadata;
    // A manual clip counts as already approved and may be uploaded at once; one from another
    // trigger waits as pending for the review queue.
    c.status = trigger == "manual" ? "approved" : "pending";

    const fs::path cut(clip.path);
    // With id 42, "clips/cut.mp4" becomes "clips/42_cut.mp4". The directory stays the same, and
    // the id keeps two cuts with equal names apart.
    const fs::path renamed = cut.parent_path() / (std::to_string(*id) + "_" + cut.filename().string());
    // Two forms of one path: the row, log and event need valid UTF-8, while file operations use
    // the raw bytes of renamed, which may differ from it.
    const std::string final_path = text::utf8_lossy(renamed.string());
    if (moving) {
      // Renamed over whatever lies at the name: a link there is replaced, not followed.
      if (auto placed = commit_file(clip.partial_path, renamed.string()); !placed)
        return fail(ErrorKind::Outside,
                    "the clip file could not be saved as " + final_path + ": " + placed.error().message);
      // The commit is attempted only if the row accepted the new path. When either step fails, the
      // file already in place is unlinked, so no file is left without its row.
      auto pointed = db::set_clip_path(conn, *id, final_path);
      auto committed = pointed ? tx->commit() : Status(fail(pointed.error()));
      if (!committed) {
        ::unlink(renamed.c_str());
        return fail(committed.error());
      }
      c.clip_path = final_path;
    } else {
      // A cut that already has its full name is committed first and renamed second. If the rename
      // fails, row and record keep the original path, where the file still lies.
      if (auto committed = tx->commit(); !committed) return fail(committed.error());
      std::error_code ec;
      fs::rename(cut, renamed, ec);
      if (!ec) {
        (void)db::set_clip_path(conn, *id, final_path);
        c.clip_path = final_path;
      }
    }
    // Runs after the commit on both branches, so a subtitle failure cannot undo the clip, and
    // clip_path holds whichever name the file ended up with.
    s.subtitle_path = write_new_clip_subtitles(conn, c);
    // Upload and codec are decided here but acted on after the shared connection is released.
    if (trigger == "manual") s.upload = cloud_upload_enabled(*config);
    if (s.upload) s.codec = configured_upload_codec(*config);
    return s;
  });
  if (!stored) {
    // No row: the cut goes too (commit_file has removed it already when the move failed).
    if (moving) ::unlink(clip.partial_path.c_str());
    log::warn("failed to store clip", {{"trigger", trigger}, {"path", clip.path}, {"error", stored.error().message}});
    co_return fail(stored.error());
  }
  const VideoCodec codec = stored->codec;

  // Refers into stored, which must not be moved from or reassigned while c is used below.
  const model::Clip& c = stored->record;
  // Sent after the commit and the move, so a listener that reacts at once finds both the row and
  // the file.
  publish_event(state, SseEvent{SseKind::NewClip, model::serialize_clip(c)});
  JobEnv env = job_env(state);
  if (stored->subtitle_path) spawn_embed_subtitles(state, env.tools, *c.clip_path, *stored->subtitle_path);

  CreatedClip created{c.id, *c.clip_path, stored->subtitle_path};
  if (trigger != "manual") {
    // If the queue is closed the clip stays pending in the database, and the caller still gets it
    // as created.
    if (!state.review_queue.try_send(c.id))
      log::warn("failed to enqueue clip for AI review", {{"clip_id", c.id}, {"error", "queue closed"}});
    co_return created;
  }
  if (!stored->upload) co_return created;
  // Having no relay access is not an error: the clip is complete locally and simply has no cloud
  // copy.
  auto relay = relay::access(state);
  if (!relay) co_return created;
  spawn_clip_cloud_upload(std::move(env), CloudUpload{c.id, *c.clip_path, stored->subtitle_path, codec, *relay});
  co_return created;
}

// The row follows the outcome: a written file sets its subtitle path, while a missing stream, a
// failed query, empty text or a failed write clears it, so a path from before the change does not
// linger.
std::optional<std::string> rewrite_clip_subtitles(db::Db& conn, const model::Clip& clip) {
  std::optional<std::string> written;
  if (clip.stream_id && clip.clip_path) {
    // Unlike for a new clip, an unreadable recording start ends the attempt here instead of
    // continuing from 0.
    if (auto rec = parse_recording_start(clip.recording_path)) {
      auto built = build_clip_subtitles(conn, *clip.stream_id, *rec, clip.start_seconds, clip.end_seconds);
      if (!built) {
        log::warn("subtitle rebuild: query failed", {{"clip_id", clip.id}, {"error", built.error().message}});
      } else if (built->srt) {
        const std::string p = subtitle_path_for(*clip.clip_path);
        if (auto w = write_text_file(p, *built->srt); !w)
          log::warn("failed to write subtitle file", {{"clip_id", clip.id}, {"error", w.error().message}, {"path", p}});
        else
          written = p;
      }
    }
  }
  if (written)
    (void)db::set_clip_subtitle_path(conn, clip.id, *written);
  else
    (void)db::clear_clip_subtitle_path(conn, clip.id);
  return written;
}

// The result is nested: an empty outer value means the database job did not run, an empty inner
// one that the clip has no subtitles, which needs no warning.
awaitable<void> rebuild_clip_subtitles(JobEnv env, model::Clip clip) {
  auto path = co_await db::with_job_db(*env.pool, env.db_path,
                                       [&](db::Db& conn) { return rewrite_clip_subtitles(conn, clip); });
  if (!path) log::warn("subtitle rebuild: failed to open the database", {{"clip_id", clip.id}});
  // Embedding starts after the database job has returned, and is awaited here rather than spawned
  // as in create_clip, so the file is finished when this coroutine ends.
  if (path && *path && clip.clip_path) co_await embed_subtitles(env.tools, *clip.clip_path, **path);
}

}  // namespace vantorel::library
