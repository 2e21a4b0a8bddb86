/*
 * Stores the results of stream analysis (sentiment, chat velocity, summaries, performance tips)
 * and reads them back for one stream or across many. Each time series has two layers: a function
 * that prepares and binds the statement, and a list function that collects the rows of that same
 * statement, so both deliver the same columns and order. Figures across streams are computed by
 * subqueries at read time, not kept in columns of their own. Where the newest summary, tip or note
 * is wanted, the highest id decides, not a time column.
 */
#include "db/analytics.hpp"
#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

Result<std::int64_t> insert_chat_sentiment(Db& db, std::int64_t stream_id, std::int64_t timestamp_ms, double score,
                                           std::int64_t sample_size, std::string_view source,
                                           const std::optional<std::string>& mood) {
  auto n = db.execute(
      "INSERT INTO chat_sentiment (stream_id, timestamp, score, sample_size, source, mood) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      stream_id, timestamp_ms, score, sample_size, source, mood);
  // The check has to come before the rowid is read: after a failed insert, last_insert_rowid would
  // still report an earlier row. The value belongs to the connection, so no other insert on the
  // same Db may run between the two calls. The other inserts here follow the same pattern.
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

// Always adds a row, so a stream can have several summaries. The reply text is stored as given;
// the trend rows and the reply listing below read it back from raw_response.
Result<std::int64_t> insert_stream_summary(Db& db, std::int64_t stream_id, std::string_view provider,
                                           std::string_view model, std::optional<std::int64_t> prompt_tokens,
                                           std::optional<std::int64_t> completion_tokens,
                                           std::string_view raw_response) {
  auto n = db.execute(
      "INSERT INTO stream_summaries (stream_id, provider, model, prompt_tokens, completion_tokens, raw_response) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      stream_id, provider, model, prompt_tokens, completion_tokens, raw_response);
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

Result<std::int64_t> insert_chat_velocity(Db& db, std::int64_t stream_id, std::int64_t timestamp_ms,
                                          double messages_per_sec, std::int64_t unique_chatters) {
  auto n = db.execute(
      "INSERT INTO chat_velocity (stream_id, timestamp, messages_per_sec, unique_chatters) VALUES (?1, ?2, ?3, ?4)",
      stream_id, timestamp_ms, messages_per_sec, unique_chatters);
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

// Replaces any earlier shouted_out_by. The row count is not looked at, so an id that matches no
// event still returns success.
Status mark_event_shouted_out_by_ai(Db& db, std::int64_t event_id) {
  auto n = db.execute("UPDATE events SET shouted_out = 1, shouted_out_by = 'ai' WHERE id = ?1", event_id);
  if (!n) return fail(n.error());
  return {};
}

// SQLite takes a negative LIMIT as no limit; 0 gives an empty list.
Result<std::vector<std::string>> recent_ai_note_labels(Db& db, std::int64_t stream_id, std::int64_t limit) {
  auto st =
      db.prepare("SELECT label FROM stream_notes WHERE stream_id = ?1 AND source = 'ai' ORDER BY id DESC LIMIT ?2");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, limit); !b) return fail(b.error());
  return collect_strings(*st);
}

// Returns the statement bound but not yet stepped, so a caller can go through a long series row by
// row without holding it in a vector. The rows have the column layout of ChatSentiment and must be
// read as that type. The statement works on the connection of `db` and must not outlive it.
Result<Statement> chat_sentiment_statement(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<ChatSentiment>() + " FROM chat_sentiment WHERE stream_id = ?1 ORDER BY timestamp ASC";
  return db.prepare_bound(sql, stream_id);
}

Result<std::vector<ChatSentiment>> list_chat_sentiment(Db& db, std::int64_t stream_id) {
  auto st = chat_sentiment_statement(db, stream_id);
  if (!st) return fail(st.error());
  return collect_records<ChatSentiment>(*st);
}

Result<Statement> chat_velocity_statement(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<ChatVelocity>() + " FROM chat_velocity WHERE stream_id = ?1 ORDER BY timestamp ASC";
  return db.prepare_bound(sql, stream_id);
}

Result<std::vector<ChatVelocity>> list_chat_velocity(Db& db, std::int64_t stream_id) {
  auto st = chat_velocity_statement(db, stream_id);
  if (!st) return fail(st.error());
  return collect_records<ChatVelocity>(*st);
}

Result<Statement> stream_topics_statement(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<StreamTopic>() + " FROM stream_topics WHERE stream_id = ?1 ORDER BY start_ms ASC";
  return db.prepare_bound(sql, stream_id);
}

Result<std::vector<StreamTopic>> list_stream_topics(Db& db, std::int64_t stream_id) {
  auto st = stream_topics_statement(db, stream_id);
  if (!st) return fail(st.error());
  return collect_records<StreamTopic>(*st);
}

// A later summary hides the earlier ones without deleting them. A stream that has none gives an
// empty optional, not an error.
Result<std::optional<StreamSummary>> get_latest_stream_summary(Db& db, std::int64_t stream_id) {
  static const std::string sql =
      select_list<StreamSummary>() + " FROM stream_summaries WHERE stream_id = ?1 ORDER BY id DESC LIMIT 1";
  return db.query_one(sql, read_record<StreamSummary>, stream_id);
}

// The grouping leaves one row per platform: snapshots of 120, 340 and 200 viewers become 340. A
// platform without snapshots is missing from the map, so callers must not expect an entry of 0.
Result<ViewerPeaks> get_peak_viewers(Db& db, std::int64_t stream_id) {
  static const std::string sql = select_list<ViewerPeak>("", {{"peak", "MAX(viewer_count)"}}) +
                                 " FROM viewer_snapshots WHERE stream_id = ?1 GROUP BY platform";
  auto rows = db.query(sql, read_record<ViewerPeak>, stream_id);
  if (!rows) return fail(rows.error());
  ViewerPeaks out;
  for (auto& r : *rows) out.insert_or_assign(std::move(r.platform), r.peak);
  return out;
}

Result<std::vector<StreamSummary>> list_recent_stream_summaries(Db& db, std::int64_t limit) {
  static const std::string sql = select_list<StreamSummary>() + " FROM stream_summaries ORDER BY id DESC LIMIT ?1";
  return db.query(sql, read_record<StreamSummary>, limit);
}

// Streams without clips or summaries still appear, with a clip_count of 0 and a NULL raw_response.
// The subquery with LIMIT 1 keeps it at one row per stream, where a join on stream_summaries would
// repeat a stream for each summary. Streams that have not ended are included, unlike in the stats
// rows below.
Result<std::vector<StreamTrendRow>> list_stream_trend_rows(Db& db, std::int64_t limit) {
  // The alias `s` is needed inside the subqueries: a bare `id` there would mean the id of the
  // inner table, not that of the stream.
  static const std::string sql =
      select_list<StreamTrendRow>(
          "s.",
          {{"clip_count", "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL) as clip_count"},
           {"raw_response",
            "(SELECT raw_response FROM stream_summaries WHERE stream_id = s.id ORDER BY id DESC LIMIT 1) as "
            "raw_response"}}) +
      " FROM streams s ORDER BY s.id DESC LIMIT ?1";
  return db.query(sql, read_record<StreamTrendRow>, limit);
}

// Pages by id instead of by offset, so streams added meanwhile do not shift the pages. With ended
// streams 9, 7 and 4 and a limit of 2, before_id 10 gives 9 and 7; passing the last id, 7, then
// gives 4. The first call needs a before_id above the newest stream.
Result<std::vector<StreamStatsRow>> list_stream_stats_rows(Db& db, std::int64_t before_id, std::int64_t limit) {
  // word_count takes the spaces in a text plus one: "good game all" has 13 characters, 11 without
  // spaces, so 13 - 11 + 1 = 3. Empty texts are filtered out because they would count as one word.
  // COALESCE turns the NULL that SUM gives over no rows into 0. sub_count counts events, so a
  // gift_sub_bomb adds one whatever its amount, and approved_count goes by ai_verdict, not by the
  // clip's status.
  static const std::string sql =
      select_list<StreamStatsRow>(
          "s.",
          {{"clip_count", "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL) as clip_count"},
           {"chat_count", "(SELECT COUNT(*) FROM chat_messages WHERE stream_id = s.id) as chat_count"},
           {"raid_count", "(SELECT COUNT(*) FROM events WHERE stream_id = s.id AND event_type = 'raid') as raid_count"},
           {"sub_count",
            "(SELECT COUNT(*) FROM events WHERE stream_id = s.id AND event_type IN ('sub', 'gift_sub', "
            "'gift_sub_bomb')) as sub_count"},
           {"bits_total",
            "(SELECT COALESCE(SUM(amount), 0) FROM events WHERE stream_id = s.id AND event_type = 'bits') as "
            "bits_total"},
           {"approved_count",
            "(SELECT COUNT(*) FROM clips WHERE stream_id = s.id AND deleted_at IS NULL AND ai_verdict = 'approved') "
            "as approved_count"},
           {"word_count",
            "(SELECT COALESCE(SUM(LENGTH(text) - LENGTH(REPLACE(text, ' ', '')) + 1), 0) FROM transcriptions "
            "WHERE stream_id = s.id AND text != '') as word_count"}}) +
      " FROM streams s WHERE s.id < ?1 AND s.ended_at IS NOT NULL ORDER BY s.id DESC LIMIT ?2";
  return db.query(sql, read_record<StreamStatsRow>, before_id, limit);
}

// The replies of all the streams come mixed in one list, ordered by summary id and not grouped by
// stream. A stream without summaries adds nothing, and one with several adds each of them.
Result<std::vector<std::string>> list_summary_replies_of_streams(Db& db, const std::vector<std::int64_t>& stream_ids) {
  std::vector<std::string> out;
  // No ids means no replies, answered without a query.
  if (stream_ids.empty()) return out;
  std::string sql = "SELECT raw_response FROM stream_summaries WHERE stream_id IN (";
  // Only placeholders enter the text and the ids are bound below: three ids give "IN (?,?,?)". The
  // text depends on the count, so it cannot be a static like the others. A list beyond SQLite's
  // parameter limit fails in prepare and comes back as an error.
  for (std::size_t i = 0; i < stream_ids.size(); ++i) sql += i ? ",?" : "?";
  sql += ") ORDER BY id DESC";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  // SQLite numbers parameters from 1, so stream_ids[0] goes to position 1.
  for (std::size_t i = 0; i < stream_ids.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), stream_ids[i]); !b) return fail(b.error());
  for (;;) {
    auto more = st->step();
    if (!more || !*more) break;  // a failing step ends the rows
    if (auto text = st->row().get<std::string>(0)) out.push_back(std::move(*text));
  }
  return out;
}

// Without a stream_id the column is stored as NULL, which is what get_latest_performance_tip
// searches for when it is called without a stream.
Result<std::int64_t> insert_performance_tip(Db& db, std::optional<std::int64_t> stream_id,
                                            std::string_view raw_response, std::string_view provider,
                                            std::string_view model, std::optional<std::int64_t> prompt_tokens,
                                            std::optional<std::int64_t> completion_tokens) {
  auto n = db.execute(
      "INSERT INTO performance_tips (stream_id, raw_response, provider, model, prompt_tokens, completion_tokens) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      stream_id, raw_response, provider, model, prompt_tokens, completion_tokens);
  if (!n) return fail(n.error());
  return db.last_insert_rowid();
}

namespace {

// Reads by position, so the indices 0 to 6 must follow the column list in
// get_latest_performance_tip. The last four columns are read as optionals, so a NULL there leaves
// the field empty. The first column that cannot be read ends the row with its error.
Result<PerformanceTipRow> read_performance_tip_row(const Row& r) {
  PerformanceTipRow out;
  auto id = r.get<std::int64_t>(0);
  if (!id) return fail(id.error());
  out.id = *id;
  auto at = r.get<std::string>(1);
  if (!at) return fail(at.error());
  out.generated_at = std::move(*at);
  auto raw = r.get<std::string>(2);
  if (!raw) return fail(raw.error());
  out.raw_response = std::move(*raw);
  auto provider = r.get<std::optional<std::string>>(3);
  if (!provider) return fail(provider.error());
  out.provider = std::move(*provider);
  auto model = r.get<std::optional<std::string>>(4);
  if (!model) return fail(model.error());
  out.model = std::move(*model);
  auto pt = r.get<std::optional<std::int64_t>>(5);
  if (!pt) return fail(pt.error());
  out.prompt_tokens = *pt;
  auto ct = r.get<std::optional<std::int64_t>>(6);
  if (!ct) return fail(ct.error());
  out.completion_tokens = *ct;
  return out;
}

}  // namespace

Result<std::optional<PerformanceTipRow>> get_latest_performance_tip(Db& db, std::optional<std::int64_t> stream_id) {
  // Both queries share this list, and its order is bound to the indices in
  // read_performance_tip_row; a column inserted in the middle shifts every index after it.
  constexpr std::string_view columns =
      "SELECT id, generated_at, raw_response, provider, model, prompt_tokens, completion_tokens FROM performance_tips ";
  if (stream_id)
    return db.query_one(std::string(columns) + "WHERE stream_id = ?1 ORDER BY id DESC LIMIT 1",
                        read_performance_tip_row, *stream_id);
  // This case needs its own SQL because `stream_id = NULL` matches no row, not even those where
  // the column is NULL.
  return db.query_one(std::string(columns) + "WHERE stream_id IS NULL ORDER BY id DESC LIMIT 1",
                      read_performance_tip_row);
}

}  // namespace vantorel::db
