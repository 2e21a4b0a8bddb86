#pragma once
// The agent's configuration: built-in defaults, then the environment (with
// `.env.local` and `.env` merged in as an overlay), then the `config` and
// `secrets` tables of the database.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vantorel {

namespace db {
class Db;
}
struct SecretKey;

// The relay address, pairing code and agent token as configured or paired;
// any of them may be missing.
struct RelayCredentials {
  std::optional<std::string> url;
  std::optional<std::string> code;
  std::optional<std::string> token;
  // All three present and non-empty: the relay can be asked.
  bool complete() const;
};

// Where the user's own AI key may go: the provider setting and the
// ai_base_url (without trailing "/") in effect when the key was given.
// Empty texts stand for settings that are not set.
struct AiKeyBinding {
  std::string provider;
  std::string base_url;
  bool operator==(const AiKeyBinding&) const = default;
};

struct Config {
  std::string data_dir;
  std::string recording_dir;
  std::string clips_dir;
  std::string host;
  std::uint16_t port = 9420;
  std::string obs_ws_host;
  std::uint16_t obs_ws_port = 4455;
  std::optional<std::string> obs_ws_password;
  std::uint32_t clip_pre_seconds = 30;
  std::uint32_t clip_post_seconds = 10;
  std::optional<std::string> twitch_channel;
  std::optional<std::string> twitch_token;
  std::optional<std::string> twitch_client_id;
  std::optional<std::string> twitch_client_secret;
  std::optional<std::string> youtube_api_key;
  std::optional<std::string> youtube_channel;
  std::optional<std::string> youtube_video_id;
  std::optional<std::string> youtube_token;
  std::optional<std::string> kick_channel;
  std::optional<std::string> kick_token;
  std::optional<std::string> kick_broadcaster_id;
  std::optional<std::string> tiktok_channel;
  std::string tiktok_signer_path;
  std::optional<std::string> whisper_model_path;
  std::optional<std::string> whisper_cli_path;
  std::optional<std::string> relay_url;
  std::optional<std::string> relay_code;
  std::optional<std::string> relay_token;
  std::uint16_t relay_port = 443;
  std::optional<std::string> ai_provider;
  std::optional<std::string> ai_model;
  std::optional<std::string> ai_auto_summary;
  std::optional<std::string> ai_auto_review;
  std::optional<std::string> ai_auto_trim;
  std::optional<std::string> ai_api_key;
  // Where ai_api_key may go: for a key from the environment the
  // environment's own provider and base URL, for a stored one what was
  // recorded with it (core/ai_key.hpp). None when nothing is recorded (a
  // key stored before keys were bound, or a Config a caller filled in
  // itself): the key then goes where the settings say.
  std::optional<AiKeyBinding> ai_api_key_for;
  std::optional<std::string> ai_base_url;
  std::optional<std::string> ai_use_managed;
  std::optional<std::string> ai_managed_model;
  std::string db_path;
  // Pauses of the agent's own loops: the defaults are the production values,
  // tests shorten them through the environment.
  std::uint32_t obs_reconnect_pause_ms = 5000;
  // Between two attempts of the relay link (VANTOREL_RELAY_RECONNECT_MS).
  std::uint32_t relay_reconnect_pause_ms = 5000;
  std::uint32_t ai_clip_min_interval_s = 120;
  std::uint32_t ai_review_period_ms = 60000;
  std::uint32_t pair_poll_ms = 10000;  // between two polls of a pending pairing
  // The time a request's database work may take before it is stopped and
  // answered "the database is busy; try again" (VANTOREL_DB_TIME_BUDGET_MS).
  std::uint32_t db_time_budget_ms = 10000;
  // Every `config` row as the table held it when this configuration was
  // read: the fields above come from these, the other settings (the cloud
  // copies, backups, housekeeping, the AI clip loop, ...) are read by name
  // through setting_text.
  std::map<std::string, std::string> rows;
};

// The stored text of setting `key`, none without a row.
std::optional<std::string> setting_text(const Config& c, const std::string& key);
// Whether setting `key` holds exactly "true".
bool setting_on(const Config& c, const std::string& key);

// The provider and base URL the own AI key would go to with `c`, or with
// the `config` rows over the environment.
AiKeyBinding ai_key_destination(const Config& c);
AiKeyBinding ai_key_destination(const std::map<std::string, std::string>& config_rows);

// Whether `name` belongs to the `secrets` store: a name the configuration
// loader reads from it, an AI provider key ("ai_api_key_" and the
// provider) or a speech-to-text key ("stt_", the backend, "_key"). Such a
// name is never a `config` row.
bool is_secret_setting_name(std::string_view name);

// The configuration's own relay fields.
RelayCredentials relay_credentials(const Config& c);
// Replaces the configuration's relay fields by those present in `creds`.
void apply_relay_credentials(Config& c, const RelayCredentials& creds);

// Defaults and environment (after merging `.env.local` and `.env` into the
// process's environment overlay). Never fails.
Config load_config_from_env();

// load_config_from_env with the `config` table's values and the decrypted
// `secrets` over it. Never fails: unreadable tables count as empty, a secret
// that does not decrypt is logged and skipped.
Config load_effective_config(db::Db& conn, const SecretKey& key);

// `environment` (what load_config_from_env gave) with `config_rows` and the
// decrypted `secret_rows` over it, the AI key's binding included:
// load_effective_config on rows read already.
Config config_from_tables(Config environment, const std::map<std::string, std::string>& config_rows,
                          const std::map<std::string, std::string>& secret_rows);

// Applies `config` rows and decrypted `secrets` to `base` (the overlay rules
// of the table: empty clears an optional text, leaves a required one, numbers
// only when they parse).
void apply_config_overrides(Config& base, const std::map<std::string, std::string>& config_rows,
                            const std::map<std::string, std::string>& secret_rows);

// Environment numbers: optional "+" and ASCII digits only, within range.
std::optional<std::uint16_t> parse_u16(std::string_view text);
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback);
std::uint32_t env_u32_or(const char* name, std::uint32_t fallback);

}  // namespace vantorel
