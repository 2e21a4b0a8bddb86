#pragma once
// A clip's copy in the relay's cloud storage (through relay/cloud_storage.hpp)
// and the background jobs that keep it and the clip's files in step with its
// status: the upload of an approved clip (and its subtitle file), the
// deletion of a deleted clip's copy, and the removal of a clip that is still
// rejected 30 s after it was rejected. Each job opens its own database
// connections and reports only to the log and the clips row.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clip/media.hpp"
#include "clip/transcode.hpp"
#include "core/config.hpp"
#include "infra/async.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/result.hpp"
#include "infra/spawn.hpp"
#include "relay/cloud_storage.hpp"

namespace vantorel {
class AppState;
class ConfigCell;
namespace db {
class Db;
}
}  // namespace vantorel

namespace vantorel::library {

// What a job runs on; copied into every job.
struct JobEnv {
  asio::any_io_executor executor;
  asio::thread_pool* pool = nullptr;
  std::string db_path;
  MediaTools tools;
  std::shared_ptr<EncoderCheck> encoders;  // none: software encoders only
  std::shared_ptr<JobCount> jobs;          // counts the spawned jobs (none: not counted)
  std::shared_ptr<ConfigCell> config;      // the configuration in effect, read at each use
};
JobEnv job_env(const AppState& state);

// "cloud_upload_enabled" is exactly "true".
bool cloud_upload_enabled(const Config& config);
// "upload_encoding" as a codec; "copy" when missing or unreadable.
VideoCodec configured_upload_codec(const Config& config);
// The text stored in cloud_encoding: "copy", "h265", "av1".
std::string_view codec_text(VideoCodec codec);

// Uploads the clip file, named after its last real path component
// ("clip_{id}.mp4" when it has none); the confirmed storage key.
awaitable<Result<std::string>> upload_clip_to_cloud(asio::thread_pool& pool, relay::Access relay, std::int64_t clip_id,
                                                    std::string file_path);

// Deletes the clip's cloud copy. Success when the relay answers 2xx or 404
// (already gone); any other answer or no answer is an error.
awaitable<Status> delete_clip_from_cloud(asio::thread_pool& pool, relay::Access relay, std::int64_t clip_id);

struct CloudUpload {
  std::int64_t clip_id = 0;
  std::string clip_path;
  std::optional<std::string> subtitle_path{};
  VideoCodec codec = VideoCodec::H264;
  relay::Access relay;
};

// Transcodes when asked, uploads the file and then the subtitle file, and
// stores cloud_url, cloud_encoding (what really went up: "copy" when the
// transcode failed) and cloud_subtitle_url. A transcoded copy is removed.
awaitable<void> run_clip_cloud_upload(JobEnv env, CloudUpload job);
void spawn_clip_cloud_upload(JobEnv env, CloudUpload job);

// Deletes the copy through the relay; cloud_url is cleared only when the
// relay confirms, and a failure is logged.
awaitable<void> run_clip_cloud_delete(JobEnv env, relay::Access relay, std::int64_t clip_id);
void spawn_clip_cloud_delete(JobEnv env, relay::Access relay, std::int64_t clip_id);

// A clip whose file a trim replaced: a cloud copy made before shows the old
// video. Run on the connection that points the row at the new file, in the
// same transaction: the copy is forgotten (cloud_url, cloud_encoding and
// cloud_subtitle_url cleared), so that nothing names the pre-trim video as
// the clip's copy, also when no relay can be asked, and the clip counts as
// one without a copy (approved, no cloud_url), whose upload sends the new
// file. Whether the clip had a copy; hand that to replace_stale_cloud_copy
// once the transaction is committed.
Result<bool> forget_stale_cloud_copy(db::Db& conn, std::int64_t clip_id);

// Then, for a clip that had a copy and with a relay to ask: the old copy is
// deleted through the relay and, once the relay confirmed, the new file is
// uploaded when the clip is approved and cloud upload is on. A refused
// delete is logged (the row already names no copy). Returns at once.
void replace_stale_cloud_copy(JobEnv env, std::optional<relay::Access> relay, std::int64_t clip_id, bool had_copy);

// After `delay`, when the clip still exists and is "rejected": its cloud copy
// is deleted (when it has one and the relay is paired), then its clip file
// and subtitle file are removed. Returns at once.
inline constexpr std::chrono::milliseconds kRejectedCleanupDelay{30000};
awaitable<void> cleanup_rejected_clip(JobEnv env, std::int64_t clip_id, std::optional<relay::Access> relay,
                                      std::chrono::milliseconds delay);
void schedule_rejected_clip_cleanup(JobEnv env, std::int64_t clip_id, std::optional<relay::Access> relay,
                                    std::chrono::milliseconds delay = kRejectedCleanupDelay);

}  // namespace vantorel::library
