#pragma once
// What the rows say of their copies in the relay's cloud storage: the clips'
// addresses (with the encoding and the subtitle address), the reels'
// addresses and the backups' sync flags. Forgotten once the relay has
// emptied that storage, so that nothing offers a copy that is gone.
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
// backup_log cloud_synced. Local files and every other column stay.
Result<ForgottenCloudCopies> forget_cloud_copies(Db& db, CloudStorageKind kind);

}  // namespace vantorel::db
