/*
 * Reads and writes the clips, transcriptions and clip_merge_suggestions tables over a connection
 * the caller passes in, and keeps no state of its own beyond SQL texts built once. A list or
 * search that has a statement function gets its bound statement there and only collects the
 * records; the other reads query directly. The columns written here steer other queries: status
 * and the cloud columns decide what is collected for upload, ai_verdict decides which merge
 * suggestions are shown, and deleted_at hides a clip until the purge removes its row.
 */
#include "db/clips.hpp"
#include "db/rows.hpp"

#include <variant>

#include "model/request_bodies.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vantorel::db {

using namespace model;

// The start status decides whether collect_pending_clip_uploads can pick the clip up at once
// ("approved") or only after a later approval.
Result<std::int64_t> insert_clip(Db& db, std::optional<std::int64_t> stream_id, std::string_view recording_path,
                                 std::string_view clip_path, double start_seconds, double end_seconds,
                                 std::string_view trigger_type, const std::optional<std::string>& label,
                                 const std::optional<std::string>& metadata) {
  // The comparison is exact: "manual" gives "approved", while "Manual" or an empty text gives
  // "pending".
  std::string_view status = trigger_type == "manual" ? "approved" : "pending";
  auto n = db.execute(
      "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, "
      "metadata, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, label, metadata, status);
  if (!n) return fail(n.error());
  // SQLite keeps the last row id per connection, so it has to be read before anything else inserts
  // through `db`.
  return db.last_insert_rowid();
}

Result<std::optional<Clip>> get_clip(Db& db, std::int64_t id) {
  std::string sql(kClipColumns);
  sql += " FROM clips WHERE id = ?1 AND deleted_at IS NULL";
  return db.query_one(sql, read_record<Clip>, id);
}

// The SQL uses numbered parameters, so limit and offset are ?1 and ?2 in both texts and the stream
// id is ?3 only where it exists. Binding three values to the text without ?3 would fail, hence the
// two bind_all calls.
Result<Statement> clips_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                  std::optional<std::int64_t> stream_id) {
  // The clip list page: its two statements stay compiled on the connection.
  static const std::string by_stream =
      std::string(kClipColumns) +
      " FROM clips WHERE deleted_at IS NULL AND stream_id = ?3 ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  static const std::string all =
      std::string(kClipColumns) + " FROM clips WHERE deleted_at IS NULL ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  auto st = db.prepare_cached(stream_id ? by_stream : all);
  if (!st) return st;
  Status bound = stream_id ? st->bind_all(limit, offset, *stream_id) : st->bind_all(limit, offset);
  if (!bound) return fail(bound.error());
  return st;
}

// Steps the statement of clips_statement to its end, so the page is held in memory as a whole.
Result<std::vector<Clip>> list_clips(Db& db, std::int64_t limit, std::int64_t offset,
                                     std::optional<std::int64_t> stream_id) {
  auto st = clips_statement(db, limit, offset, stream_id);
  if (!st) return fail(st.error());
  return collect_records<Clip>(*st);
}

// Unlike clips_statement this has no limit: it returns every clip of the stream that is not
// soft-deleted.
Result<std::vector<Clip>> list_clips_for_stream(Db& db, std::int64_t stream_id) {
  std::string sql(kClipColumns);
  sql += " FROM clips WHERE stream_id = ?1 AND deleted_at IS NULL ORDER BY start_seconds ASC";
  return db.query(sql, read_record<Clip>, stream_id);
}

Status set_clip_subtitle_path(Db& db, std::int64_t id, std::string_view path) {
  auto n = db.execute("UPDATE clips SET subtitle_path = ?1 WHERE id = ?2", path, id);
  if (!n) return fail(n.error());
  return {};
}

// Writes NULL, which purge_deleted_clips skips when it gathers file paths.
Status clear_clip_subtitle_path(Db& db, std::int64_t id) {
  auto n = db.execute("UPDATE clips SET subtitle_path = NULL WHERE id = ?1", id);
  if (!n) return fail(n.error());
  return {};
}

// Works in two passes within one transaction: the delete hands back the paths of the removed rows,
// then each path is looked up among the rows that are left. The delete has to come first, or the
// doomed rows would themselves count as still naming their files.
Result<PurgedRows> purge_deleted_clips(Db& db, std::int64_t days, std::int64_t limit) {
  // Zero would reach clips soft-deleted a moment ago, and a negative count would give a text such
  // as "--5 days", which is no SQLite time modifier. A count of 30 becomes "-30 days".
  if (days < 1) return fail("purge needs a day count of at least 1");
  // Immediate takes the write lock at the start, so no other connection can add a row naming one
  // of these paths between the delete and the lookups.
  auto tx = VTRY(Transaction::begin(db, Transaction::Kind::Immediate));
  // A soft-deleted clip that a reel (even a soft-deleted one) still names
  // cannot be removed; it is skipped so that the others are purged.
  auto paths = VTRY(db.query(
      "DELETE FROM clips WHERE id IN (SELECT id FROM clips WHERE deleted_at IS NOT NULL "
      "AND deleted_at < datetime('now', ?1) "
      "AND NOT EXISTS (SELECT 1 FROM social_reels r WHERE r.clip_id = clips.id) LIMIT ?2) "
      "RETURNING clip_path, subtitle_path",
      [](const Row& r) -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        // Both columns may be NULL, and the pair is filled in the order of the RETURNING list.
        std::pair<std::optional<std::string>, std::optional<std::string>> p;
        if (auto st = read_columns(r, p.first, p.second); !st) return fail(st.error());
        return p;
      },
      "-" + std::to_string(days) + " days", limit));
  PurgedRows out;
  // Counts rows, not files: two deleted clips that share one file count as 2 but give a single
  // path below.
  out.deleted = static_cast<std::int64_t>(paths.size());
  std::vector<std::string> candidates;
  // NULL and empty paths name no file and are dropped. The texts are moved out, so `paths` must
  // not be read after this loop.
  for (auto& [clip, subtitle] : paths)
    for (auto* p : {&clip, &subtitle})
      if (*p && !(*p)->empty()) candidates.push_back(std::move(**p));
  // std::unique only removes neighbours that are equal, so the sort has to come before it. Rows
  // (a.mp4, a.srt) and (a.mp4, NULL) leave a.mp4 and a.srt.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  for (auto& path : candidates) {
    // Still named by a row that stays (another clip, merged or not, or a reel): it stays.
    auto named = VTRY(db.query_value<std::int64_t>(
        "SELECT 1 WHERE EXISTS (SELECT 1 FROM clips WHERE clip_path = ?1 OR subtitle_path = ?1 "
        "OR recording_path = ?1) OR EXISTS (SELECT 1 FROM social_reels WHERE output_path = ?1)",
        path));
    // Only a path without any remaining reference is reported. A soft-deleted clip that stays,
    // being too recent or past the limit, still protects its files.
    if (!named) out.unnamed_files.push_back(std::move(path));
  }
  // The paths are returned after the commit, so the caller does not learn of a file to remove
  // while its row could still come back.
  VTRY(tx.commit());
  return out;
}

// A clip leaves this set when set_clip_cloud_copy stores an address. Clearing the address brings
// it back, unless cloud_deleted_at is set, as forget_cloud_copies does for the whole table.
Result<std::vector<PendingClipUpload>> collect_pending_clip_uploads(Db& db) {
  static const std::string sql = select_list<PendingClipUpload>() +
                                 " FROM clips WHERE status = 'approved' AND cloud_url IS NULL "
                                 "AND clip_path IS NOT NULL AND clip_path != '' AND deleted_at IS NULL "
                                 "AND cloud_deleted_at IS NULL";
  return db.query(sql, read_record<PendingClipUpload>);
}

// Tests the start alone, with both ends included: for 1000 to 2000, a start of 2000 is in, and a
// row from 900 to 1500 is out. The cast makes the comparison numeric even for a time stored as
// text.
Result<std::vector<Transcription>> list_transcriptions_in_range(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                                std::int64_t to_ms) {
  std::string sql(kTranscriptionColumns);
  sql +=
      " WHERE stream_id = ?1 AND CAST(start_time AS INTEGER) >= ?2 AND CAST(start_time AS INTEGER) <= ?3"
      " ORDER BY id ASC";
  return db.query(sql, read_record<Transcription>, stream_id, from_ms, to_ms);
}

// Tests for overlap, with both ends excluded: for a window of 6000 to 9000, a chunk from 5000 to
// 7000 is in, but one from 4000 to 6000 only touches the window and is out.
Result<std::vector<SubtitleChunk>> list_subtitle_chunks(Db& db, std::int64_t stream_id, std::int64_t from_ms,
                                                        std::int64_t to_ms) {
  // The two time fields are selected through the same casts that the conditions use, so the
  // records carry whole milliseconds.
  static const std::string sql =
      select_list<SubtitleChunk>(
          "", {{"start_ms", "CAST(start_time AS INTEGER)"}, {"end_ms", "CAST(end_time AS INTEGER)"}}) +
      " FROM transcriptions WHERE stream_id = ?1 AND subtitle_content IS NOT NULL "
      "AND CAST(start_time AS INTEGER) < ?3 AND CAST(end_time AS INTEGER) > ?2 ORDER BY start_time";
  auto st = db.prepare_cached(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, from_ms, to_ms); !b) return fail(b.error());
  return collect_records<SubtitleChunk>(*st);
}

// The cutoff is computed here in milliseconds since the epoch and bound as an integer, where the
// clip purge leaves the date arithmetic to SQLite.
Result<std::int64_t> purge_transcriptions_before(Db& db, std::int64_t days, std::int64_t limit) {
  if (days < 1) return fail("purge needs a day count of at least 1");
  using namespace std::chrono;
  const auto now = system_clock::now().time_since_epoch();
  // Splitting the time into whole seconds and a remainder lets the day arithmetic run on seconds,
  // far from the 64-bit limits.
  const std::int64_t now_s = duration_cast<seconds>(now).count();
  const std::int64_t now_ns = duration_cast<nanoseconds>(now - seconds(now_s)).count();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // now_s * 1000 fits easily; a day count whose span overflows clamps the cutoff
  // to the earliest representable millisecond.
  std::int64_t cutoff;
  // The division gives the largest day count whose cutoff still fits in 64-bit milliseconds.
  // Testing it first keeps both days * 86400 and the later * 1000 from overflowing.
  if (days > (now_s - kMin / 1000) / 86400) {
    // No 64-bit integer is less than this value, so no integer start time matches.
    cutoff = kMin;
  } else {
    // With now_s = 1700000000, a remainder of 250 ms and days = 1, this is 1699913600 * 1000 + 250
    // = 1699913600250.
    cutoff = (now_s - days * 86400) * 1000 + now_ns / 1000000;
  }
  return db.execute(
      "DELETE FROM transcriptions WHERE id IN (SELECT id FROM transcriptions WHERE start_time < ?1 LIMIT ?2)", cutoff,
      limit);
}

// The ids of a JSON array of 64-bit integers, or none when the text is not one.
std::optional<std::vector<std::int64_t>> parse_clip_ids(std::string_view text) {
  auto parsed = parse_json(text);
  // An empty array passes and gives an empty list, which callers must tell apart from none.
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
      // One element of another kind rejects the whole text: "[3, 7]" gives 3 and 7, "[3, 1.5]"
      // gives none.
      return std::nullopt;
    }
  }
  return ids;
}

namespace {
// Has no deleted_at condition, so a soft-deleted clip keeps its verdict here.
bool clip_is_approved(Db& db, std::int64_t id) {
  auto verdict = db.query_one(
      "SELECT ai_verdict FROM clips WHERE id = ?1", [](const Row& r) { return r.get<std::optional<std::string>>(0); },
      id);
  // The layers are, from the outside: the query succeeded, a row exists, the verdict is not NULL,
  // and its text. A failure at any layer counts as not approved.
  return verdict && *verdict && **verdict && ***verdict == "approved";
}
}  // namespace

// Reads the pending rows first and then checks the clips of each, with one lookup per id up to the
// first that is not approved. A clip whose row is gone therefore hides the suggestion.
Result<std::vector<ClipMergeSuggestion>> list_merge_suggestions(Db& db, std::int64_t stream_id) {
  static const std::string sql = select_list<ClipMergeSuggestion>() +
                                 " FROM clip_merge_suggestions WHERE stream_id = ?1 AND status = 'pending' "
                                 "ORDER BY id DESC";
  auto rows = db.query(sql, read_record<ClipMergeSuggestion>, stream_id);
  if (!rows) return rows;
  std::vector<ClipMergeSuggestion> kept;
  for (auto& s : *rows) {
    auto ids = parse_clip_ids(s.clip_ids);
    // Stays true when the id text does not parse and also when it is an empty array, since no clip
    // then speaks against the suggestion.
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

// Builds the text and the values side by side: a condition with a placeholder must push its values
// at the same moment, because the order in `values` is the order of the question marks. Only fixed
// texts enter the SQL; what the query carries is bound.
Result<Statement> clip_search_statement(Db& db, const ClipSearchQuery& q) {
  using Value = std::variant<std::string, double, std::int64_t>;
  // The first condition is unconditional, so WHERE is never left empty. The views point at string
  // literals; a text built at run time would dangle here.
  std::vector<std::string_view> conds{"deleted_at IS NULL"};
  std::vector<Value> values;
  if (q.q) {
    // Three placeholders need the pattern three times. A NULL column does not prevent a match in
    // one of the others.
    conds.push_back("(label LIKE ? OR ai_title LIKE ? OR ai_description LIKE ?)");
    const std::string pattern = "%" + *q.q + "%";
    for (int i = 0; i < 3; ++i) values.emplace_back(pattern);
  }
  if (q.date_from) {
    conds.push_back("created_at >= ?");
    values.emplace_back(*q.date_from);
  }
  if (q.date_to) {
    conds.push_back("created_at <= ?");
    values.emplace_back(*q.date_to);
  }
  if (q.min_duration) {
    conds.push_back("(end_seconds - start_seconds) >= ?");
    values.emplace_back(*q.min_duration);
  }
  if (q.max_duration) {
    conds.push_back("(end_seconds - start_seconds) <= ?");
    values.emplace_back(*q.max_duration);
  }
  // Any other cloud_status adds no condition, so both kinds of clip are found.
  if (q.cloud_status == "uploaded") conds.push_back("cloud_url IS NOT NULL");
  if (q.cloud_status == "local") conds.push_back("cloud_url IS NULL");
  if (q.encoding && *q.encoding != "all") {
    conds.push_back("cloud_encoding = ?");
    values.emplace_back(*q.encoding);
  }
  if (q.trigger_type) {
    conds.push_back("trigger_type = ?");
    values.emplace_back(*q.trigger_type);
  }
  if (q.status) {
    conds.push_back("status = ?");
    values.emplace_back(*q.status);
  }
  if (q.starred) {
    conds.push_back("starred = ?");
    values.emplace_back(std::int64_t{*q.starred ? 1 : 0});
  }
  if (q.stream_id) {
    conds.push_back("stream_id = ?");
    values.emplace_back(*q.stream_id);
  }
  // Page 3 with 50 per page gives page_index 2 and offset 100. A page of 0 or below is treated as
  // page 1.
  const std::int64_t per_page = q.per_page ? *q.per_page : 50;
  const std::int64_t page_index = q.page ? std::max<std::int64_t>(*q.page, 1) - 1 : 0;
  // LIMIT and OFFSET are the last two placeholders of the text, so their values must be pushed
  // after those of all conditions.
  values.emplace_back(per_page);
  values.emplace_back(page_index * per_page);

  std::string sql(kClipColumns);
  sql += " FROM clips WHERE ";
  for (std::size_t i = 0; i < conds.size(); ++i) {
    if (i) sql += " AND ";
    sql += conds[i];
  }
  sql += q.sort_order == "oldest" ? " ORDER BY id ASC" : " ORDER BY id DESC";
  sql += " LIMIT ? OFFSET ?";
  auto st = db.prepare(sql);
  if (!st) return st;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1. A search for "goal" in stream 4 binds the pattern to 1, 2
    // and 3, the stream to 4, the limit to 5 and the offset to 6.
    const int index = static_cast<int>(i + 1);
    // The visit picks the bind call for the type actually held, so numbers are bound as numbers
    // rather than as text.
    auto b = std::visit([&](const auto& v) { return st->bind(index, v); }, values[i]);
    if (!b) return fail(b.error());
  }
  return st;
}

Result<std::vector<Clip>> search_clips(Db& db, const model::ClipSearchQuery& q) {
  auto st = clip_search_statement(db, q);
  if (!st) return fail(st.error());
  return collect_records<Clip>(*st);
}

Result<Statement> transcriptions_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                           std::optional<std::int64_t> stream_id) {
  std::string sql(kTranscriptionColumns);
  // As in clips_statement, the stream id is ?3, so limit and offset keep their numbers in both
  // forms.
  if (stream_id) {
    sql += " WHERE stream_id = ?3 ORDER BY id DESC LIMIT ?1 OFFSET ?2";
    return db.prepare_bound(sql, limit, offset, *stream_id);
  }
  sql += " ORDER BY id DESC LIMIT ?1 OFFSET ?2";
  return db.prepare_bound(sql, limit, offset);
}

Result<std::vector<Transcription>> list_transcriptions(Db& db, std::int64_t limit, std::int64_t offset,
                                                       std::optional<std::int64_t> stream_id) {
  auto st = transcriptions_statement(db, limit, offset, stream_id);
  if (!st) return fail(st.error());
  return collect_records<Transcription>(*st);
}

Result<Statement> transcription_search_statement(Db& db, std::string_view query, std::int64_t limit,
                                                 std::optional<std::int64_t> stream_id) {
  // An empty query gives "%%", which matches every row whose text is not NULL.
  std::string pattern = "%";
  pattern.append(query);
  pattern += "%";
  std::string sql(kTranscriptionColumns);
  if (stream_id) {
    sql += " WHERE text LIKE ?1 AND stream_id = ?3 ORDER BY id DESC LIMIT ?2";
    return db.prepare_bound(sql, pattern, limit, *stream_id);
  }
  sql += " WHERE text LIKE ?1 ORDER BY id DESC LIMIT ?2";
  return db.prepare_bound(sql, pattern, limit);
}

Result<std::vector<Transcription>> search_transcriptions(Db& db, std::string_view query, std::int64_t limit,
                                                         std::optional<std::int64_t> stream_id) {
  auto st = transcription_search_statement(db, query, limit, stream_id);
  if (!st) return fail(st.error());
  return collect_records<Transcription>(*st);
}

Status set_clip_starred(Db& db, std::int64_t id, bool starred) {
  return status_of(db.execute("UPDATE clips SET starred = ?1 WHERE id = ?2", std::int64_t{starred ? 1 : 0}, id));
}
Status set_clip_label(Db& db, std::int64_t id, std::string_view label) {
  return status_of(db.execute("UPDATE clips SET label = ?1 WHERE id = ?2", label, id));
}
// The stamp has the form that purge_deleted_clips compares with. A repeated call writes it anew,
// so the wait until the purge starts again.
Status soft_delete_clip(Db& db, std::int64_t id) {
  return status_of(db.execute("UPDATE clips SET deleted_at = datetime('now') WHERE id = ?1", id));
}
// File and span change in one statement, so no reader sees the new file with the old bounds.
Status set_clip_span(Db& db, std::int64_t id, std::string_view clip_path, double start_seconds, double end_seconds) {
  return status_of(db.execute("UPDATE clips SET clip_path = ?1, start_seconds = ?2, end_seconds = ?3 WHERE id = ?4",
                              clip_path, start_seconds, end_seconds, id));
}
Status delete_clip_row(Db& db, std::int64_t id) { return status_of(db.execute("DELETE FROM clips WHERE id = ?1", id)); }
// Sets both approvals: ai_verdict is what clip_is_approved reads, status is what the upload query
// reads. A missing title or reasoning overwrites the old one with NULL.
Status set_merged_clip_review(Db& db, std::int64_t id, const std::optional<std::string>& title,
                              const std::optional<std::string>& reasoning) {
  return status_of(db.execute(
      "UPDATE clips SET ai_title = ?1, ai_description = ?2, ai_verdict = 'approved', status = 'approved' WHERE id = ?3",
      title, reasoning, id));
}
Status set_clip_path(Db& db, std::int64_t id, std::string_view clip_path) {
  return status_of(db.execute("UPDATE clips SET clip_path = ?1 WHERE id = ?2", clip_path, id));
}
Status set_clip_cloud_copy(Db& db, std::int64_t id, std::string_view cloud_url, std::string_view encoding) {
  return status_of(
      db.execute("UPDATE clips SET cloud_url = ?1, cloud_encoding = ?2 WHERE id = ?3", cloud_url, encoding, id));
}
Status set_clip_cloud_subtitle_url(Db& db, std::int64_t id, std::string_view url) {
  return status_of(db.execute("UPDATE clips SET cloud_subtitle_url = ?1 WHERE id = ?2", url, id));
}
// Leaves cloud_deleted_at alone, so an approved clip without that mark becomes due for upload
// again.
Status forget_clip_cloud_copy(Db& db, std::int64_t id) {
  return status_of(db.execute(
      "UPDATE clips SET cloud_url = NULL, cloud_encoding = NULL, cloud_subtitle_url = NULL WHERE id = ?1", id));
}
// An unknown id counts 0 and gives false, not an error; a soft-deleted clip is still examined.
Result<bool> clip_has_cloud_copy(Db& db, std::int64_t id) {
  auto n = db.query_value<std::int64_t>(
      "SELECT COUNT(*) FROM clips WHERE id = ?1 AND (cloud_url IS NOT NULL OR cloud_subtitle_url IS NOT NULL)", id);
  if (!n) return fail(n.error());
  return n->value_or(0) > 0;
}

// Finds a suggestion in any status and without the verdict check of list_merge_suggestions.
Result<std::optional<ClipMergeSuggestion>> get_merge_suggestion(Db& db, std::int64_t id) {
  static const std::string sql = select_list<ClipMergeSuggestion>() + " FROM clip_merge_suggestions WHERE id = ?1";
  return db.query_one(sql, read_record<ClipMergeSuggestion>, id);
}

// The clip_ids text is stored as given; parse_clip_ids reads it only later.
Result<std::int64_t> insert_merge_suggestion(Db& db, std::int64_t stream_id, std::string_view clip_ids,
                                             double suggested_start, double suggested_end, std::string_view title,
                                             std::string_view reasoning) {
  auto n = db.execute(
      "INSERT INTO clip_merge_suggestions (stream_id, clip_ids, suggested_start, suggested_end, title, reasoning) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      stream_id, clip_ids, suggested_start, suggested_end, title, reasoning);
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

Status set_merge_suggestion_status(Db& db, std::int64_t id, std::string_view status) {
  return status_of(db.execute("UPDATE clip_merge_suggestions SET status = ?1 WHERE id = ?2", status, id));
}

// Test and change are one UPDATE, so of two callers claiming the same suggestion only the first
// changes a row and gets true. This holds as long as `status` is not itself "pending";
// set_merge_suggestion_status has no such guard.
Result<bool> claim_merge_suggestion(Db& db, std::int64_t id, std::string_view status) {
  auto n = db.execute("UPDATE clip_merge_suggestions SET status = ?1 WHERE id = ?2 AND status = 'pending'", status, id);
  if (!n) return fail(n.error());
  return *n > 0;
}

// Returns the stored texts unparsed; parse_clip_ids turns one into ids.
Result<std::vector<std::string>> accepted_merge_clip_ids(Db& db, std::int64_t stream_id) {
  return db.query(
      "SELECT clip_ids FROM clip_merge_suggestions WHERE stream_id = ?1 AND status = 'accepted'",
      [](const Row& r) { return r.get<std::string>(0); }, stream_id);
}

// Clears the address alone; forget_clip_cloud_copy also clears the encoding and the subtitle
// address.
Status clear_clip_cloud_url(Db& db, std::int64_t clip_id) {
  auto r = db.execute("UPDATE clips SET cloud_url = NULL WHERE id = ?1", clip_id);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace vantorel::db
