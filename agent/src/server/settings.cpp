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

#include "chat/channel_name.hpp"
#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/ai_key.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/event_builders.hpp"
#include "core/overlay_settings.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/process.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "relay/url_check.hpp"
#include "server/live_sources.hpp"
#include "server/relay_refusals.hpp"
#include "server/routes.hpp"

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

model::ReadResult<SettingsTexts> read_settings_texts(std::string_view text) {
  return model::read_json<SettingsTexts>(text);
}

std::vector<std::string> settings_member_names(const SettingsTexts& body) {
  std::vector<std::string> names;
  names.reserve(body.size());
  for (const auto& [name, value] : body) names.push_back(name);
  return names;
}

std::string settings_names_text(const SettingsTexts& body) { return fmt::format("{}", settings_member_names(body)); }

bool settings_has_any(const SettingsTexts& body, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (body.find(n)) return true;
  return false;
}

std::optional<std::string> settings_present_text(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// The start-up configuration's value of a reported secret.
bool settings_configured_secret(const AppState& state, std::string_view name) {
  const Config& c = *state.config;
  if (name == "twitch_token") return c.twitch_token.has_value();
  if (name == "youtube_api_key") return c.youtube_api_key.has_value();
  if (name == "youtube_token") return c.youtube_token.has_value();
  if (name == "kick_token") return c.kick_token.has_value();
  if (name == "kick_broadcaster_id") return c.kick_broadcaster_id.has_value();
  if (name == "obs_ws_password") return c.obs_ws_password.has_value();
  if (name == "relay_token") return settings_present_text(get_relay_credentials(state).token).has_value();
  if (name == "ai_api_key") return c.ai_api_key.has_value();
  return false;
}

// The credential cell of AppState that a secret of this name feeds, if any.
Locked<std::optional<std::string>>* settings_live_credential(AppState& state, std::string_view name) {
  if (name == "youtube_token") return &state.youtube_token;
  if (name == "kick_token") return &state.kick_token;
  if (name == "kick_broadcaster_id") return &state.kick_broadcaster_id;
  return nullptr;
}

// A relayed body that names a setting or secret the relay may not change:
// the refusal that stores nothing of it.
std::optional<ApiError> settings_relay_refusal(const RequestContext& ctx, const SettingsTexts& body,
                                               bool (*refused)(std::string_view)) {
  if (!ctx.via_relay()) return std::nullopt;
  for (const auto& [name, value] : body)
    if (refused(name)) return ApiError::forbidden("setting not allowed via relay: " + name);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Names that are no `config` settings: secrets (they have their own route
// and their own sealed table) and the agent's own record of where the AI
// keys may go. PUT /api/config refuses them and GET /api/config never
// answers a row of such a name, also one written before they were refused.

bool settings_is_sealed_name(std::string_view name, const std::vector<std::string>& stored_secrets) {
  if (is_secret_setting_name(name)) return true;
  for (const auto& n : stored_secrets)
    if (n == name) return true;
  return false;
}

bool settings_withheld(std::string_view name, const std::vector<std::string>& stored_secrets) {
  return name == ai_key::kBindingsSetting || settings_is_sealed_name(name, stored_secrets);
}

// Why a body member cannot be a `config` setting, if it cannot.
std::optional<std::string> settings_refused_member(std::string_view name,
                                                   const std::vector<std::string>& stored_secrets) {
  if (name == ai_key::kBindingsSetting) return std::string(name) + " is kept by the agent and cannot be set";
  if (settings_is_sealed_name(name, stored_secrets))
    return std::string(name) + " is a secret: store it through /api/secrets";
  return std::nullopt;
}

// Sets a channel watch again to what it holds, so its followers start over
// with the credentials stored meanwhile.
void settings_rewake_channel(const Watch<std::optional<std::string>>& w) { w.send(w.get()); }

// ---------------------------------------------------------------------------
// GET /api/config

awaitable<Reply> settings_get_config(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto rows = co_await with_shared_db(state, [](db::Db& conn) { return db::get_all_config(conn); });
  if (!rows) co_return ApiError::database(rows.error());
  auto sealed = co_await with_shared_db(state, [](db::Db& conn) { return db::list_secret_names(conn); });
  if (!sealed) co_return ApiError::database(sealed.error());

  const Config& c = *state.config;
  std::map<std::string, std::string> out;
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
  out.insert_or_assign("obs_ws_port", std::to_string(c.obs_ws_port));
  out.insert_or_assign("relay_port", std::to_string(c.relay_port));
  out.insert_or_assign("clip_pre_seconds", std::to_string(c.clip_pre_seconds));
  out.insert_or_assign("clip_post_seconds", std::to_string(c.clip_post_seconds));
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
  for (auto& [key, value] : *rows)
    if (!settings_withheld(key, *sealed)) out.insert_or_assign(key, std::move(value));

  nlohmann::json reply = nlohmann::json::object();
  for (auto& [key, value] : out) reply[key] = std::move(value);
  co_return json_reply(model::dump(reply));
}

// ---------------------------------------------------------------------------
// PUT /api/config

// A port text as the settings take it: an optional "+" and decimal digits up to 65535.
std::optional<std::uint16_t> settings_port_text(std::string_view text) { return parse_u16(text); }

awaitable<Reply> settings_update_config(RequestContext& ctx) {
  auto body = ctx.json_body(read_settings_texts);
  if (!body) co_return std::move(body.error());
  if (auto refused = settings_relay_refusal(ctx, *body, relay_refused_setting)) co_return std::move(*refused);
  AppState& state = ctx.state();
  SettingsWatches& watches = *state.settings_watches;

  // 0. A relay address the relay token may not travel to refuses the whole body.
  if (const std::string* relay_url = body->find("relay_url"))
    if (auto usable = relay::check_relay_url(*relay_url); !usable)
      co_return ApiError::bad_request(usable.error().message);

  // 0a. A secret's name, or the agent's own AI key record, refuses the whole body.
  {
    auto sealed = co_await with_shared_db(state, [](db::Db& conn) { return db::list_secret_names(conn); });
    if (!sealed) co_return ApiError::database(sealed.error());
    for (const auto& [key, value] : *body)
      if (auto why = settings_refused_member(key, *sealed)) co_return ApiError::bad_request(*why);
  }

  // 0b. A channel name its platform's check refuses goes nowhere: the whole body is refused.
  for (const ChannelSetting& setting : channel_settings())
    if (const std::string* name = body->find(setting.key))
      if (auto usable = check_channel_name(setting.platform, *name); !usable)
        co_return ApiError::bad_request(usable.error().message);

  // 0c. Settings that move the own AI key's address: every stored key is
  // first bound to where it goes now, so the change carries none of them.
  std::optional<AiKeyBinding> ai_key_before;
  if (body->find("ai_provider") || body->find("ai_base_url")) {
    auto pinned = co_await with_shared_db(state, [](db::Db& conn) -> Result<AiKeyBinding> {
      auto rows = db::get_all_config(conn);
      if (!rows) return fail(rows.error());
      const AiKeyBinding now = ai_key_destination(*rows);
      if (auto st = ai_key::pin_unbound(conn, now); !st) return fail(st.error());
      return now;
    });
    if (!pinned) co_return ApiError::database(pinned.error());
    ai_key_before = *pinned;
  }

  // 1. Every member becomes a row; overlay rows refresh the live overlay copy.
  db::ConfigMap entries;
  for (const auto& [key, value] : *body) entries.insert_or_assign(key, value);
  if (auto stored = co_await store_config(state, entries); !stored) co_return ApiError::database(stored.error());

  // 2. The channel watches, set even when the value is the one they hold.
  const std::pair<std::string_view, const Watch<std::optional<std::string>>*> channels[] = {
      {"twitch_channel", &watches.twitch},
      {"youtube_channel", &watches.youtube},
      {"kick_channel", &watches.kick},
      {"tiktok_channel", &watches.tiktok},
  };
  for (const auto& [key, watch] : channels)
    if (const std::string* v = body->find(key)) watch->send(v->empty() ? std::nullopt : std::optional<std::string>(*v));

  // 3. The broadcaster connection: a port that does not read keeps the current one.
  const std::string* obs_host = body->find("obs_ws_host");
  const std::string* obs_port = body->find("obs_ws_port");
  if (obs_host || obs_port) {
    ObsConnectionSettings obs = watches.obs.get();
    if (obs_host) obs.host = *obs_host;
    if (obs_port)
      if (auto port = settings_port_text(*obs_port)) obs.port = *port;
    watches.obs.send(std::move(obs));
  }

  // 4. New clips go to the new directory.
  if (const std::string* dir = body->find("clips_dir"); dir && !dir->empty()) set_clips_dir(*state.clip_engine, *dir);

  // 5. One "channels" event for any member named like a channel.
  bool channel_named = false;
  for (const auto& [key, value] : *body)
    channel_named = channel_named || (key.size() >= 8 && key.ends_with("_channel"));
  if (channel_named) publish_event(state, make_event(SseKind::Channels, channels_json(state)));

  // 6. A newly chosen AI provider: its stored key, sealed as it is, becomes
  // the key in use; without one, a key in use given for another provider goes.
  if (const std::string* provider = body->find("ai_provider")) {
    const AiKeyBinding before = ai_key_before.value_or(AiKeyBinding{});
    auto selected =
        co_await with_shared_db(state, [&](db::Db& conn) { return ai_key::select_provider(conn, *provider, before); });
    if (!selected)
      log::warn("failed to activate the stored API key",
                {{"provider", *provider}, {"error", selected.error().message}});
    else if (*selected)
      log::info("activated stored API key for provider", {{"provider", *provider}});
  }

  // 7. The overlay settings, every "overlay." row of the table.
  bool overlay_named = false;
  for (const auto& [key, value] : *body) overlay_named = overlay_named || is_overlay_key(key);
  if (overlay_named) {
    if (auto loaded = co_await load_overlay_settings(state); !loaded) co_return ApiError::database(loaded.error());
    auto json = state.overlay_settings.get().json;
    publish_event(state, overlay_config_event(json && !json->empty() ? *json : std::string("{}")));
  }

  log::info("config updated via API", {{"keys", settings_names_text(*body)}});
  co_return json_reply(R"({"ok":true})");
}

// ---------------------------------------------------------------------------
// GET /api/setup-status

awaitable<Reply> settings_get_setup_status(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto read = co_await with_shared_db(state, [](db::Db& conn) { return db::get_all_config(conn); });
  const db::ConfigMap rows = read ? std::move(*read) : db::ConfigMap{};
  auto answer = [](bool needs) { return json_reply(needs ? R"({"needs_setup":true})" : R"({"needs_setup":false})"); };

  if (auto forced = env::get("VANTOREL_FORCE_SETUP"); forced && (*forced == "true" || *forced == "1"))
    co_return answer(true);

  auto skipped = rows.find("setup_skipped");
  const bool needs = skipped == rows.end() || skipped->second != "true";
  const Config& c = *state.config;
  if (c.twitch_channel || c.youtube_channel || c.kick_channel || c.tiktok_channel) co_return answer(false);
  for (const char* key : {"twitch_channel", "youtube_channel", "kick_channel", "tiktok_channel"})
    if (auto it = rows.find(key); it != rows.end() && !it->second.empty()) co_return answer(false);
  co_return answer(needs);
}

// ---------------------------------------------------------------------------
// GET /api/relay-credentials: the code in use, and whether a token is; the
// token itself is a secret and never leaves the agent.

awaitable<Reply> settings_get_relay_credentials(RequestContext& ctx) {
  const RelayCredentials creds = get_relay_credentials(ctx.state());
  nlohmann::json reply = nlohmann::json::object();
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
  ProcessOptions probe;
  probe.argv = {"7z", "--help"};
  probe.pipe_stdout = false;
  probe.pipe_stderr = false;
  // Started is enough: any exit status (a time-out included) says the tool is there.
  const bool has_7z =
      (co_await run_program(std::move(probe), std::chrono::milliseconds(kSettingsArchiveProbeLimit))).has_value();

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
  auto names = co_await with_shared_db(state, [](db::Db& conn) { return db::list_secret_names(conn); });
  if (!names) co_return ApiError::database(names.error());
  nlohmann::json reply = nlohmann::json::object();
  for (std::string_view name : kSettingsReportedSecrets) {
    bool stored = false;
    for (const auto& n : *names) stored = stored || n == name;
    reply[std::string(name)] = stored || settings_configured_secret(state, name);
  }
  for (const auto& n : *names)
    if (n.size() >= kSettingsProviderKeyPrefix.size() && n.starts_with(kSettingsProviderKeyPrefix)) reply[n] = true;
  co_return json_reply(model::dump(reply));
}

awaitable<Reply> settings_update_secrets(RequestContext& ctx) {
  auto body = ctx.json_body(read_settings_texts);
  if (!body) co_return std::move(body.error());
  if (auto refused = settings_relay_refusal(ctx, *body, relay_refused_secret)) co_return std::move(*refused);
  AppState& state = ctx.state();

  // Every value sealed with its own nonce, all on one turn of the connection.
  struct Outcome {
    std::optional<ApiError> error;
  };
  auto out = co_await with_shared_db(state, [&body, &state](db::Db& conn) {
    Outcome o;
    // All names in one transaction: a refusal part-way stores none of them.
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) {
      o.error = ApiError::database(tx.error());
      return o;
    }
    for (const auto& [name, value] : *body) {
      auto sealed = encrypt_secret(*state.secret_key, value);
      if (!sealed) {
        o.error = ApiError::internal(sealed.error());
        return o;
      }
      if (auto put = db::put_secret_row(conn, name, sealed->ciphertext, sealed->nonce); !put) {
        o.error = ApiError::database(put.error());
        return o;
      }
    }
    // The AI keys among them are bound to where they go now.
    const std::vector<std::string> names = settings_member_names(*body);
    const bool ai_named = std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n == ai_key::kInUse || ai_key::provider_of(n).has_value();
    });
    if (ai_named) {
      auto rows = db::get_all_config(conn);
      if (!rows) {
        o.error = ApiError::database(rows.error());
        return o;
      }
      if (auto bound = ai_key::bind_stored(conn, names, ai_key_destination(*rows)); !bound) {
        o.error = ApiError::database(bound.error());
        return o;
      }
    }
    if (auto committed = tx->commit(); !committed) o.error = ApiError::database(committed.error());
    return o;
  });
  if (out.error) co_return *out.error;

  // The credentials AppState keeps: a stored empty text counts as none.
  for (const auto& [name, value] : *body)
    if (auto* cell = settings_live_credential(state, name))
      cell->set(value.empty() ? std::nullopt : std::optional<std::string>(value));

  SettingsWatches& watches = *state.settings_watches;
  if (settings_has_any(*body, {"twitch_token", "twitch_client_id", "twitch_client_secret"}))
    settings_rewake_channel(watches.twitch);
  if (settings_has_any(*body, {"youtube_api_key", "youtube_token"})) settings_rewake_channel(watches.youtube);
  if (settings_has_any(*body, {"kick_token", "kick_broadcaster_id"})) settings_rewake_channel(watches.kick);
  if (const std::string* password = body->find("obs_ws_password")) {
    ObsConnectionSettings obs = watches.obs.get();
    obs.password = *password;
    watches.obs.send(std::move(obs));
  }

  log::info("secrets updated via API", {{"keys", settings_names_text(*body)}});
  co_return json_reply(R"({"ok":true})");
}

awaitable<Reply> settings_delete_secret(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::string name(ctx.param("key"));
  if (ctx.via_relay() && relay_refused_secret(name))
    co_return ApiError::forbidden("setting not allowed via relay: " + name);
  // An AI key takes its binding with it, and a provider key the key in use made from it.
  auto removed = co_await with_shared_db(state, [&name](db::Db& conn) { return ai_key::remove(conn, name); });
  if (!removed) co_return ApiError::database(removed.error());

  // A removed credential falls back to what the environment gives, as the
  // effective configuration would.
  if (auto* cell = settings_live_credential(state, name)) {
    const Config env_config = co_await blocking(state.pool, [] { return load_config_from_env(); });
    if (name == "youtube_token")
      cell->set(env_config.youtube_token);
    else if (name == "kick_token")
      cell->set(env_config.kick_token);
    else
      cell->set(env_config.kick_broadcaster_id);
  }

  log::info("secret deleted via API", {{"key", name}});
  co_return json_reply(R"({"ok":true})");
}

}  // namespace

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
