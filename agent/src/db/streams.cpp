/*
 * Runs the SQL for streams, chat messages, platform events, stream notes and viewer counts on a
 * caller's Db. Several reads come in two steps: a function ending in _statement returns a bound
 * statement that has not been stepped, and its list_ partner collects the rows, so a caller may
 * also step them itself. Writes hand back a row id, a count of changed rows or a bare Status, and
 * errors pass up through Result. No transaction is opened here, so functions that run two
 * statements, such as find_resumable_stream, are atomic only inside a caller's transaction.
 */
#include "db/streams.hpp"
#include "db/rows.hpp"

#include <algorithm>

namespace vantorel::db {

using namespace model;

Result<std::optional<Stream>> get_stream_with_counts(Db& db, std::int64_t stream_id) {
  // Joined once on the first call and reused afterwards. An id without a row gives an empty
  // optional, not an error.
  static const std::string sql = kStreamColumns + " FROM streams s WHERE s.id = ?1";
  return db.query_one(sql, read_record<Stream>, stream_id);
}

Result<Statement> events_statement(Db& db, std::int64_t limit, std::int64_t offset,
                                   std::optional<std::int64_t> stream_id) {
  std::string sql(kPlatformEventColumns);
  // The :stream_id parameter exists only in the first text. The bind below must follow the same
  // condition, because bind_named fails on a name the statement lacks.
  sql += stream_id ? " FROM events WHERE stream_id = :stream_id ORDER BY id DESC LIMIT :limit OFFSET :offset"
                   : " FROM events ORDER BY id DESC LIMIT :limit OFFSET :offset";
  auto st = db.prepare(sql);
  if (!st) return st;
  // SQLite reads a negative LIMIT as no upper bound, so a caller that wants a page must pass a
  // non-negative limit.
  if (auto b = st->bind_named(":limit", limit); !b) return fail(b.error());
  if (auto b = st->bind_named(":offset", offset); !b) return fail(b.error());
  if (stream_id)
    if (auto b = st->bind_named(":stream_id", *stream_id); !b) return fail(b.error());
  return st;
}

Result<std::vector<PlatformEvent>> list_events(Db& db, std::int64_t limit, std::int64_t offset,
                                               std::optional<std::int64_t> stream_id) {
  auto st = events_statement(db, limit, offset, stream_id);
  if (!st) return fail(st.error());
  return collect_records<PlatformEvent>(*st);
}

// Finds the newest stream of this mode that is still open or ended less than 60 seconds ago, and
// reopens it if it had ended. With rows 7 (ended 20 seconds ago) and 5 (still open), row 7 wins
// because the order is by id, not by open state.
Result<std::optional<ResumableStream>> find_resumable_stream(Db& db, std::string_view mode) {
  static const std::string sql = select_list<StreamOpening>() +
                                 " FROM streams WHERE mode = ?1 AND (ended_at IS NULL OR ended_at > "
                                 "datetime('now', '-60 seconds')) ORDER BY id DESC LIMIT 1";
  auto found = db.query_one(sql, read_record<StreamOpening>, mode);
  if (!found) return fail(found.error());
  if (!*found) return std::optional<ResumableStream>{};
  // A row that is still open needs no write. Clearing ended_at makes a reopened row count as open
  // again for open_stream_started_at and the functions that end open rows.
  if ((*found)->ended_at) {
    if (auto n = db.execute("UPDATE streams SET ended_at = NULL WHERE id = ?1", (*found)->id); !n)
      return fail(n.error());
  }
  return std::optional<ResumableStream>(ResumableStream{(*found)->id, std::move((*found)->started_at)});
}

// Gives none when the id is unknown, belongs to another mode or has already ended; the caller
// cannot tell these apart.
Result<std::optional<std::string>> open_stream_started_at(Db& db, std::int64_t id, std::string_view mode) {
  return db.query_value<std::string>("SELECT started_at FROM streams WHERE id = ?1 AND mode = ?2 AND ended_at IS NULL",
                                     id, mode);
}

Result<std::vector<ChatMessage>> list_recent_chat_messages(Db& db, std::int64_t stream_id, std::int64_t limit) {
  std::string sql(kChatMessageColumns);
  // Descending order makes LIMIT keep the newest rows; the reverse below then puts them oldest
  // first. With ids 1 to 10 and a limit of 3, the query yields 10, 9, 8 and the caller gets 8, 9,
  // 10.
  sql += " FROM chat_messages WHERE stream_id = ?1 ORDER BY id DESC LIMIT ?2";
  auto rows = db.query(sql, read_record<ChatMessage>, stream_id, limit);
  if (!rows) return rows;
  std::reverse(rows->begin(), rows->end());
  return rows;
}

Result<std::vector<ChatMessage>> list_chat_messages_in_range(Db& db, std::int64_t stream_id, std::string_view from,
                                                             std::string_view to) {
  std::string sql(kChatMessageColumns);
  // Both ends are inclusive, and a `from` later than `to` gives an empty list. The bounds are
  // bound as text, so they should use the same format as the stored timestamps. Rows come in id
  // order, not timestamp order.
  sql += " FROM chat_messages WHERE stream_id = ?1 AND timestamp >= ?2 AND timestamp <= ?3 ORDER BY id ASC";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, from, to); !b) return fail(b.error());
  return collect_records<ChatMessage>(*st);
}

Result<std::int64_t> insert_chat_message(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                         std::string_view username, std::string_view display_name,
                                         std::string_view message, const std::optional<std::string>& badges,
                                         bool is_mod, bool is_sub) {
  // The cached statement spares a new compile for each message. Arguments are bound by position,
  // so the column list, the placeholders and bind_all must keep the same order. An absent
  // stream_id or badges is stored as NULL, and the two flags as 0 or 1.
  auto st = db.prepare_cached(
      "INSERT INTO chat_messages (stream_id, platform, username, display_name, message, badges, is_mod, is_sub)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(stream_id, platform, username, display_name, message, badges, is_mod, is_sub); !b)
    return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  // The id belongs to the connection's latest insert, so it must be read before anything else is
  // inserted on it.
  return db.last_insert_rowid();
}

Status end_stream_row(Db& db, std::int64_t id) {
  // Sets the end time even on a row that already has one. The changed-row count is dropped, so an
  // unknown id still returns success.
  auto r = db.execute("UPDATE streams SET ended_at = datetime('now') WHERE id = ?1", id);
  if (!r) return fail(r.error());
  return {};
}

Result<std::int64_t> insert_stream_row(Db& db, std::string_view mode) {
  auto r = db.execute("INSERT INTO streams (mode) VALUES (?1)", mode);
  if (!r) return fail(r.error());
  return db.last_insert_rowid();
}

Result<std::int64_t> newest_stream_id(Db& db) {
  // MAX over an empty table yields one row holding NULL, which the strict int64 reader would
  // reject; COALESCE turns it into 0.
  auto v = db.query_value<std::int64_t>("SELECT COALESCE(MAX(id), 0) FROM streams");
  if (!v) return fail(v.error());
  return v->value_or(0);
}

Result<std::int64_t> end_open_stream_rows(Db& db, std::int64_t last_id, std::optional<std::int64_t> keep) {
  return db.execute(
      "UPDATE streams SET ended_at = datetime('now') WHERE ended_at IS NULL AND id <= ?1 AND id IS NOT ?2", last_id,
      keep);
}

Result<std::int64_t> insert_platform_event(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                                           std::string_view event_type, std::string_view username,
                                           std::string_view display_name, std::int64_t amount,
                                           std::string_view sub_plan, const std::optional<std::string>& message) {
  auto r = db.execute(
      "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount, sub_plan, message)\n"
      "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      stream_id, platform, event_type, username, display_name, amount, sub_plan, message);
  if (!r) return fail(r.error());
  return db.last_insert_rowid();
}

Result<std::int64_t> end_orphan_stream_rows(Db& db, std::optional<std::int64_t> keep) {
  // Two texts are needed because id != NULL is never true: binding an absent `keep` to the first
  // would end no rows.
  if (keep)
    return db.execute("UPDATE streams SET ended_at = datetime('now') WHERE ended_at IS NULL AND id != ?1", *keep);
  return db.execute("UPDATE streams SET ended_at = datetime('now') WHERE ended_at IS NULL");
}

Result<StreamNote> insert_stream_note(Db& db, std::optional<std::int64_t> stream_id, double stream_seconds,
                                      std::string_view label, std::string_view source) {
  auto added = db.execute("INSERT INTO stream_notes (stream_id, stream_seconds, label, source) VALUES (?1, ?2, ?3, ?4)",
                          stream_id, stream_seconds, label, source);
  if (!added) return fail(added.error());
  // Reads the row back so that the returned note also carries values the database filled in, not
  // just the four given here. The row id is fetched before the SELECT runs.
  auto notes = db.query(kStreamNoteColumns + " FROM stream_notes WHERE id = ?1", read_record<StreamNote>,
                        db.last_insert_rowid());
  if (!notes) return fail(notes.error());
  if (notes->empty()) return fail("the new note was not found");
  return std::move(notes->front());
}

Result<std::vector<PlatformEvent>> list_unshouted_events(Db& db, std::int64_t stream_id, std::size_t newest) {
  // The inner query picks the newest unshouted events and the outer one turns them oldest first.
  // With unshouted ids 3, 5, 8, 9 and `newest` 2, the inner part gives 9, 8 and the result is 8,
  // 9. SELECT * keeps the inner column order for the record reader.
  auto st = db.prepare("SELECT * FROM (" + kPlatformEventColumns +
                       "\n"
                       "         FROM events\n"
                       "         WHERE stream_id = ?1 AND shouted_out = 0\n"
                       "         ORDER BY id DESC LIMIT ?2)\n"
                       "       ORDER BY id ASC");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, stream_id); !b) return fail(b.error());
  if (auto b = st->bind(2, static_cast<std::int64_t>(newest)); !b) return fail(b.error());
  return collect_records<PlatformEvent>(*st);
}

Result<std::int64_t> set_event_shouted_out(Db& db, std::int64_t id, bool shouted_out) {
  return db.execute(
      "UPDATE events SET shouted_out = ?1, shouted_out_by = CASE WHEN ?1 = 1 THEN 'manual' ELSE NULL END "
      "WHERE id = ?2",
      shouted_out ? 1 : 0, id);
}

Status insert_viewer_snapshot(Db& db, std::optional<std::int64_t> stream_id, std::string_view platform,
                              std::int64_t viewer_count) {
  auto r = db.execute("INSERT INTO viewer_snapshots (stream_id, platform, viewer_count) VALUES (?1, ?2, ?3)", stream_id,
                      platform, viewer_count);
  if (!r) return fail(r.error());
  return {};
}

Result<Statement> streams_statement(Db& db, std::int64_t limit) {
  static const std::string sql = kStreamColumns + " FROM streams s ORDER BY s.id DESC LIMIT ?1";
  return db.prepare_bound(sql, limit);
}

Result<std::vector<Stream>> list_streams(Db& db, std::int64_t limit) {
  auto st = streams_statement(db, limit);
  if (!st) return fail(st.error());
  return collect_records<Stream>(*st);
}

// Builds a LIKE pattern that matches `text` literally anywhere in a value. The text 50%_a becomes
// %50\%\_a%, and an empty text becomes %%, which matches any non-NULL value.
std::string like_contains_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '%';
  for (char c : text) {
    // The backslash must be escaped too, since the query names it as the ESCAPE character.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

// Only parameter names enter the text, never filter values, so the four optional conditions yield
// at most 16 distinct texts and calls with the same set of filters can share a cached statement.
std::string chat_history_sql(const ChatHistoryFilter& filter) {
  std::string sql(kChatMessageColumns);
  sql += " FROM chat_messages";
  // The first condition that is set takes WHERE and later ones take AND. With platform and
  // stream_id set, the text reads WHERE platform = :platform AND stream_id = :stream_id.
  const char* glue = " WHERE ";
  auto condition = [&](bool set, std::string_view text) {
    if (!set) return;
    sql += glue;
    sql += text;
    glue = " AND ";
  };
  condition(filter.platform.has_value(), "platform = :platform");
  condition(filter.username.has_value(), "username = :username");
  condition(filter.search.has_value(), "message LIKE :search ESCAPE '\\'");
  condition(filter.stream_id.has_value(), "stream_id = :stream_id");
  sql += " ORDER BY id DESC LIMIT :limit OFFSET :offset";
  return sql;
}

Result<Statement> chat_history_statement(Db& db, const ChatHistoryFilter& filter) {
  auto st = db.prepare_cached(chat_history_sql(filter));
  if (!st) return st;
  if (auto b = st->bind_named(":limit", filter.limit); !b) return fail(b.error());
  if (auto b = st->bind_named(":offset", filter.offset); !b) return fail(b.error());
  // These checks mirror the conditions in chat_history_sql. A new filter needs both: a condition
  // without its bind leaves the parameter NULL or holding an earlier value, and a bind without its
  // condition fails on the unknown name.
  if (filter.platform)
    if (auto b = st->bind_named(":platform", *filter.platform); !b) return fail(b.error());
  if (filter.username)
    if (auto b = st->bind_named(":username", *filter.username); !b) return fail(b.error());
  if (filter.search)
    if (auto b = st->bind_named(":search", like_contains_pattern(*filter.search)); !b) return fail(b.error());
  if (filter.stream_id)
    if (auto b = st->bind_named(":stream_id", *filter.stream_id); !b) return fail(b.error());
  return st;
}

Result<std::vector<ChatMessage>> list_chat_history(Db& db, const ChatHistoryFilter& filter) {
  auto st = chat_history_statement(db, filter);
  if (!st) return fail(st.error());
  return collect_records<ChatMessage>(*st);
}

Result<Statement> stream_notes_statement(Db& db, std::optional<std::int64_t> stream_id) {
  // Notes of one stream come back without a limit; across all streams only the newest 200 do.
  if (stream_id) {
    static const std::string sql = kStreamNoteColumns + " FROM stream_notes WHERE stream_id = ?1 ORDER BY id DESC";
    return db.prepare_bound(sql, *stream_id);
  }
  static const std::string sql = kStreamNoteColumns + " FROM stream_notes ORDER BY id DESC LIMIT 200";
  return db.prepare_bound(sql);
}

Result<std::vector<StreamNote>> list_stream_notes(Db& db, std::optional<std::int64_t> stream_id) {
  auto st = stream_notes_statement(db, stream_id);
  if (!st) return fail(st.error());
  return collect_records<StreamNote>(*st);
}

Status update_stream_note_label(Db& db, std::int64_t id, std::string_view label) {
  // An id without a row changes nothing and still returns success.
  auto n = db.execute("UPDATE stream_notes SET label = ?1 WHERE id = ?2", label, id);
  if (!n) return fail(n.error());
  return {};
}

Status delete_stream_note(Db& db, std::int64_t id) {
  auto n = db.execute("DELETE FROM stream_notes WHERE id = ?1", id);
  if (!n) return fail(n.error());
  return {};
}

}  // namespace vantorel::db
