#include "db/clips.hpp"

#include <chrono>
#include <limits>

namespace vantorel::db {

Result<std::int64_t> insert_clip(Db& db, std::optional<std::int64_t> stream_id, std::string_view recording_path,
                                 std::string_view clip_path, double start_seconds, double end_seconds,
                                 std::string_view trigger_type, const std::optional<std::string>& label,
                                 const std::optional<std::string>& metadata) {
  std::string_view status = trigger_type == "manual" ? "approved" : "pending";
  auto n = db.execute(
      "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
      "metadata, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, metadata, status);
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

Result<std::optional<Clip>> get_clip(Db& db, std::int64_t id) {
  std::string sql(kClipColumns);
  sql += " FROM clips WHERE id = ?1 AND deleted_at IS NULL";
  return db.query_one(sql, clip_from_row, id);
}

Result<std::vector<Clip>> list_clips(Db& db, std::int64_t limit, std::int64_t offset,
                                     std::optional<std::int64_t> stream_id) {
  std::string sql(kClipColumns);
  if (stream_id) {
    sql += " FROM clips WHERE deleted_at IS NULL AND stream_id = ?3 ORDER BY id DESC LIMIT ?1 OFFSET ?2";
    return db.query(sql, clip_from_row, limit, offset, *stream_id);
  }
  sql += " FROM clips WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  return db.query(sql, clip_from_row, limit, offset);
}

Result<std::vector<Clip>> list_clips_for_stream(Db& db, std::int64_t stream_id) {
  std::string sql(kClipColumns);
  sql += " FROM clips WHERE stream_id = ?1 AND deleted_at IS NULL ORDER BY start_seconds ASC";
  return db.query(sql, clip_from_row, stream_id);
}

Status set_clip_subtitle_path(Db& db, std::int64_t id, std::string_view path) {
  auto n = db.execute("UPDATE clips SET subtitle_path = ?1 WHERE id = ?2", path, id);
  if (!n) return fail(n.error());
  return {};
}

Result<std::int64_t> purge_deleted_clips(Db& db, std::int64_t days) {
  if (days < 1) return fail("purge needs a day count of at least 1");
  // A soft-deleted clip that a reel (even a soft-deleted one) still names
  // cannot be removed; it is skipped so that the others are purged.
  return db.execute(
      "DELETE FROM clips WHERE deleted_at IS NOT NULL AND deleted_at < datetime('now', ?1) "
      "AND NOT EXISTS (SELECT 1 FROM social_reels r WHERE r.clip_id = clips.id)",
      "-" + std::to_string(days) + " days");
}

Result<std::vector<PendingClipUpload>> collect_pending_clip_uploads(Db& db) {
  return db.query(
      "SELECT id, clip_path, subtitle_path FROM clips WHERE status = 'approved' AND cloud_url IS NULL "
      "AND clip_path IS NOT NULL AND deleted_at IS NULL",
      [](const Row& row) -> Result<PendingClipUpload> {
        PendingClipUpload r;
        if (auto st = read_columns(row, r.id, r.clip_path, r.subtitle_path); !st) return fail(st.error());
        return r;
      });
}

Result<std::vector<Transcription>> list_transcriptions_in_range(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                                std::int64_t to_ms) {
  std::string sql(kTranscriptionColumns);
  sql +=
      " WHERE stream_id = ?1 AND CAST(start_time AS INTEGER) >= ?2 AND CAST(start_time AS INTEGER) <= ?3"
      " ORDER BY id ASC";
  return db.query(sql, transcription_from_row, stream_id, from_ms, to_ms);
}

Result<std::vector<SubtitleChunk>> list_subtitle_chunks(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                        std::int64_t to_ms) {
  auto st = db.prepare_cached(
      "SELECT CAST(start_time AS INTEGER), CAST(end_time AS INTEGER), subtitle_content FROM transcriptions "
      "WHERE stream_id = ?1 AND subtitle_content IS NOT NULL "
      "AND CAST(start_time AS INTEGER) < ?3 AND CAST(end_time AS INTEGER) > ?2 "
      "ORDER BY start_time");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, from_ms, to_ms); !b) return fail(b.error());
  return st->collect(subtitle_chunk_from_row);
}

Result<std::int64_t> purge_transcriptions_before(Db& db, std::int64_t days) {
  if (days < 1) return fail("purge needs a day count of at least 1");
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  const std::int64_t now_s = duration_cast<seconds>(now).count();
  const std::int64_t now_ns = duration_cast<nanoseconds>(now - seconds(now_s)).count();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // now_s * 1000 fits easily; a day count whose span overflows clamps the cutoff
  // to the earliest representable millisecond.
  std::int64_t cutoff;
  if (days > (now_s - kMin / 1000) / 86400) {
    cutoff = kMin;
  } else {
    cutoff = (now_s - days * 86400) * 1000 + now_ns / 1000000;
  }
  return db.execute("DELETE FROM transcriptions WHERE start_time < ?1", cutoff);
}

namespace {
// The ids of a JSON array of 64-bit integers, or none when the text is not one.
std::optional<std::vector<std::int64_t>> parse_id_list(const std::string& text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  std::vector<std::int64_t> ids;
  for (const auto& e : j) {
    if (e.is_number_integer()) {
      ids.push_back(e.get<std::int64_t>());
    } else if (e.is_number_unsigned()) {
      auto u = e.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
      ids.push_back(static_cast<std::int64_t>(u));
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

bool clip_is_approved(Db& db, std::int64_t id) {
  auto verdict = db.query_one(
      "SELECT ai_verdict FROM clips WHERE id = ?1", [](const Row& r) { return r.get<std::optional<std::string>>(0); },
      id);
  return verdict && *verdict && **verdict && ***verdict == "approved";
}
}  // namespace

Result<std::vector<ClipMergeSuggestion>> list_merge_suggestions(Db& db, std::int64_t stream_id) {
  auto rows = db.query(
      "SELECT id, stream_id, clip_ids, suggested_start, suggested_end, title, reasoning, status, created_at "
      "FROM clip_merge_suggestions WHERE stream_id = ?1 AND status = 'pending' ORDER BY id DESC",
      merge_suggestion_from_row, stream_id);
  if (!rows) return rows;
  std::vector<ClipMergeSuggestion> kept;
  for (auto& s : *rows) {
    auto ids = parse_id_list(s.clip_ids);
    bool keep = true;
    if (ids) {
      for (auto id : *ids) {
        if (!clip_is_approved(db, id)) {
          keep = false;
          break;
        }
      }
    }
    if (keep) kept.push_back(std::move(s));
  }
  return kept;
}

std::string serialize_clip(const Clip& clip) { return dump(to_json(clip)); }
std::string serialize_clips(const std::vector<Clip>& clips) { return dump(to_json_array(clips)); }
std::string serialize_transcriptions(const std::vector<Transcription>& rows) { return dump(to_json_array(rows)); }
Status clear_clip_cloud_url(Db& db, std::int64_t clip_id) {
  auto r = db.execute("UPDATE clips SET cloud_url = NULL WHERE id = ?1", clip_id);
  if (!r) return fail(r.error());
  return {};
}

std::string serialize_merge_suggestions(const std::vector<ClipMergeSuggestion>& rows) {
  return dump(to_json_array(rows));
}

}  // namespace vantorel::db
