/*
 * Reads and writes the settings, sealed secrets and detection rules through the statements of a Db
 * that the caller passes in. Most reads pair select_list and read_record on one record type, so
 * the selected columns and the code that reads them follow the same definition. A single-row read
 * has three outcomes: an error, an empty optional for no row, or the value. The counters and the
 * key bindings are ordinary config rows, so they go through get_config_value and set_config_value.
 * Only set_config_value opens a transaction; the other writes are single statements.
 */
#include "db/settings.hpp"
#include "common/text.hpp"
#include "db/rows.hpp"

#include <charconv>

namespace vantorel::db {

using namespace model;

Result<ConfigMap> get_all_config(Db& db) {
  // Built on the first call and kept, as the text depends only on the record type.
  static const std::string sql = select_list<ConfigEntry>() + " FROM config";
  auto rows = db.query(sql, read_record<ConfigEntry>);
  if (!rows) return fail(rows.error());
  ConfigMap out;
  for (auto& e : *rows) out.insert_or_assign(std::move(e.key), std::move(e.value));
  return out;
}

Result<std::optional<std::string>> get_config_value(Db& db, std::string_view key) {
  return db.query_value<std::string>("SELECT value FROM config WHERE key = ?1", key);
}

Status set_config_value(Db& db, const ConfigMap& entries) {
  // Nothing to store, so no write lock is taken either.
  if (entries.empty()) return {};
  // One transaction for all entries (one commit, and nothing stored when an
  // entry fails), unless the caller's transaction holds them already.
  std::optional<Transaction> tx;
  // SQLite does not nest BEGIN, so an open transaction of the caller is joined instead. If an
  // entry then fails, the entries before it stay in that transaction until the caller rolls it
  // back.
  if (!db.in_transaction()) {
    auto begun = Transaction::begin(db, Transaction::Kind::Immediate);
    if (!begun) return fail(begun.error());
    tx.emplace(std::move(*begun));
  }
  auto st = db.prepare("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?1, ?2, datetime('now'))");
  if (!st) return fail(st.error());
  for (const auto& [key, value] : entries) {
    // SQLite refuses to bind to a statement that has run and was not reset. On the first pass this
    // changes nothing.
    st->reset();
    // Leaving early here or below destroys tx uncommitted, which rolls back the entries already
    // written.
    if (auto b = st->bind_all(key, value); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  if (tx) return tx->commit();
  return {};
}

// Unwraps in two steps so that a failed read stays an error and a missing secret becomes an empty
// optional. The bytes come back still sealed.
Result<std::optional<std::pair<Bytes, Bytes>>> get_secret_row(Db& db, std::string_view key) {
  static const std::string sql = select_list<SecretValue>() + " FROM secrets WHERE key = ?1";
  auto row = db.query_one(sql, read_record<SecretValue>, key);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<std::pair<Bytes, Bytes>>{};
  return std::optional(std::pair{std::move((*row)->ciphertext), std::move((*row)->nonce)});
}

Result<std::vector<SecretRow>> list_secret_rows(Db& db) {
  static const std::string sql = select_list<SecretRow>() + " FROM secrets";
  return db.query(sql, read_record<SecretRow>);
}

Result<std::vector<std::string>> list_secret_names(Db& db) {
  return db.query("SELECT key FROM secrets", [](const Row& row) { return row.get<std::string>(0); });
}

// The key decides whether a row is added or replaced. REPLACE removes the old row and inserts a
// new one, so a column not named here would fall back to its default.
Status put_secret_row(Db& db, std::string_view key, const Bytes& ciphertext, const Bytes& nonce) {
  auto n = db.execute(
      "INSERT OR REPLACE INTO secrets (key, ciphertext, nonce, updated_at) VALUES (?1, ?2, ?3, datetime('now'))", key,
      ciphertext, nonce);
  if (!n) return fail(n.error());
  return {};
}

Result<std::int64_t> delete_secret(Db& db, std::string_view key) {
  return db.execute("DELETE FROM secrets WHERE key = ?1", key);
}

// Builds one numbered placeholder per key, so the names are bound as values and never become part
// of the SQL. Two keys give "IN (?1, ?2)"; no keys give "IN ()", which SQLite accepts and which
// matches nothing. A key given twice still yields its row once. The text varies with the number of
// keys, so it is not kept in a static as elsewhere.
Result<std::vector<SecretRow>> list_secret_rows(Db& db, std::span<const std::string_view> keys) {
  std::string sql = select_list<SecretRow>() + " FROM secrets WHERE key IN (";
  for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
  sql += ")";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  // SQL parameters count from 1, the span from 0.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), keys[i]); !b) return fail(b.error());
  return collect_records<SecretRow>(*st);
}

Result<std::vector<CatchPhrase>> list_enabled_catch_phrases(Db& db) {
  static const std::string sql = select_list<CatchPhrase>() + " FROM catch_phrases WHERE enabled = 1 ORDER BY id";
  return db.query(sql, read_record<CatchPhrase>);
}

Result<std::vector<VoiceCommand>> list_enabled_voice_commands(Db& db) {
  static const std::string sql = select_list<VoiceCommand>() + " FROM voice_commands WHERE enabled = 1 ORDER BY id";
  return db.query(sql, read_record<VoiceCommand>);
}

Result<std::vector<KeywordRule>> list_keyword_rules(Db& db) {
  static const std::string sql = select_list<KeywordRule>() + " FROM keyword_rules";
  return db.query(sql, read_record<KeywordRule>);
}

Result<std::vector<EventRule>> list_event_rules(Db& db) {
  static const std::string sql = select_list<EventRule>() + " FROM event_rules";
  return db.query(sql, read_record<EventRule>);
}

// Reads only the terms of the rule and fills in event_type from the argument, which the WHERE
// clause has already matched.
Result<std::optional<EventRule>> get_event_rule(Db& db, std::string_view event_type) {
  static const std::string sql = select_list<EventRuleTerms>() + " FROM event_rules WHERE event_type = ?1";
  auto terms = db.query_one(sql, read_record<EventRuleTerms>, event_type);
  if (!terms) return fail(terms.error());
  if (!*terms) return std::optional<EventRule>{};
  // The first star opens the Result, the second the optional; both were checked above.
  const auto& t = **terms;
  EventRule r;
  r.event_type = std::string(event_type);
  r.min_amount = t.min_amount;
  r.enabled = t.enabled;
  r.clip_pre_s = t.clip_pre_s;
  r.clip_post_s = t.clip_post_s;
  return std::optional(std::move(r));
}

Result<std::vector<AudioRule>> list_audio_rules(Db& db) {
  static const std::string sql = select_list<AudioRule>() + " FROM audio_rules";
  return db.query(sql, read_record<AudioRule>);
}

Result<std::optional<ChatSpikeConfig>> get_chat_spike_config(Db& db) {
  static const std::string sql = select_list<ChatSpikeConfig>() + " FROM chat_spike_config LIMIT 1";
  return db.query_one(sql, read_record<ChatSpikeConfig>);
}

Result<std::optional<ChatAnalysisConfig>> get_chat_analysis_config(Db& db) {
  static const std::string sql = select_list<ChatAnalysisConfig>() + " FROM chat_analysis_config LIMIT 1";
  return db.query_one(sql, read_record<ChatAnalysisConfig>);
}

Result<std::optional<HighlightRule>> get_highlight_rule(Db& db) {
  static const std::string sql = select_list<HighlightRule>() + " FROM highlight_rules LIMIT 1";
  return db.query_one(sql, read_record<HighlightRule>);
}

Result<std::optional<TranscriberConfig>> get_transcriber_config(Db& db) {
  static const std::string sql = select_list<TranscriberConfig>() + " FROM transcriber_config LIMIT 1";
  return db.query_one(sql, read_record<TranscriberConfig>);
}

namespace {
// The forgiving getters: only a statement that does not prepare is an error.
template <class T>
Result<std::optional<T>> forgiving_first(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  // A run that fails, even on a lock, looks to the caller like an empty table.
  auto row = st->first(read_record<T>);
  if (!row) return std::optional<T>{};
  return std::move(*row);
}
}  // namespace

Result<std::optional<AnalyzerConfig>> get_analyzer_config(Db& db) {
  // A NULL in suggestions_enabled is read as 1, so a row without a choice counts as enabled.
  static const std::string sql =
      select_list<AnalyzerConfig>("", {{"suggestions_enabled", "COALESCE(suggestions_enabled, 1)"}}) +
      " FROM analyzer_config LIMIT 1";
  return forgiving_first<AnalyzerConfig>(db, sql);
}

Result<std::optional<CatchPhraseConfig>> get_catch_phrase_config(Db& db) {
  static const std::string sql = select_list<CatchPhraseConfig>() + " FROM catch_phrase_config LIMIT 1";
  return forgiving_first<CatchPhraseConfig>(db, sql);
}

Result<std::optional<VoiceCommandConfig>> get_voice_command_config(Db& db) {
  static const std::string sql = select_list<VoiceCommandConfig>() + " FROM voice_command_config LIMIT 1";
  return forgiving_first<VoiceCommandConfig>(db, sql);
}

// Looks up both ends separately, so one bad value leaves the other intact. With prefix "chat",
// "chat_clip_pre_s" holding "15" and no "chat_clip_post_s" row, the window is 15 and 0.
ClipWindow get_clip_window(Db& db, std::string_view prefix) {
  auto value_of = [&](std::string key) -> std::int64_t {
    auto v = get_config_value(db, key);
    // A failed read and a missing row both become "0" here; text that is no decimal number becomes
    // 0 in the next step.
    std::string text = (v && *v) ? **v : std::string("0");
    return text::parse_decimal<std::int64_t>(text).value_or(0);
  };
  std::string p(prefix);
  return ClipWindow{value_of(p + "_clip_pre_s"), value_of(p + "_clip_post_s")};
}

Result<std::optional<std::string>> peak_viewers(Db& db) { return get_config_value(db, "peak_viewers"); }

// Stores the total as decimal text without comparing it to the old one, so keeping the highest is
// up to the caller.
Status set_peak_viewers(Db& db, std::uint64_t total) {
  return set_config_value(db, {{"peak_viewers", std::to_string(total)}});
}

Result<std::optional<std::string>> viewer_milestones_hit(Db& db) {
  return get_config_value(db, "viewer_milestones_hit");
}

// The text replaces the whole stored array and is not parsed here, so the caller passes the
// earlier milestones along with the new one.
Status set_viewer_milestones_hit(Db& db, const std::string& json_array) {
  return set_config_value(db, {{"viewer_milestones_hit", json_array}});
}

Result<std::optional<std::string>> last_backup_at(Db& db) { return get_config_value(db, "last_backup_at"); }

Result<std::optional<std::string>> last_auto_backup_at(Db& db) { return get_config_value(db, "last_auto_backup_at"); }

Result<std::optional<std::string>> ai_key_bindings(Db& db) { return get_config_value(db, kAiKeyBindingsKey); }

// Replaces the whole object: a binding left out of json_object is gone afterwards.
Status set_ai_key_bindings(Db& db, const std::string& json_object) {
  return set_config_value(db, {{std::string(kAiKeyBindingsKey), json_object}});
}

}  // namespace vantorel::db
