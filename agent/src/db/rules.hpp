#pragma once
// Writes of the detection rule tables and their single-row settings: new
// keyword rules, catch phrases and voice commands, their removal, and the
// updates of every rule and settings row. The readers of these tables are in
// db/settings.hpp; the few reads kept here are the ones only the rule routes
// make.
//
//   auto n = db::update_row(conn, db::kUpdateChatSpikeConfig, body, id);  // rows changed
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/fields.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// The shout-out detection settings row.
struct ShoutoutDetectionConfig {
  std::int64_t id = 0;
  bool enabled = false;
  std::int64_t batch_interval_s = 0;
  std::int64_t lookback_window_s = 0;
  VANTOREL_RECORD(ShoutoutDetectionConfig, VF(id), VF(enabled), VF(batch_interval_s), VF(lookback_window_s))
};

// Every catch phrase and every voice command, ascending id.
Result<std::vector<model::CatchPhrase>> list_catch_phrases(Db& db);
Result<std::vector<model::VoiceCommand>> list_voice_commands(Db& db);
// Only a statement that cannot be prepared is an error; a failing run or an
// unreadable row gives none.
Result<std::optional<ShoutoutDetectionConfig>> get_shoutout_detection_config(Db& db);

// Inserts give the new row's id; enabled takes its column default.
Result<std::int64_t> insert_keyword_rule(Db& db, std::string_view pattern, bool case_sensitive, std::int64_t min_count,
                                         std::int64_t window_seconds, std::string_view source);
Result<std::int64_t> insert_catch_phrase(Db& db, std::string_view phrase);
Result<std::int64_t> insert_voice_command(Db& db, std::string_view phrase, std::string_view action);

// Deletes by id; the rows removed (0 when none had the id).
Result<std::int64_t> delete_keyword_rule(Db& db, std::int64_t id);
Result<std::int64_t> delete_catch_phrase(Db& db, std::int64_t id);
Result<std::int64_t> delete_voice_command(Db& db, std::int64_t id);

// One UPDATE of a whole row: the record's fields, in field order, are its
// parameters ?1 to ?n and the row id the last one, ?n+1, or with
// `id_first` the id is ?1 and the fields ?2 to ?n+1.
struct UpdateStatement {
  std::string_view sql;
  bool id_first = false;
};

inline constexpr UpdateStatement kUpdateChatAnalysisConfig{
    "UPDATE chat_analysis_config SET window_seconds=?1, emote_threshold=?2, hype_trigger_threshold=?3, "
    "cooldown_s=?4, spam_similarity_threshold=?5, enabled=?6, clip_pre_s=?7, clip_post_s=?8 WHERE id=?9"};
inline constexpr UpdateStatement kUpdateChatSpikeConfig{
    "UPDATE chat_spike_config SET spike_threshold=?1, baseline_window_s=?2, cooldown_s=?3, "
    "min_baseline_messages=?4, enabled=?5, clip_pre_s=?6, clip_post_s=?7 WHERE id=?8"};
inline constexpr UpdateStatement kUpdateAudioRule{
    "UPDATE audio_rules SET input_name=?1, spike_threshold=?2, min_energy=?3, baseline_window_s=?4, cooldown_s=?5, "
    "enabled=?6, clip_pre_s=?7, clip_post_s=?8 WHERE id=?9"};
inline constexpr UpdateStatement kUpdateHighlightRule{
    "UPDATE highlight_rules SET window_seconds=?1, cooldown_seconds=?2, enabled=?3, clip_pre_s=?4, clip_post_s=?5 "
    "WHERE id=?6"};
inline constexpr UpdateStatement kUpdateEventRule{
    "UPDATE event_rules SET min_amount=?1, enabled=?2, clip_pre_s=?3, clip_post_s=?4 WHERE id=?5"};
inline constexpr UpdateStatement kUpdateCatchPhraseConfig{
    "UPDATE catch_phrase_config SET enabled = ?1, check_interval_s = ?2, lookback_window_s = ?3 WHERE id = ?4"};
inline constexpr UpdateStatement kUpdateTranscriberConfig{
    "UPDATE transcriber_config SET enabled=?1, chunk_seconds=?2, silence_threshold=?3, audio_source=?4, "
    "stt_backend=?5, language=?6, whisper_model=?7, compute_device=?8, cloud_audio_events=?9, cloud_diarize=?10, "
    "cloud_num_speakers=?11, cloud_keyterms=?12, cloud_entity_detection=?13, cloud_word_timestamps=?14, "
    "cloud_subtitle_format=?15, cloud_trigger_applause=?16, cloud_trigger_laughter=?17, cloud_trigger_cheering=?18, "
    "cloud_trigger_music=?19 WHERE id=?20"};
inline constexpr UpdateStatement kUpdateAnalyzerConfig{
    "UPDATE analyzer_config SET enabled=?2, check_interval_s=?3, lookback_window_s=?4, auto_notes_enabled=?5, "
    "catch_phrases_enabled=?6, shoutout_enabled=?7, toxic_detection_enabled=?8, suggestions_enabled=?9 WHERE id=?1",
    true};
inline constexpr UpdateStatement kUpdateShoutoutDetectionConfig{
    "UPDATE shoutout_detection_config SET enabled = ?1, batch_interval_s = ?2, lookback_window_s = ?3 WHERE id = ?4"};
inline constexpr UpdateStatement kUpdateVoiceCommandConfig{
    "UPDATE voice_command_config SET enabled = ?1 WHERE id = ?2"};
inline constexpr UpdateStatement kUpdateKeywordRule{
    "UPDATE keyword_rules SET pattern=?1, case_sensitive=?2, min_count=?3, window_seconds=?4, source=?5, enabled=?6 "
    "WHERE id=?7"};

// Runs `u` with the fields of `values` and `id`; the rows changed. A flag
// is bound as 1 or 0, an absent optional as NULL.
template <model::JsonRecord T>
Result<std::int64_t> update_row(Db& db, const UpdateStatement& u, const T& values, std::int64_t id) {
  auto st = db.prepare(u.sql);
  if (!st) return fail(st.error());
  int index = u.id_first ? 2 : 1;
  Status bound;
  model::for_each_field(values, [&](std::string_view, const auto& v) {
    if (bound) bound = st->bind(index++, v);
  });
  if (!bound) return fail(bound.error());
  if (auto b = st->bind(u.id_first ? 1 : index, id); !b) return fail(b.error());
  if (auto r = st->run(); !r) return fail(r.error());
  return db.changes();
}

// The tables whose rows are edited one given field at a time.
enum class FieldTable { catch_phrases, voice_commands };

// "UPDATE <table> SET <field> = ?1 WHERE id = ?2".
std::string field_update_sql(FieldTable table, std::string_view field);

// One statement per field of `values` that is given, in field order, each
// with the value and `id`; stops at the first failure (the fields written
// before it stay). The rows changed, summed over the statements.
template <model::JsonRecord T>
Result<std::int64_t> update_given_fields(Db& db, FieldTable table, const T& values, std::int64_t id) {
  std::int64_t changed = 0;
  Status st;
  model::for_each_field(values, [&](std::string_view key, const auto& v) {
    if (!st || !v) return;
    auto n = db.execute(field_update_sql(table, key), *v, id);
    if (n)
      changed += *n;
    else
      st = fail(n.error());
  });
  if (!st) return fail(st.error());
  return changed;
}

}  // namespace vantorel::db
