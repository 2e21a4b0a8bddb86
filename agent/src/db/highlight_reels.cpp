/*
 * Writes highlight-reel plans and reads back the newest one for a stream. Each insert adds a row
 * of its own, so a later plan supersedes an earlier one by its higher id.
 */
#include "db/highlight_reels.hpp"

#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

Result<std::int64_t> insert_highlight_reel(Db& db, std::int64_t stream_id, const std::string& clip_order,
                                           std::optional<double> total_duration, const std::string& raw_response) {
  auto done = db.execute(
      "INSERT INTO highlight_reels (stream_id, clip_order, total_duration, raw_response)\n"
      "         VALUES (?1, ?2, ?3, ?4)",
      stream_id, clip_order, total_duration, raw_response);
  // A failed insert has to leave here: last_insert_rowid would otherwise give the id of an earlier
  // insert on this connection.
  if (!done) return fail(done.error());
  return db.last_insert_rowid();
}

Result<std::optional<HighlightReelPlan>> latest_highlight_reel(Db& db, std::int64_t stream_id) {
  static const std::string sql = select_list<HighlightReelPlan>() +
                                 "\n         FROM highlight_reels WHERE stream_id = ?1 ORDER BY id DESC LIMIT 1";
  return db.query_one(sql, read_record<HighlightReelPlan>, stream_id);
}

}  // namespace vantorel::db
