/*
 * Clears what the database records about cloud copies, for one kind or for all in a single
 * transaction, and marks the rows so that they are not uploaded again. Each kind goes through the
 * same two steps, forget and mark; a new render lifts the mark from one reel.
 */
#include "db/cloud_copies.hpp"

#include <string_view>

namespace vantorel::db {

namespace {

// The cloud columns to clear and the table whose rows are marked.
struct CloudColumns {
  std::string_view forget;
  std::string_view table;
};

// Must run inside the caller's transaction, since it makes two separate updates. The result counts
// only rows that had something to forget.
Result<std::int64_t> forget_and_mark(Db& db, const CloudColumns& c) {
  const std::int64_t forgotten = VTRY(db.execute(c.forget));
  // Rows without a copy are marked too, while an earlier mark keeps its time. A table name cannot
  // be bound, so it is joined in.
  VTRY(db.execute("UPDATE " + std::string(c.table) +
                  " SET cloud_deleted_at = datetime('now') WHERE cloud_deleted_at IS NULL"));
  return forgotten;
}

}  // namespace

Result<ForgottenCloudCopies> forget_cloud_copies(Db& db, CloudStorageKind kind) {
  const bool all = kind == CloudStorageKind::all;
  ForgottenCloudCopies forgotten;
  auto tx = VTRY(Transaction::begin(db, Transaction::Kind::Immediate));
  if (all || kind == CloudStorageKind::clips)
    forgotten.clips = VTRY(forget_and_mark(
        db, {"UPDATE clips SET cloud_url = NULL, cloud_encoding = NULL, cloud_subtitle_url = NULL "
             "WHERE cloud_url IS NOT NULL OR cloud_encoding IS NOT NULL OR cloud_subtitle_url IS NOT NULL",
             "clips"}));
  if (all || kind == CloudStorageKind::reels)
    forgotten.reels = VTRY(
        forget_and_mark(db, {"UPDATE social_reels SET cloud_url = NULL WHERE cloud_url IS NOT NULL", "social_reels"}));
  if (all || kind == CloudStorageKind::backups)
    forgotten.backups =
        VTRY(forget_and_mark(db, {"UPDATE backup_log SET cloud_synced = 0 WHERE cloud_synced <> 0", "backup_log"}));
  VTRY(tx.commit());
  return forgotten;
}

Status clear_reel_cloud_deletion(Db& db, std::int64_t reel_id) {
  return status_of(db.execute("UPDATE social_reels SET cloud_deleted_at = NULL WHERE id = ?1", reel_id));
}

}  // namespace vantorel::db
