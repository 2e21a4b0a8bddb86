#pragma once
// Settings (`config`), secrets (`secrets`, bytes only; encryption is the
// secret store's), detection rules and the single-row detector settings.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

using ConfigMap = std::map<std::string, std::string>;

Result<ConfigMap> get_all_config(Db& db);
Result<std::optional<std::string>> get_config_value(Db& db, std::string_view key);
// INSERT OR REPLACE of every entry (updated_at = now), all or none: one
// transaction of its own, or part of the caller's when one is open (which
// then decides). Settings are written through the settings room
// (settings/room.hpp), which puts them in effect.
Status set_config_value(Db& db, const ConfigMap& entries);

// Counters the agent keeps in the `config` table beside the settings; they
// are no settings (the configuration in effect never reads them). Each text
// as stored, none without a row.
Result<std::optional<std::string>> peak_viewers(Db& db);
Status set_peak_viewers(Db& db, std::uint64_t total);
// A JSON array of the viewer counts announced so far.
Result<std::optional<std::string>> viewer_milestones_hit(Db& db);
Status set_viewer_milestones_hit(Db& db, const std::string& json_array);
Result<std::optional<std::string>> last_backup_at(Db& db);
Result<std::optional<std::string>> last_auto_backup_at(Db& db);

// The agent's record of where each stored AI key may go (core/ai_key.hpp):
// a JSON object kept as one `config` row, no setting either.
inline constexpr std::string_view kAiKeyBindingsKey = "ai_key_bindings";
Result<std::optional<std::string>> ai_key_bindings(Db& db);
Status set_ai_key_bindings(Db& db, const std::string& json_object);

// (ciphertext, nonce) of a secret, or none.
Result<std::optional<std::pair<Bytes, Bytes>>> get_secret_row(Db& db, std::string_view key);
Result<std::vector<model::SecretRow>> list_secret_rows(Db& db);
// The names of every stored secret, in table order.
Result<std::vector<std::string>> list_secret_names(Db& db);
// INSERT OR REPLACE of one sealed secret (updated_at = now).
Status put_secret_row(Db& db, std::string_view key, const Bytes& ciphertext, const Bytes& nonce);
// Removes the secret of that name; the count of rows removed (0 or 1).
Result<std::int64_t> delete_secret(Db& db, std::string_view key);
// The rows of the named secrets (missing ones are left out).
Result<std::vector<model::SecretRow>> list_secret_rows(Db& db, std::span<const std::string_view> keys);

// Rule lists in table order, disabled rows included.
Result<std::vector<model::KeywordRule>> list_keyword_rules(Db& db);
Result<std::vector<model::EventRule>> list_event_rules(Db& db);
Result<std::vector<model::AudioRule>> list_audio_rules(Db& db);
// The rule of one event type, or none.
Result<std::optional<model::EventRule>> get_event_rule(Db& db, std::string_view event_type);
// The enabled catch phrases and voice commands, ascending id.
Result<std::vector<model::CatchPhrase>> list_enabled_catch_phrases(Db& db);
Result<std::vector<model::VoiceCommand>> list_enabled_voice_commands(Db& db);

// Single-row settings, the first row in table order. These four report every
// failure; an empty table gives none.
Result<std::optional<model::ChatSpikeConfig>> get_chat_spike_config(Db& db);
Result<std::optional<model::ChatAnalysisConfig>> get_chat_analysis_config(Db& db);
Result<std::optional<model::HighlightRule>> get_highlight_rule(Db& db);
// Fields from cloud_audio_events on take their defaults when unreadable.
Result<std::optional<model::TranscriberConfig>> get_transcriber_config(Db& db);

// These three report only a statement that cannot be prepared; a failing run
// or an unreadable row gives none.
Result<std::optional<model::AnalyzerConfig>> get_analyzer_config(Db& db);
Result<std::optional<model::CatchPhraseConfig>> get_catch_phrase_config(Db& db);
Result<std::optional<model::VoiceCommandConfig>> get_voice_command_config(Db& db);

// The clip window of `prefix` from "<prefix>_clip_pre_s" and
// "<prefix>_clip_post_s"; a missing or unreadable value is 0. Never fails.
model::ClipWindow get_clip_window(Db& db, std::string_view prefix);

}  // namespace vantorel::db
