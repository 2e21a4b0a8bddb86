#include "db/highlight_reels.hpp"

namespace vantorel::db {

Result<std::int64_t> insert_highlight_reel(Db& db, std::int64_t stream_id, const std::string& clip_order,
                                           std::optional<double> total_duration, const std::string& raw_response) {
  auto done = db.execute(
      "INSERT INTO highlight_reels (stream_id, clip_order, total_duration, raw_response)\n"
      "         VALUES (?1, ?2, ?3, ?4)",
      stream_id, clip_order, total_duration, raw_response);
  if (!done) return fail(done.error());
  return db.last_insert_rowid();
}

Result<std::optional<HighlightReelPlan>> latest_highlight_reel(Db& db, std::int64_t stream_id) {
  return db.query_one(
      "SELECT id, stream_id, clip_order, total_duration, raw_response, created_at\n"
      "         FROM highlight_reels WHERE stream_id = ?1 ORDER BY id DESC LIMIT 1",
      [](const Row& r) -> Result<HighlightReelPlan> {
        HighlightReelPlan p;
        auto id = r.get<std::int64_t>(0);
        auto stream = r.get<std::int64_t>(1);
        auto order = r.get<std::string>(2);
        auto total = r.get<std::optional<double>>(3);
        auto raw = r.get<std::string>(4);
        auto created = r.get<std::string>(5);
        if (!id) return fail(id.error());
        if (!stream) return fail(stream.error());
        if (!order) return fail(order.error());
        if (!total) return fail(total.error());
        if (!raw) return fail(raw.error());
        if (!created) return fail(created.error());
        p.id = *id;
        p.stream_id = *stream;
        p.clip_order = std::move(*order);
        p.total_duration = *total;
        p.raw_response = std::move(*raw);
        p.created_at = std::move(*created);
        return p;
      },
      stream_id);
}

}  // namespace vantorel::db
