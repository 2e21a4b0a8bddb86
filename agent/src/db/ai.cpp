/*
 * Runs the SQL behind the AI features: updates of single clips, the credit log, the replacement of
 * a stream's topics, and reads of sentiment, audio, events, transcript and notes. The clip setters
 * each issue one UPDATE by id and pass on only a Status, so a caller does not learn whether the id
 * matched a row. Most reads build their SELECT once, in a function-local static, from the same
 * record type that read_record then fills; stream ids and limits of the window are bound, so the
 * text can be shared between calls. Only the topic replacement needs several statements and thus a
 * transaction.
 */
#include "db/ai.hpp"
#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

// Absent token counts are stored as NULL, which keeps unknown usage apart from a count of 0.
Status insert_ai_credit(Db& db, std::string_view feature, std::string_view model,
                        std::optional<std::int64_t> prompt_tokens, std::optional<std::int64_t> completion_tokens) {
  return status_of(
      db.execute("INSERT INTO ai_credit_log (feature, provider, model, prompt_tokens, completion_tokens) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)",
                 feature, std::nullopt, model, prompt_tokens, completion_tokens));
}

// Both columns change in one UPDATE, so no reader sees a new verdict beside the old reasoning.
Status set_clip_verdict(Db& db, std::int64_t clip_id, std::string_view verdict, std::string_view reasoning) {
  return status_of(
      db.execute("UPDATE clips SET ai_verdict = ?1, ai_reasoning = ?2 WHERE id = ?3", verdict, reasoning, clip_id));
}

Status set_clip_reasoning(Db& db, std::int64_t clip_id, std::string_view reasoning) {
  return status_of(db.execute("UPDATE clips SET ai_reasoning = ?1 WHERE id = ?2", reasoning, clip_id));
}

Status set_clip_ai_title(Db& db, std::int64_t clip_id, std::string_view title) {
  return status_of(db.execute("UPDATE clips SET ai_title = ?1 WHERE id = ?2", title, clip_id));
}

Status set_clip_ai_description(Db& db, std::int64_t clip_id, std::string_view description) {
  return status_of(db.execute("UPDATE clips SET ai_description = ?1 WHERE id = ?2", description, clip_id));
}

// An absent value is written, not skipped: trim_start 2.5 without a trim_end stores 2.5 and NULL
// and so wipes an earlier end.
Status set_clip_trim(Db& db, std::int64_t clip_id, std::optional<double> trim_start, std::optional<double> trim_end) {
  return status_of(
      db.execute("UPDATE clips SET ai_trim_start = ?1, ai_trim_end = ?2 WHERE id = ?3", trim_start, trim_end, clip_id));
}

Status set_clip_status(Db& db, std::int64_t clip_id, std::string_view status) {
  // An approval asks for the clip's cloud copy again, also after the user
  // emptied the cloud storage of clips.
  return status_of(db.execute(
      "UPDATE clips SET status = ?1, cloud_deleted_at = CASE WHEN ?1 = 'approved' THEN NULL ELSE cloud_deleted_at END "
      "WHERE id = ?2",
      status, clip_id));
}

Status set_clip_cloud_url(Db& db, std::int64_t clip_id, std::string_view cloud_url) {
  return status_of(db.execute("UPDATE clips SET cloud_url = ?1 WHERE id = ?2", cloud_url, clip_id));
}

// The path, the span and the three resets share one UPDATE, so the new file is never seen with the
// old span or trims.
Status set_clip_recut(Db& db, std::int64_t clip_id, std::string_view clip_path, double start_seconds,
                      double end_seconds) {
  return status_of(
      db.execute("UPDATE clips SET clip_path = ?1, start_seconds = ?2, end_seconds = ?3, ai_trim_start = NULL, "
                 "ai_trim_end = NULL, subtitle_path = NULL WHERE id = ?4",
                 clip_path, start_seconds, end_seconds, clip_id));
}

// Readers see either the old list or the new one, because the delete and the inserts share a
// transaction and the commit is reached only after every insert succeeded. An empty `topics`
// leaves the stream without topics.
Status replace_stream_topics(Db& db, std::int64_t stream_id, const std::vector<TopicRow>& topics) {
  // Immediate takes SQLite's write lock at the start, so a competing writer is met here and not
  // halfway through the replacement.
  auto tx = Transaction::begin(db, Transaction::Kind::Immediate);
  if (!tx) return fail(tx.error());
  if (auto r = db.execute("DELETE FROM stream_topics WHERE stream_id = ?1", stream_id); !r) return fail(r.error());
  for (const auto& t : topics) {
    auto r = db.execute(
        "INSERT INTO stream_topics (stream_id, start_ms, end_ms, label, description) VALUES (?1, ?2, ?3, ?4, ?5)",
        stream_id, t.start_ms, t.end_ms, t.label, t.description);
    if (!r) return fail(r.error());
  }
  return tx->commit();
}

Result<std::optional<SentimentMark>> latest_chat_sentiment(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<SentimentMark>() + " FROM chat_sentiment WHERE stream_id = ?1 ORDER BY timestamp DESC LIMIT 1";
  return db.query_one(sql, read_record<SentimentMark>, stream_id);
}

// Averages rms_db but takes the maximum of the other two: rows with rms -20 and -30 and peaks -3
// and -6 give -25 and -3. A row without rms_db is left out of the maxima as well. The CAST makes
// the window test numeric; compared as text, "9000" would sort after "10000".
Result<AudioLevels> audio_levels_since(Db& db, std::int64_t stream_id, std::int64_t from_ms) {
  static const std::string sql =
      select_list<AudioLevels>(
          "", {{"rms_db", "AVG(rms_db)"}, {"peak_db", "MAX(peak_db)"}, {"crest_factor", "MAX(crest_factor)"}}) +
      " FROM transcriptions WHERE stream_id = ?1 AND CAST(start_time AS INTEGER) >= ?2 AND rms_db IS NOT NULL";
  auto r = db.query_one(sql, read_record<AudioLevels>, stream_id, from_ms);
  if (!r) return fail(r.error());
  // Aggregates without GROUP BY yield one row even when nothing matches, with NULLs in it; the
  // default covers the case of no row at all.
  return r->value_or(AudioLevels{});
}

// DISTINCT compares the whole JSON text, so the same events listed in another order count as a
// second entry. No order is requested, so callers cannot read a sequence in time from the result.
Result<std::vector<std::string>> audio_event_texts_since(Db& db, std::int64_t stream_id, std::int64_t from_ms) {
  return db.query(
      "SELECT DISTINCT audio_events_json FROM transcriptions WHERE stream_id = ?1 "
      "AND CAST(start_time AS INTEGER) >= ?2 AND audio_events_json IS NOT NULL AND audio_events_json != '[]'",
      [](const Row& row) { return row.get<std::string>(0); }, stream_id, from_ms);
}

// The bound on created_at is a text comparison, so `from` needs the same zero-padded layout as the
// column: "09:05:00" sorts before "10:00:00", but "9:05:00" would sort after it.
Result<std::vector<EventLine>> recent_event_lines(Db& db, std::int64_t stream_id, std::string_view from) {
  static const std::string sql =
      select_list<EventLine>() + " FROM events WHERE stream_id = ?1 AND created_at >= ?2 ORDER BY id DESC LIMIT 20";
  return db.query(sql, read_record<EventLine>, stream_id, from);
}

// The override fills the record's `id` with the start time, not with the id of the row: a line
// starting at 61500 ms comes back as 61500 and its text.
Result<std::vector<IdText>> transcript_pairs(Db& db, std::int64_t stream_id) {
  static const std::string sql = select_list<IdText>("", {{"id", "CAST(start_time AS INTEGER)"}}) +
                                 " FROM transcriptions WHERE stream_id = ?1 ORDER BY id ASC";
  return db.query(sql, read_record<IdText>, stream_id);
}

Result<std::vector<NoteMark>> note_marks(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<NoteMark>() + " FROM stream_notes WHERE stream_id = ?1 ORDER BY stream_seconds ASC";
  return db.query(sql, read_record<NoteMark>, stream_id);
}

}  // namespace vantorel::db
