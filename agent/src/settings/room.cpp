#include "settings/room.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "backup/local.hpp"
#include "chat/channel_name.hpp"
#include "clip/engine.hpp"
#include "core/ai_key.hpp"
#include "core/event_builders.hpp"
#include "core/overlay_settings.hpp"
#include "core/shared_db.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "model/records.hpp"
#include "relay/url_check.hpp"

namespace vantorel::settings {

namespace fs = std::filesystem;

namespace {

// A channel name from the environment that its platform's check refuses is
// left out (stored ones were checked when they were written).
void drop_unusable_channels(Config& config) {
  for (const ChannelSetting& setting : channel_settings()) {
    std::optional<std::string>* field = nullptr;
    switch (setting.platform) {
      case Platform::Twitch: field = &config.twitch_channel; break;
      case Platform::YouTube: field = &config.youtube_channel; break;
      case Platform::Kick: field = &config.kick_channel; break;
      case Platform::TikTok: field = &config.tiktok_channel; break;
    }
    if (!field || !*field) continue;
    if (auto usable = check_channel_name(setting.platform, **field); !usable) {
      log::warn("leaving out a channel setting the agent cannot use",
                {{"setting", std::string(setting.key)}, {"error", usable.error().message}});
      field->reset();
    }
  }
}

// Both settings tables as one turn of the connection left them.
struct TableRows {
  std::uint64_t reading = 0;
  db::ConfigMap config;
  std::vector<model::SecretRow> secrets;
};

// Runs on the connection the caller holds, after its writes.
Result<TableRows> read_tables(db::Db& conn, ConfigCell& cell) {
  TableRows rows;
  rows.reading = cell.next_reading();
  auto config = db::get_all_config(conn);
  if (!config) return fail(config.error().context("read settings"));
  auto secrets = db::list_secret_rows(conn);
  if (!secrets) return fail(secrets.error().context("read secrets"));
  rows.config = std::move(*config);
  rows.secrets = std::move(*secrets);
  return rows;
}

// The configuration the rows give over `environment`; a secret that does not
// open is logged and left out.
Config config_of(const TableRows& rows, const Config& environment, const SecretKey& key, const std::string& db_path) {
  std::map<std::string, std::string> secrets;
  for (const auto& row : rows.secrets) {
    auto plain = decrypt_secret(key, row.ciphertext, row.nonce);
    if (!plain) {
      log::warn("failed to decrypt secret", {{"key", row.key}, {"error", plain.error().message}});
      continue;
    }
    secrets[row.key] = std::move(*plain);
  }
  Config c = config_from_tables(environment, rows.config, secrets);
  c.db_path = db_path;
  drop_unusable_channels(c);
  return c;
}

bool named(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// The settings a chat connector starts its session with: its channel and
// the credentials it logs in with.
struct ChatFollower {
  std::string_view channel_key;
  std::optional<std::string> Config::*channel;
  Watch<std::optional<std::string>> SettingsWatches::*watch;
  std::initializer_list<std::string_view> inputs;  // settings it reads at each session start
};

using C = Config;
using W = SettingsWatches;
const ChatFollower kChatFollowers[] = {
    {"twitch_channel", &C::twitch_channel, &W::twitch, {"twitch_token", "twitch_client_id", "twitch_client_secret"}},
    {"youtube_channel", &C::youtube_channel, &W::youtube, {"youtube_api_key", "youtube_token", "youtube_video_id"}},
    {"kick_channel", &C::kick_channel, &W::kick, {"kick_token", "kick_broadcaster_id"}},
    {"tiktok_channel", &C::tiktok_channel, &W::tiktok, {}},
};

// The texts of `c` a follower reads, by setting name.
std::optional<std::string> input_of(const Config& c, std::string_view name) {
  if (name == "twitch_token") return c.twitch_token;
  if (name == "twitch_client_id") return c.twitch_client_id;
  if (name == "twitch_client_secret") return c.twitch_client_secret;
  if (name == "youtube_api_key") return c.youtube_api_key;
  if (name == "youtube_token") return c.youtube_token;
  if (name == "youtube_video_id") return c.youtube_video_id;
  if (name == "kick_token") return c.kick_token;
  if (name == "kick_broadcaster_id") return c.kick_broadcaster_id;
  return std::nullopt;
}

std::optional<RelayOverride> relay_of(const Config& c) {
  if (!relay_credentials(c).complete()) return std::nullopt;
  return RelayOverride{*c.relay_url, *c.relay_code, *c.relay_token, c.relay_port};
}

// Hands every setting that changed from `before` to `now`, or that `names`
// (the members just written) name, to the part that keeps it.
void hand_on(AppState& state, const Config& before, const Config& now, const std::vector<std::string>& names) {
  SettingsWatches& watches = *state.settings_watches;

  // The chat connectors: a named channel is set even when it holds the same
  // value, and new credentials restart the session with them.
  for (const ChatFollower& f : kChatFollowers) {
    bool wake = named(names, f.channel_key) || before.*f.channel != now.*f.channel;
    for (std::string_view input : f.inputs)
      wake = wake || named(names, input) || input_of(before, input) != input_of(now, input);
    if (wake) (watches.*f.watch).send(now.*f.channel);
  }

  // The broadcaster connection.
  const ObsConnectionSettings obs{now.obs_ws_host, now.obs_ws_port, now.obs_ws_password};
  if (named(names, "obs_ws_host") || named(names, "obs_ws_port") || named(names, "obs_ws_password") ||
      obs != ObsConnectionSettings{before.obs_ws_host, before.obs_ws_port, before.obs_ws_password})
    watches.obs.send(obs);

  // The relay link follows its address, code, token and port.
  const bool relay_changed = relay_credentials(before).url != relay_credentials(now).url ||
                             relay_credentials(before).code != relay_credentials(now).code ||
                             relay_credentials(before).token != relay_credentials(now).token ||
                             before.relay_port != now.relay_port;
  if (relay_changed && relay_of(now) != watches.relay.get()) set_relay_override(state, relay_of(now));

  // The clip engine's folders and window.
  ClipEngine& engine = *state.clip_engine;
  if (before.clips_dir != now.clips_dir) set_clips_dir(engine, now.clips_dir);
  if (before.recording_dir != now.recording_dir) set_recording_dir(engine, now.recording_dir);
  if (before.clip_pre_seconds != now.clip_pre_seconds || before.clip_post_seconds != now.clip_post_seconds)
    set_default_clip_window(engine, now.clip_pre_seconds, now.clip_post_seconds);
}

// A stored number that does not read keeps the value in effect (not the
// environment's): GET /api/config shows the text, the running parts go on.
void keep_unread_numbers(Config& c, const db::ConfigMap& rows, const Config& in_effect) {
  auto unread = [&](const char* key, bool (*reads)(std::string_view)) {
    auto it = rows.find(key);
    return it != rows.end() && !reads(it->second);
  };
  auto u16 = [](std::string_view t) { return parse_u16(t).has_value(); };
  auto u32 = [](std::string_view t) { return parse_u32(t).has_value(); };
  if (unread("obs_ws_port", u16)) c.obs_ws_port = in_effect.obs_ws_port;
  if (unread("relay_port", u16)) c.relay_port = in_effect.relay_port;
  if (unread("clip_pre_seconds", u32)) c.clip_pre_seconds = in_effect.clip_pre_seconds;
  if (unread("clip_post_seconds", u32)) c.clip_post_seconds = in_effect.clip_post_seconds;
}

// The folders the new configuration names, made when missing.
void make_folders(const Config& c) {
  for (const std::string* dir : {&c.clips_dir, &c.recording_dir}) {
    if (dir->empty()) continue;
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) log::warn("failed to create a settings folder", {{"path", *dir}, {"error", ec.message()}});
  }
}

// Builds the configuration of `rows` off the event loop, puts it in effect
// and hands the changes on.
awaitable<void> take_effect(AppState& state, TableRows rows, std::vector<std::string> names) {
  const std::shared_ptr<const Config> in_effect = current_config(state);
  auto now = co_await blocking(state.pool, [&] {
    Config c = config_of(rows, state.config->environment(), *state.secret_key, state.db_path);
    keep_unread_numbers(c, rows.config, *in_effect);
    make_folders(c);
    return std::make_shared<const Config>(std::move(c));
  });
  auto before = publish_config(state, now, rows.reading);
  // A later reading is in effect already and has handed its changes on.
  if (!before) co_return;
  refresh_overlay_settings(state);
  hand_on(state, *before, *now, names);
}

std::vector<std::string> names_of(const Texts& texts) {
  std::vector<std::string> names;
  names.reserve(texts.size());
  for (const auto& [name, value] : texts) names.push_back(name);
  return names;
}

// Names that are no `config` settings: secrets (a name the loader reads
// from the sealed table, or one stored there) and the agent's own record of
// where the AI keys may go.
std::optional<std::string> refused_member(std::string_view name, const std::vector<std::string>& stored_secrets) {
  if (name == ai_key::kBindingsSetting) return fmt::format("{} is kept by the agent and cannot be set", name);
  if (is_secret_setting_name(name) || named(stored_secrets, name))
    return fmt::format("{} is a secret: store it through /api/secrets", name);
  return std::nullopt;
}

}  // namespace

Config read_settings(db::Db& conn, const SecretKey& key, const Config& environment) {
  // Unreadable tables count as empty: the agent starts on the environment's values.
  TableRows rows;
  if (auto config = db::get_all_config(conn))
    rows.config = std::move(*config);
  else
    log::warn("failed to read settings", {{"error", config.error().message}});
  if (auto secrets = db::list_secret_rows(conn))
    rows.secrets = std::move(*secrets);
  else
    log::warn("failed to read secrets", {{"error", secrets.error().message}});
  return config_of(rows, environment, key, environment.db_path);
}

awaitable<Status> write_config(AppState& state, const Texts& rows) {
  // A relay address the relay token may not travel to refuses the whole body.
  if (auto it = rows.find("relay_url"); it != rows.end())
    if (auto usable = relay::check_relay_url(it->second); !usable)
      co_return fail(ErrorKind::BadInput, usable.error().message);
  // A backup count the backups could not keep to: any text but a whole number of 0 or more.
  if (auto it = rows.find("backup_local_retention"); it != rows.end() && !backup::parse_backup_retention(it->second))
    co_return fail(ErrorKind::BadInput, "backup_local_retention must be a whole number of 0 or more");
  // A channel name its platform's check refuses goes nowhere.
  for (const ChannelSetting& setting : channel_settings())
    if (auto it = rows.find(std::string(setting.key)); it != rows.end())
      if (auto usable = check_channel_name(setting.platform, it->second); !usable)
        co_return fail(ErrorKind::BadInput, usable.error().message);

  const bool moves_ai_key = rows.contains("ai_provider") || rows.contains("ai_base_url");
  struct Checked {
    std::optional<std::string> refusal;
    AiKeyBinding ai_key_before;
  };
  auto checked = co_await with_shared_db(state, [&](db::Db& conn) -> Result<Checked> {
    Checked out;
    auto sealed = db::list_secret_names(conn);
    if (!sealed) return fail(sealed.error());
    for (const auto& [key, value] : rows)
      if (auto why = refused_member(key, *sealed)) {
        out.refusal = std::move(why);
        return out;
      }
    // Settings that move the own AI key's address: every stored key is first
    // bound to where it goes now, so the change carries none of them.
    if (moves_ai_key) {
      auto config = db::get_all_config(conn);
      if (!config) return fail(config.error());
      out.ai_key_before = ai_key_destination(*config);
      if (auto st = ai_key::pin_unbound(conn, out.ai_key_before); !st) return fail(st.error());
    }
    return out;
  });
  if (!checked) co_return fail(checked.error());
  if (checked->refusal) co_return fail(ErrorKind::BadInput, *checked->refusal);

  // Every member becomes a row, all or none.
  if (auto stored = co_await with_shared_db(state, [&](db::Db& conn) { return db::set_config_value(conn, rows); });
      !stored)
    co_return stored;

  ConfigCell& cell = *state.config;
  auto it = rows.find("ai_provider");
  const std::optional<std::string> provider = it == rows.end() ? std::nullopt : std::optional(it->second);
  struct Read {
    Result<bool> selected = false;
    Result<TableRows> tables;
  };
  auto read = co_await with_shared_db(state, [&](db::Db& conn) {
    Read r;
    // A newly chosen AI provider: its stored key, sealed as it is, becomes
    // the key in use; without one, a key in use given for another provider goes.
    if (provider) r.selected = ai_key::select_provider(conn, *provider, checked->ai_key_before);
    r.tables = read_tables(conn, cell);
    return r;
  });
  if (provider) {
    if (!read.selected)
      log::warn("failed to activate the stored API key",
                {{"provider", *provider}, {"error", read.selected.error().message}});
    else if (*read.selected)
      log::info("activated stored API key for provider", {{"provider", *provider}});
  }
  if (!read.tables) co_return fail(read.tables.error());
  const std::vector<std::string> names = names_of(rows);
  co_await take_effect(state, std::move(*read.tables), names);

  // The events of what the dashboards show.
  bool channel_named = false, overlay_named = false;
  for (const auto& name : names) {
    channel_named = channel_named || (name.size() >= 8 && name.ends_with("_channel"));
    overlay_named = overlay_named || is_overlay_key(name);
  }
  if (channel_named) publish_event(state, make_event(SseKind::Channels, channels_json(state)));
  if (overlay_named) {
    auto json = state.overlay_settings.get().json;
    publish_event(state, overlay_config_event(json && !json->empty() ? *json : std::string("{}")));
  }
  co_return Status{};
}

awaitable<Status> write_secrets(AppState& state, const Texts& secrets) {
  const std::vector<std::string> names = names_of(secrets);
  ConfigCell& cell = *state.config;
  auto read = co_await with_shared_db(state, [&](db::Db& conn) -> Result<TableRows> {
    // All names in one transaction: a failure part-way stores none of them.
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::Immediate);
    if (!tx) return fail(tx.error());
    for (const auto& [name, value] : secrets) {
      auto sealed = encrypt_secret(*state.secret_key, value);
      if (!sealed) return fail(ErrorKind::Internal, sealed.error().message);
      if (auto put = db::put_secret_row(conn, name, sealed->ciphertext, sealed->nonce); !put) return fail(put.error());
    }
    // The AI keys among them are bound to where they go now.
    const bool ai_named = std::any_of(names.begin(), names.end(), [](const std::string& n) {
      return n == ai_key::kInUse || ai_key::provider_of(n).has_value();
    });
    if (ai_named) {
      auto rows = db::get_all_config(conn);
      if (!rows) return fail(rows.error());
      if (auto bound = ai_key::bind_stored(conn, names, ai_key_destination(*rows)); !bound) return fail(bound.error());
    }
    if (auto committed = tx->commit(); !committed) return fail(committed.error());
    return read_tables(conn, cell);
  });
  if (!read) co_return fail(read.error());
  co_await take_effect(state, std::move(*read), names);
  co_return Status{};
}

awaitable<Status> remove_secret(AppState& state, const std::string& name) {
  ConfigCell& cell = *state.config;
  auto read = co_await with_shared_db(state, [&](db::Db& conn) -> Result<TableRows> {
    // An AI key takes its binding with it, and a provider key the key in use made from it.
    if (auto removed = ai_key::remove(conn, name); !removed) return fail(removed.error());
    return read_tables(conn, cell);
  });
  if (!read) co_return fail(read.error());
  std::vector<std::string> names;
  names.push_back(name);
  co_await take_effect(state, std::move(*read), std::move(names));
  co_return Status{};
}

awaitable<Result<db::ConfigMap>> config_rows(AppState& state) {
  co_return co_await with_shared_db(state, [](db::Db& conn) { return db::get_all_config(conn); });
}

awaitable<Status> reload_settings(AppState& state) {
  ConfigCell& cell = *state.config;
  auto read = co_await with_shared_db(state, [&](db::Db& conn) { return read_tables(conn, cell); });
  if (!read) co_return fail(read.error());
  co_await take_effect(state, std::move(*read), std::vector<std::string>());
  co_return Status{};
}

}  // namespace vantorel::settings
