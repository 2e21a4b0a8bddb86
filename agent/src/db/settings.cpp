#include "db/settings.hpp"
#include "common/text.hpp"
#include "db/rows.hpp"

#include <charconv>

namespace vantorel::db {

using namespace model;

Result<ConfigMap> get_all_config(Db& db) {
  auto st = db.prepare("SELECT key, value FROM config");
  if (!st) return fail(st.error());
  ConfigMap out;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) return out;
    std::string key, value;
    if (auto r = read_columns(st->row(), key, value); !r) return fail(r.error());
    out.insert_or_assign(std::move(key), std::move(value));
  }
}

Result<std::optional<std::string>> get_config_value(Db& db, std::string_view key) {
  return db.query_value<std::string>("SELECT value FROM config WHERE key = ?1", key);
}

Status set_config_value(Db& db, const ConfigMap& entries) {
  if (entries.empty()) return {};
  auto st = db.prepare("INSERT OR REPLACE INTO config (key, value, updated_at) VALUES (?1, ?2, datetime('now'))");
  if (!st) return fail(st.error());
  for (const auto& [key, value] : entries) {
    st->reset();
    if (auto b = st->bind_all(key, value); !b) return b;
    if (auto r = st->run(); !r) return r;
  }
  return {};
}

Result<std::optional<std::pair<Bytes, Bytes>>> get_secret_row(Db& db, std::string_view key) {
  return db.query_one(
      "SELECT ciphertext, nonce FROM secrets WHERE key = ?1",
      [](const Row& row) -> Result<std::pair<Bytes, Bytes>> {
        std::pair<Bytes, Bytes> r;
        if (auto st = read_columns(row, r.first, r.second); !st) return fail(st.error());
        return r;
      },
      key);
}

Result<std::vector<SecretRow>> list_secret_rows(Db& db) {
  return db.query("SELECT key, ciphertext, nonce FROM secrets", [](const Row& row) -> Result<SecretRow> {
    SecretRow r;
    if (auto st = read_columns(row, r.key, r.ciphertext, r.nonce); !st) return fail(st.error());
    return r;
  });
}

Result<std::vector<SecretRow>> list_secret_rows(Db& db, std::span<const std::string_view> keys) {
  std::string sql = "SELECT key, ciphertext, nonce FROM secrets WHERE key IN (";
  for (std::size_t i = 0; i < keys.size(); ++i) sql += (i ? ", ?" : "?") + std::to_string(i + 1);
  sql += ")";
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (auto b = st->bind(static_cast<int>(i + 1), keys[i]); !b) return fail(b.error());
  return st->collect([](const Row& row) -> Result<SecretRow> {
    SecretRow r;
    if (auto s = read_columns(row, r.key, r.ciphertext, r.nonce); !s) return fail(s.error());
    return r;
  });
}

Result<std::vector<CatchPhrase>> list_enabled_catch_phrases(Db& db) {
  auto st = db.prepare("SELECT id, phrase, enabled FROM catch_phrases WHERE enabled = 1 ORDER BY id");
  if (!st) return fail(st.error());
  return collect_catch_phrases(*st);
}

Result<std::vector<VoiceCommand>> list_enabled_voice_commands(Db& db) {
  auto st = db.prepare("SELECT id, phrase, action, enabled FROM voice_commands WHERE enabled = 1 ORDER BY id");
  if (!st) return fail(st.error());
  return collect_voice_commands(*st);
}

Result<std::vector<KeywordRule>> list_keyword_rules(Db& db) {
  return db.query("SELECT id, pattern, case_sensitive, min_count, window_seconds, source, enabled FROM keyword_rules",
                  [](const Row& row) -> Result<KeywordRule> {
                    KeywordRule r;
                    if (auto st = read_columns(row, r.id, r.pattern, r.case_sensitive, r.min_count, r.window_seconds,
                                               r.source, r.enabled);
                        !st)
                      return fail(st.error());
                    return r;
                  });
}

Result<std::vector<EventRule>> list_event_rules(Db& db) {
  return db.query(
      "SELECT id, event_type, min_amount, enabled, clip_pre_s, clip_post_s FROM event_rules",
      [](const Row& row) -> Result<EventRule> {
        EventRule r;
        if (auto st = read_columns(row, r.id, r.event_type, r.min_amount, r.enabled, r.clip_pre_s, r.clip_post_s); !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<EventRule>> get_event_rule(Db& db, std::string_view event_type) {
  return db.query_one(
      "SELECT min_amount, enabled, clip_pre_s, clip_post_s FROM event_rules WHERE event_type = ?1",
      [&](const Row& row) -> Result<EventRule> {
        EventRule r;
        r.event_type = std::string(event_type);
        if (auto st = read_columns(row, r.min_amount, r.enabled, r.clip_pre_s, r.clip_post_s); !st)
          return fail(st.error());
        return r;
      },
      event_type);
}

Result<std::vector<AudioRule>> list_audio_rules(Db& db) {
  return db.query(
      "SELECT id, input_name, spike_threshold, min_energy, baseline_window_s, cooldown_s, enabled, clip_pre_s, "
      "clip_post_s FROM audio_rules",
      [](const Row& row) -> Result<AudioRule> {
        AudioRule r;
        if (auto st = read_columns(row, r.id, r.input_name, r.spike_threshold, r.min_energy, r.baseline_window_s,
                                   r.cooldown_s, r.enabled, r.clip_pre_s, r.clip_post_s);
            !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<ChatSpikeConfig>> get_chat_spike_config(Db& db) {
  return db.query_one(
      "SELECT id, spike_threshold, baseline_window_s, cooldown_s, min_baseline_messages, enabled, clip_pre_s, "
      "clip_post_s FROM chat_spike_config LIMIT 1",
      [](const Row& row) -> Result<ChatSpikeConfig> {
        ChatSpikeConfig r;
        if (auto st = read_columns(row, r.id, r.spike_threshold, r.baseline_window_s, r.cooldown_s,
                                   r.min_baseline_messages, r.enabled, r.clip_pre_s, r.clip_post_s);
            !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<ChatAnalysisConfig>> get_chat_analysis_config(Db& db) {
  return db.query_one(
      "SELECT id, window_seconds, emote_threshold, hype_trigger_threshold, cooldown_s, spam_similarity_threshold, "
      "enabled, clip_pre_s, clip_post_s FROM chat_analysis_config LIMIT 1",
      [](const Row& row) -> Result<ChatAnalysisConfig> {
        ChatAnalysisConfig r;
        if (auto st = read_columns(row, r.id, r.window_seconds, r.emote_threshold, r.hype_trigger_threshold,
                                   r.cooldown_s, r.spam_similarity_threshold, r.enabled, r.clip_pre_s, r.clip_post_s);
            !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<HighlightRule>> get_highlight_rule(Db& db) {
  return db.query_one(
      "SELECT id, window_seconds, cooldown_seconds, enabled, clip_pre_s, clip_post_s FROM highlight_rules LIMIT 1",
      [](const Row& row) -> Result<HighlightRule> {
        HighlightRule r;
        if (auto st =
                read_columns(row, r.id, r.window_seconds, r.cooldown_seconds, r.enabled, r.clip_pre_s, r.clip_post_s);
            !st)
          return fail(st.error());
        return r;
      });
}

namespace {
// Reads column `index` into `out`, keeping `out` (its default) when unreadable.
template <class T>
void read_or_keep(const Row& row, int index, T& out) {
  T value{};
  if (read_column(row, index, value)) out = std::move(value);
}
}  // namespace

Result<std::optional<TranscriberConfig>> get_transcriber_config(Db& db) {
  return db.query_one(
      "SELECT id, enabled, chunk_seconds, silence_threshold, audio_source, stt_backend, language, whisper_model, "
      "compute_device, cloud_audio_events, cloud_diarize, cloud_num_speakers, cloud_keyterms, cloud_entity_detection, "
      "cloud_word_timestamps, cloud_subtitle_format, cloud_trigger_applause, cloud_trigger_laughter, "
      "cloud_trigger_cheering, cloud_trigger_music FROM transcriber_config LIMIT 1",
      [](const Row& row) -> Result<TranscriberConfig> {
        TranscriberConfig r;
        if (auto st = read_columns(row, r.id, r.enabled, r.chunk_seconds, r.silence_threshold, r.audio_source,
                                   r.stt_backend, r.language, r.whisper_model, r.compute_device);
            !st)
          return fail(st.error());
        read_or_keep(row, 9, r.cloud_audio_events);
        read_or_keep(row, 10, r.cloud_diarize);
        read_or_keep(row, 11, r.cloud_num_speakers);
        read_or_keep(row, 12, r.cloud_keyterms);
        read_or_keep(row, 13, r.cloud_entity_detection);
        read_or_keep(row, 14, r.cloud_word_timestamps);
        read_or_keep(row, 15, r.cloud_subtitle_format);
        read_or_keep(row, 16, r.cloud_trigger_applause);
        read_or_keep(row, 17, r.cloud_trigger_laughter);
        read_or_keep(row, 18, r.cloud_trigger_cheering);
        read_or_keep(row, 19, r.cloud_trigger_music);
        return r;
      });
}

namespace {
// The forgiving getters: only a statement that does not prepare is an error.
template <class T, class F>
Result<std::optional<T>> forgiving_first(Db& db, std::string_view sql, F reader) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  auto row = st->first(reader);
  if (!row) return std::optional<T>{};
  return std::move(*row);
}
}  // namespace

Result<std::optional<AnalyzerConfig>> get_analyzer_config(Db& db) {
  return forgiving_first<AnalyzerConfig>(
      db,
      "SELECT id, enabled, check_interval_s, lookback_window_s, auto_notes_enabled, catch_phrases_enabled, "
      "shoutout_enabled, toxic_detection_enabled, COALESCE(suggestions_enabled, 1) FROM analyzer_config LIMIT 1",
      [](const Row& row) -> Result<AnalyzerConfig> {
        AnalyzerConfig r;
        if (auto st = read_columns(row, r.id, r.enabled, r.check_interval_s, r.lookback_window_s, r.auto_notes_enabled,
                                   r.catch_phrases_enabled, r.shoutout_enabled, r.toxic_detection_enabled,
                                   r.suggestions_enabled);
            !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<CatchPhraseConfig>> get_catch_phrase_config(Db& db) {
  return forgiving_first<CatchPhraseConfig>(
      db, "SELECT id, enabled, check_interval_s, lookback_window_s FROM catch_phrase_config LIMIT 1",
      [](const Row& row) -> Result<CatchPhraseConfig> {
        CatchPhraseConfig r;
        if (auto st = read_columns(row, r.id, r.enabled, r.check_interval_s, r.lookback_window_s); !st)
          return fail(st.error());
        return r;
      });
}

Result<std::optional<VoiceCommandConfig>> get_voice_command_config(Db& db) {
  return forgiving_first<VoiceCommandConfig>(db, "SELECT id, enabled FROM voice_command_config LIMIT 1",
                                             [](const Row& row) -> Result<VoiceCommandConfig> {
                                               VoiceCommandConfig r;
                                               if (auto st = read_columns(row, r.id, r.enabled); !st)
                                                 return fail(st.error());
                                               return r;
                                             });
}

ClipWindow get_clip_window(Db& db, std::string_view prefix) {
  auto value_of = [&](std::string key) -> std::int64_t {
    auto v = get_config_value(db, key);
    std::string text = (v && *v) ? **v : std::string("0");
    return text::parse_decimal<std::int64_t>(text).value_or(0);
  };
  std::string p(prefix);
  return ClipWindow{value_of(p + "_clip_pre_s"), value_of(p + "_clip_post_s")};
}

}  // namespace vantorel::db
