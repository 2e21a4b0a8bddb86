#pragma once
// What the rows say of their copies in the relay's cloud storage: the clips'
// addresses (with the encoding and the subtitle address), the reels'
// addresses and the backups' sync flags. Forgotten once the relay has
// emptied that storage, so that nothing offers a copy that is gone; and
// every row of the kind is marked as taken from the cloud by the user
// (`cloud_deleted_at`), so that no retry puts it back until the user asks
// for it again: a new approval (set_clip_status), a new render
// (clear_reel_cloud_deletion) or a new backup (log_backup_file).
#include <cstdint>

#include "db/sqlite.hpp"

namespace vantorel::db {

// What a deletion of the cloud storage took: one kind, or all of them.
enum class CloudStorageKind { backups, clips, reels, all };

// The rows each table had marked as copied to the cloud, now cleared.
struct ForgottenCloudCopies {
  std::int64_t clips = 0;
  std::int64_t reels = 0;
  std::int64_t backups = 0;
};

// Clears the cloud columns of every row of `kind` in one transaction: clips
// cloud_url, cloud_encoding and cloud_subtitle_url; social_reels cloud_url;
// backup_log cloud_synced. Every row of the kind not marked yet gets
// cloud_deleted_at = now. Local files and every other column stay.
Result<ForgottenCloudCopies> forget_cloud_copies(Db& db, CloudStorageKind kind);

// A new render of the reel: its cloud copy is wanted again.
Status clear_reel_cloud_deletion(Db& db, std::int64_t reel_id);

}  // namespace vantorel::db
