// Rules and settings: configuration, secrets, setup status, relay credentials, capabilities.
//
// The settings bodies are one JSON object of texts (name to text). Log lines
// carry the names only, never a value: a secret's value goes from the body
// straight into its sealed row.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "core/ai_key.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "server/relay_refusals.hpp"
#include "server/routes.hpp"
#include "settings/room.hpp"

namespace vantorel::server {

namespace {

using SettingsTexts = model::JsonMap<std::string>;

// How long the archive tool's probe may run before it counts as started and is stopped.
constexpr std::chrono::seconds kSettingsArchiveProbeLimit{10};

// The secrets GET /api/secrets always reports, in its order.
constexpr std::string_view kSettingsReportedSecrets[] = {"twitch_token", "youtube_api_key",     "youtube_token",
                                                         "kick_token",   "kick_broadcaster_id", "obs_ws_password",
                                                         "relay_token",  "ai_api_key"};

// The per-provider AI keys are stored under this prefix and the provider's name.
constexpr std::string_view kSettingsProviderKeyPrefix = ai_key::kProviderPrefix;

// Both PUT handlers pass this function to ctx.json_body, so config and secrets bodies are read by
// the same rule: one object whose values are texts. A body that does not read ends the request
// before the relay check or a write.
model::ReadResult<SettingsTexts> read_settings_texts(std::string_view text) {
  return model::read_json<SettingsTexts>(text);
}

// Copies the keys and leaves the values behind. The log lines are built from this list, so a
// secret's value has no way into them.
std::vector<std::string> settings_member_names(const SettingsTexts& body) {
  std::vector<std::string> names;
  names.reserve(body.size());
  for (const auto& [name, value] : body) names.push_back(name);
  return names;
}

// fmt's range support writes the list with brackets and quotes: a body with the names a and b
// becomes ["a", "b"], and an empty body becomes [].
std::string settings_names_text(const SettingsTexts& body) { return fmt::format("{}", settings_member_names(body)); }

// Folds an empty text into "absent", so callers can ask has_value() alone. The relay code and
// token are read through it: an empty token reports as not set, and an empty code as null.
std::optional<std::string> settings_present_text(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Whether the configuration in effect holds a value of a reported secret.
bool settings_configured_secret(const AppState& state, std::string_view name) {
  // The shared_ptr has to stay in scope as long as c is used: it keeps this configuration alive
  // while the function reads through the reference.
  const std::shared_ptr<const Config> now = current_config(state);
  const Config& c = *now;
  if (name == "twitch_token") return c.twitch_token.has_value();
  if (name == "youtube_api_key") return c.youtube_api_key.has_value();
  if (name == "youtube_token") return c.youtube_token.has_value();
  if (name == "kick_token") return c.kick_token.has_value();
  if (name == "kick_broadcaster_id") return c.kick_broadcaster_id.has_value();
  if (name == "obs_ws_password") return c.obs_ws_password.has_value();
  // The relay token is taken from the relay credentials, not from a Config field like the other
  // names, and an empty one counts as missing.
  if (name == "relay_token") return settings_present_text(get_relay_credentials(state).token).has_value();
  if (name == "ai_api_key") return c.ai_api_key.has_value();
  // A name without a branch above ends here. When a name is added to kSettingsReportedSecrets it
  // needs a branch too, or GET /api/secrets will report it from its stored row alone and miss a
  // value that comes from the configuration.
  return false;
}

// A relayed body that names a setting or secret the relay may not change:
// the refusal that stores nothing of it.
std::optional<ApiError> settings_relay_refusal(const RequestContext& ctx, const SettingsTexts& body,
                                               bool (*refused)(std::string_view)) {
  // Requests that did not come through the relay skip the name check altogether. What they may
  // write is then up to the settings module.
  if (!ctx.via_relay()) return std::nullopt;
  // The first refused name ends the whole request. Callers run this before they write, so a body
  // with one allowed and one refused name changes neither of them.
  for (const auto& [name, value] : body)
    if (refused(name)) return ApiError::forbidden("setting not allowed via relay: " + name);
  return std::nullopt;
}

// The agent's own AI key record and the secrets are never answered as
// `config` rows, also one written before such names were refused.
bool settings_withheld(std::string_view name, const std::vector<std::string>& stored_secrets) {
  // A name is withheld for one of three reasons: it is the key bindings record, it counts as a
  // secret setting name, or a secret is stored under it now. The last test catches names that the
  // fixed rules do not know.
  if (name == ai_key::kBindingsSetting || is_secret_setting_name(name)) return true;
  for (const auto& n : stored_secrets)
    if (n == name) return true;
  return false;
}

// The answer of a refused or failed write: the refusal as it stands, a
// store that failed as a database error.
ApiError settings_write_error(const Error& e) {
  // BadInput is the caller's mistake and becomes a bad request with its message. Database keeps
  // its own error form, and other kinds are answered as internal errors.
  if (e.kind == ErrorKind::BadInput) return ApiError::bad_request(e.message);
  if (e.kind == ErrorKind::Database) return ApiError::database(e);
  return ApiError::internal(e);
}

// Converts the parsed body into the type that the settings writers take. With insert_or_assign a
// later entry of the same name replaces the earlier one.
settings::Texts settings_texts(const SettingsTexts& body) {
  settings::Texts out;
  for (const auto& [name, value] : body) out.insert_or_assign(name, value);
  return out;
}

// ---------------------------------------------------------------------------
// GET /api/config

awaitable<Reply> settings_get_config(RequestContext& ctx) {
  AppState& state = ctx.state();
  // Two reads must succeed before an answer is built: the stored rows, and the names of the stored
  // secrets. Without the second list settings_withheld could not tell which rows to hold back, so
  // its failure ends the request too.
  auto rows = co_await settings::config_rows(state);
  if (!rows) co_return ApiError::database(rows.error());
  auto sealed = co_await with_shared_db(state, [](db::Db& conn) { return db::list_secret_names(conn); });
  if (!sealed) co_return ApiError::database(sealed.error());

  const std::shared_ptr<const Config> now = current_config(state);
  const Config& c = *now;
  // The answer is built in two layers. The configuration in effect goes in first, then the stored
  // rows are laid over it. If the configuration has clip_pre_seconds 10 and a row says "20", the
  // answer is "20". The std::map also gives the names a sorted order.
  std::map<std::string, std::string> out;
  // An optional value that is not set leaves its name out of the answer; it is not sent as null or
  // as an empty text.
  auto optional_entry = [&](const char* key, const std::optional<std::string>& v) {
    if (v) out.insert_or_assign(key, *v);
  };
  optional_entry("twitch_channel", c.twitch_channel);
  optional_entry("youtube_channel", c.youtube_channel);
  optional_entry("youtube_video_id", c.youtube_video_id);
  optional_entry("kick_channel", c.kick_channel);
  optional_entry("tiktok_channel", c.tiktok_channel);
  out.insert_or_assign("tiktok_signer_path", c.tiktok_signer_path);
  out.insert_or_assign("obs_ws_host", c.obs_ws_host);
  // Numbers are sent as text because the answer, like the PUT body, maps names to texts.
  out.insert_or_assign("obs_ws_port", std::to_string(c.obs_ws_port));
  out.insert_or_assign("relay_port", std::to_string(c.relay_port));
  out.insert_or_assign("clip_pre_seconds", std::to_string(c.clip_pre_seconds));
  out.insert_or_assign("clip_post_seconds", std::to_string(c.clip_post_seconds));
  // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so the
  // directories are converted with replacement first.
  out.insert_or_assign("recording_dir", text::utf8_lossy(c.recording_dir));
  out.insert_or_assign("clips_dir", text::utf8_lossy(c.clips_dir));
  optional_entry("whisper_model_path", c.whisper_model_path);
  optional_entry("whisper_cli_path", c.whisper_cli_path);
  optional_entry("relay_url", c.relay_url);
  optional_entry("relay_code", c.relay_code);
  optional_entry("ai_provider", c.ai_provider);
  optional_entry("ai_model", c.ai_model);
  optional_entry("ai_auto_summary", c.ai_auto_summary);
  optional_entry("ai_auto_review", c.ai_auto_review);
  optional_entry("ai_auto_trim", c.ai_auto_trim);
  optional_entry("ai_base_url", c.ai_base_url);
  // Rows go in last so that they win over the values above. The withheld check runs on the key
  // before the value is moved into the answer.
  for (auto& [key, value] : *rows)
    if (!settings_withheld(key, *sealed)) out.insert_or_assign(key, std::move(value));

  nlohmann::json reply = nlohmann::json::object();
  for (auto& [key, value] : out) reply[key] = std::move(value);
  co_return json_reply(model::dump(reply));
}

// ---------------------------------------------------------------------------
// PUT /api/config

awaitable<Reply> settings_update_config(RequestContext& ctx) {
  // The order matters: the body is parsed, then checked against the relay's limits, then written.
  // The log line comes last, so it stands for a write that succeeded.
  auto body = ctx.json_body(read_settings_texts);
  if (!body) co_return std::move(body.error());
  if (auto refused = settings_relay_refusal(ctx, *body, relay_refused_setting)) co_return std::move(*refused);
  // The writer can still refuse the texts itself. settings_write_error turns such a refusal into a
  // bad request and a failed store into a database error.
  if (auto written = co_await settings::write_config(ctx.state(), settings_texts(*body)); !written)
    co_return settings_write_error(written.error());
  log::info("config updated via API", {{"keys", settings_names_text(*body)}});
  co_return json_reply(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// GET /api/setup-status

awaitable<Reply> settings_get_setup_status(RequestContext& ctx) {
  AppState& state = ctx.state();
  // A failed read does not fail this request. It counts as "no rows", so the answer then rests on
  // the environment variable and the configuration in effect.
  auto read = co_await settings::config_rows(state);
  const db::ConfigMap rows = read ? std::move(*read) : db::ConfigMap{};
  auto answer = [](bool needs) { return json_reply(needs ? R"({"needs_setup":true})" : R"({"needs_setup":false})"); };

  // The override is looked at before everything else, so it wins even when a channel is
  // configured. Just the exact texts "true" and "1" count; "TRUE" is ignored.
  if (auto forced = env::get("VANTOREL_FORCE_SETUP"); forced && (*forced == "true" || *forced == "1"))
    co_return answer(true);

  auto skipped = rows.find("setup_skipped");
  // This is the answer for an agent without a channel: setup is needed unless the row
  // setup_skipped holds exactly "true". A missing row means it was not skipped.
  const bool needs = skipped == rows.end() || skipped->second != "true";
  const std::shared_ptr<const Config> c = current_config(state);
  // One configured channel is enough to finish setup, whatever setup_skipped says.
  if (c->twitch_channel || c->youtube_channel || c->kick_channel || c->tiktok_channel) co_return answer(false);
  // The stored rows are asked as well, because a channel may be saved there without being in the
  // configuration in effect. A row with an empty text does not count as a channel.
  for (const char* key : {"twitch_channel", "youtube_channel", "kick_channel", "tiktok_channel"})
    if (auto it = rows.find(key); it != rows.end() && !it->second.empty()) co_return answer(false);
  co_return answer(needs);
}

// ---------------------------------------------------------------------------
// GET /api/relay-credentials: the code in use, and whether a token is; the
// token itself is a secret and never leaves the agent.

awaitable<Reply> settings_get_relay_credentials(RequestContext& ctx) {
  // Code and token are taken in one go, so both fields of the answer describe the same
  // credentials.
  const RelayCredentials creds = get_relay_credentials(ctx.state());
  nlohmann::json reply = nlohmann::json::object();
  // The field relay_code is present in either case: the code as text, or null when it is missing
  // or empty. A client need not test for the key.
  if (auto code = settings_present_text(creds.code))
    reply["relay_code"] = *code;
  else
    reply["relay_code"] = nullptr;
  reply["relay_token_set"] = settings_present_text(creds.token).has_value();
  co_return json_reply(model::dump(reply));
}

// ---------------------------------------------------------------------------
// GET /api/system/capabilities

awaitable<Reply> settings_get_capabilities(RequestContext& ctx) {
  // The tool is looked for by running it, so the answer reflects what this process can really
  // start. The output is not needed, which is why neither stream is piped.
  ProcessOptions probe;
  probe.argv = {"7z", "--help"};
  probe.pipe_stdout = false;
  probe.pipe_stderr = false;
  // Started is enough: any exit status (a time-out included) says the tool is there.
  const bool has_7z =
      (co_await run_program(std::move(probe), std::chrono::milliseconds(kSettingsArchiveProbeLimit))).has_value();

  // Asked after the archive probe has ended, not alongside it, so a slow probe delays the whole
  // answer by up to its time limit.
  const EncoderSupport enc = co_await ctx.state().encoders->support();
  nlohmann::json reply = nlohmann::json::object();
  reply["gpu_encoders"] = enc.gpu;
  reply["has_libx265"] = enc.libx265;
  reply["has_libsvtav1"] = enc.libsvtav1;
  reply["has_libopus"] = enc.libopus;
  reply["has_7z"] = has_7z;
  co_return json_reply(model::dump(reply));
}

// ---------------------------------------------------------------------------
// Secrets

awaitable<Reply> settings_get_secrets(RequestContext& ctx) {
  AppState& state = ctx.state();
  // The names are enough here: the answer says whether a secret is set, and no value is read from
  // the store.
  auto names = co_await with_shared_db(state, [](db::Db& conn) { return db::list_secret_names(conn); });
  if (!names) co_return ApiError::database(names.error());
  nlohmann::json reply = nlohmann::json::object();
  // The fixed names appear with true or false. A secret counts as set when it has a stored row or
  // when the configuration in effect holds it, so one that was never stored through the API can
  // still report true.
  for (std::string_view name : kSettingsReportedSecrets) {
    bool stored = false;
    for (const auto& n : *names) stored = stored || n == name;
    reply[std::string(name)] = stored || settings_configured_secret(state, name);
  }
  // Provider keys are reported by their stored name and just when a row exists. For them a missing
  // name means "not stored"; false is not sent.
  for (const auto& n : *names)
    if (n.size() >= kSettingsProviderKeyPrefix.size() && n.starts_with(kSettingsProviderKeyPrefix)) reply[n] = true;
  co_return json_reply(model::dump(reply));
}

// Takes the same steps as the config update, with the relay's list for secrets and the writer for
// secrets. A refused name stops the request before any text is stored.
awaitable<Reply> settings_update_secrets(RequestContext& ctx) {
  auto body = ctx.json_body(read_settings_texts);
  if (!body) co_return std::move(body.error());
  if (auto refused = settings_relay_refusal(ctx, *body, relay_refused_secret)) co_return std::move(*refused);
  AppState& state = ctx.state();

  if (auto written = co_await settings::write_secrets(state, settings_texts(*body)); !written)
    co_return settings_write_error(written.error());
  log::info("secrets updated via API", {{"keys", settings_names_text(*body)}});
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> settings_delete_secret(RequestContext& ctx) {
  AppState& state = ctx.state();
  // An owned copy, because the name is needed again for the log line after the co_await.
  const std::string name(ctx.param("key"));
  // Deleting follows the same list as writing, so the relay cannot remove a secret that it may not
  // set.
  if (ctx.via_relay() && relay_refused_secret(name))
    co_return ApiError::forbidden("setting not allowed via relay: " + name);
  // The removal's error goes through the same mapping as a write: refused input is a bad request,
  // a failed store a database error.
  if (auto removed = co_await settings::remove_secret(state, name); !removed)
    co_return settings_write_error(removed.error());
  log::info("secret deleted via API", {{"key", name}});
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

// The table is static, so a view of its rows stays valid after the function returns. The {key} in
// the delete path is the name that settings_delete_secret reads with ctx.param.
RouteGroup settings_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/system/capabilities", settings_get_capabilities},
      {"GET", "/api/setup-status", settings_get_setup_status},
      {"GET", "/api/config", settings_get_config},
      {"PUT", "/api/config", settings_update_config},
      {"GET", "/api/secrets", settings_get_secrets},
      {"PUT", "/api/secrets", settings_update_secrets},
      {"DELETE", "/api/secrets/{key}", settings_delete_secret},
      {"GET", "/api/relay-credentials", settings_get_relay_credentials},
  };
  return {RouteOwner::rules_settings, rows};
}

}  // namespace vantorel::server
