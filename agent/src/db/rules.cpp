/*
 * Reads, inserts and deletes detection rules, and builds the SQL text for single-field edits.
 * Reads derive their columns from the record declarations, while inserts share one helper that
 * turns a successful statement into the new row's id. Failures of the inserts and deletes go back
 * to the caller as errors.
 */
#include "db/rules.hpp"

#include "db/rows.hpp"

namespace vantorel::db {

using namespace model;

Result<std::vector<CatchPhrase>> list_catch_phrases(Db& db) {
  // Built on the first call and then reused. Being local, it does not depend on the initialisation
  // order of other source files.
  static const std::string sql = select_list<CatchPhrase>() + " FROM catch_phrases ORDER BY id";
  return db.query(sql, read_record<CatchPhrase>);
}

Result<std::vector<VoiceCommand>> list_voice_commands(Db& db) {
  static const std::string sql = select_list<VoiceCommand>() + " FROM voice_commands ORDER BY id";
  return db.query(sql, read_record<VoiceCommand>);
}

Result<std::optional<ShoutoutDetectionConfig>> get_shoutout_detection_config(Db& db) {
  static const std::string sql = select_list<ShoutoutDetectionConfig>() + " FROM shoutout_detection_config LIMIT 1";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->first(read_record<ShoutoutDetectionConfig>);
  if (!row) return std::optional<ShoutoutDetectionConfig>{};
  return std::move(*row);
}

namespace {
// Runs an insert and gives the new row's id, read on the same connection
// while its caller still holds it.
template <class... A>
Result<std::int64_t> insert_returning_id(Db& db, std::string_view sql, const A&... args) {
  // A failure must return here: SQLite would still hold the id of an earlier insert on this
  // connection, and the next line would report that one as new.
  if (auto n = db.execute(sql, args...); !n) return fail(n.error());
  return db.last_insert_rowid();
}
}  // namespace

Result<std::int64_t> insert_keyword_rule(Db& db, std::string_view pattern, bool case_sensitive, std::int64_t min_count,
                                         std::int64_t window_seconds, std::string_view source) {
  // The values fill ?1 to ?5 in the order given, so a change to the column list needs the same
  // change here; pattern and source are both texts and would swap unnoticed.
  return insert_returning_id(db,
                             "INSERT INTO keyword_rules (pattern, case_sensitive, min_count, window_seconds, source) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)",
                             pattern, case_sensitive, min_count, window_seconds, source);
}

Result<std::int64_t> insert_catch_phrase(Db& db, std::string_view phrase) {
  return insert_returning_id(db, "INSERT INTO catch_phrases (phrase) VALUES (?1)", phrase);
}

Result<std::int64_t> insert_voice_command(Db& db, std::string_view phrase, std::string_view action) {
  return insert_returning_id(db, "INSERT INTO voice_commands (phrase, action) VALUES (?1, ?2)", phrase, action);
}

// This removes the row itself, where reels are only marked with deleted_at.
Result<std::int64_t> delete_keyword_rule(Db& db, std::int64_t id) {
  return db.execute("DELETE FROM keyword_rules WHERE id = ?1", id);
}

Result<std::int64_t> delete_catch_phrase(Db& db, std::int64_t id) {
  return db.execute("DELETE FROM catch_phrases WHERE id = ?1", id);
}

Result<std::int64_t> delete_voice_command(Db& db, std::int64_t id) {
  return db.execute("DELETE FROM voice_commands WHERE id = ?1", id);
}

// A column name cannot be a bound parameter, so `field` goes into the text as it stands and must
// be a real column; update_given_fields passes the record's own field keys. For voice_commands and
// "phrase" the result is "UPDATE voice_commands SET phrase = ?1 WHERE id = ?2".
std::string field_update_sql(FieldTable table, std::string_view field) {
  // Every value but catch_phrases selects voice_commands, so a new FieldTable entry needs its own
  // case here.
  const std::string_view name = table == FieldTable::catch_phrases ? "catch_phrases" : "voice_commands";
  std::string sql = "UPDATE ";
  sql.append(name).append(" SET ").append(field).append(" = ?1 WHERE id = ?2");
  return sql;
}

}  // namespace vantorel::db
