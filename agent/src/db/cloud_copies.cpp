#include "db/cloud_copies.hpp"

namespace vantorel::db {

Result<ForgottenCloudCopies> forget_cloud_copies(Db& db, CloudStorageKind kind) {
  const bool all = kind == CloudStorageKind::all;
  ForgottenCloudCopies forgotten;
  auto tx = VTRY(Transaction::begin(db, Transaction::Kind::Immediate));
  if (all || kind == CloudStorageKind::clips)
    forgotten.clips =
        VTRY(db.execute("UPDATE clips SET cloud_url = NULL, cloud_encoding = NULL, cloud_subtitle_url = NULL "
                        "WHERE cloud_url IS NOT NULL OR cloud_encoding IS NOT NULL OR cloud_subtitle_url IS NOT NULL"));
  if (all || kind == CloudStorageKind::reels)
    forgotten.reels = VTRY(db.execute("UPDATE social_reels SET cloud_url = NULL WHERE cloud_url IS NOT NULL"));
  if (all || kind == CloudStorageKind::backups)
    forgotten.backups = VTRY(db.execute("UPDATE backup_log SET cloud_synced = 0 WHERE cloud_synced <> 0"));
  VTRY(tx.commit());
  return forgotten;
}

}  // namespace vantorel::db
