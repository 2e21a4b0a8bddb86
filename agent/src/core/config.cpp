/*
 * Builds the agent's configuration in layers, each later one winning: built-in defaults, the
 * environment with its dotenv overlay, then the stored config rows and decrypted secrets.
 * load_effective_config drives the chain: it reads and decrypts the tables, takes a base from
 * load_config_from_env and hands both to config_from_tables. That step notes where the environment
 * would send the AI key before apply_config_overrides can change the provider or base URL, then
 * settles the key's binding. Smaller functions answer questions about single settings by the same
 * rules, so a change to the overlay rules or to the secret name table reaches them too.
 */
#include "core/config.hpp"

#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "common/text.hpp"
#include "core/ai_key.hpp"
#include "db/settings.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"

namespace vantorel {

namespace fs = std::filesystem;

namespace {

// Where a development checkout keeps the signing program's script, relative
// to the executable's directory or one of its ancestors.
constexpr const char* kSignerDevScript = "tools/tiktok-live/signer/sign-server.ts";

// Reduces the parse result to a number or nothing. The range is that of N: "65536" gives nothing
// for a 16-bit N but parses for a 32-bit one.
template <class N>
std::optional<N> parse_unsigned(std::string_view t) {
  auto v = text::parse_decimal<N>(t);
  if (!v) return std::nullopt;
  return *v;
}

std::string home_dir() {
  // An unset or non-UTF-8 HOME is "."; an empty one is used as it is.
  if (auto h = env::get("HOME")) return *h;
  return ".";
}

// Looks for .env.local first, then .env, each from the working directory upwards. Without a
// readable working directory neither is merged and the plain environment stands.
void merge_dotenv_files() {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) return;
  if (auto p = env::find_upwards(cwd.string(), ".env.local")) env::merge_dotenv_file(*p);
  bool merged = false;
  if (auto p = env::find_upwards(cwd.string(), ".env")) merged = env::merge_dotenv_file(*p) == env::DotenvMerge::merged;
  // Any other outcome, whether no .env was found or the one found did not merge, goes on to the
  // fallback search.
  if (merged) return;
  // Fallback: from the parent of the working directory upwards, the first
  // directory with an entry named ".env".
  for (fs::path dir = cwd; dir.has_parent_path() && dir.parent_path() != dir;) {
    // Steps up before looking, so the working directory itself is not tried here: from /a/b the
    // candidates are /a/.env and then /.env.
    dir = dir.parent_path();
    auto candidate = dir / ".env";
    // symlink_status does not follow links, so even a dangling link named .env counts as an entry
    // and ends the search, whatever its merge returns.
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      env::merge_dotenv_file(candidate.string(), /*announce=*/true);
      return;
    }
  }
}

// Prefers the bundled program beside the executable, then the development script in that directory
// or the nearest ancestor holding it. From /src/build/bin the script is tried under
// /src/build/bin, /src/build, /src and /.
std::string find_signer() {
  std::error_code ec;
  auto dir = executable_dir();
  // With no known executable directory the relative script path is returned unchecked, so its
  // meaning depends on the working directory at the time of use.
  if (dir.empty()) return kSignerDevScript;
  auto bundled = fs::path(dir) / "tiktok-signer";
  if (fs::exists(fs::symlink_status(bundled, ec))) return bundled.string();
  for (fs::path d = dir;; d = d.parent_path()) {
    auto candidate = d / kSignerDevScript;
    if (fs::exists(fs::symlink_status(candidate, ec))) return candidate.string();
    // The root is its own parent, so without this test the loop would never end. It comes after
    // the lookup so that the root is tried as well.
    if (!d.has_parent_path() || d.parent_path() == d) break;
  }
  // Nothing was found, yet the caller still gets a non-empty path; it may name no existing file.
  return kSignerDevScript;
}

std::optional<std::string> opt_env(const char* name) { return env::get_nonempty(name); }

// Whether `path` (absolute), with every link and ".." resolved, lies inside
// the directory `dir` (resolved the same way).
bool resolves_inside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  // A relative path is refused outright, as what it names would change with the working directory.
  if (path.empty() || path.front() != '/' || dir.empty()) return false;
  // weakly_canonical resolves the part that exists and only normalises the rest, so a program that
  // is not installed yet can still be judged.
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  fs::path root = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  // Compares whole path components, not characters. With root /data/v, /data/v/bin/x gives "bin/x"
  // and passes, /data/v2/x gives "../v2/x" and is refused, and the root itself gives "." and is
  // refused.
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// A program path from the `config` table, which the API (and so the relay)
// writes: taken only when it lies inside the data directory, where the
// engine installer puts programs; an empty text clears it. The environment
// may name a program anywhere.
void program_path(const std::map<std::string, std::string>& cfg, const char* key, const std::string& data_dir,
                  std::optional<std::string>& field) {
  auto it = cfg.find(key);
  // No row means no opinion: the value from the environment or the default stays.
  if (it == cfg.end()) return;
  if (it->second.empty()) {
    field.reset();
  } else if (resolves_inside(it->second, data_dir)) {
    field = it->second;
  } else {
    // The field is left untouched here, so a refused row falls back to the earlier value instead
    // of clearing it.
    log::warn("ignoring a program path outside the data directory", {{"key", key}, {"path", it->second}});
  }
}

// The names the loader reads from `secrets`, with the field each one fills.
struct SecretField {
  std::string_view name;
  std::optional<std::string> Config::*field;
};
// Read in two places: apply_config_overrides fills fields from it and is_secret_setting_name
// classifies names by it. Adding an entry therefore also makes that name a secret one.
constexpr SecretField kSecretFields[] = {
    {"obs_ws_password", &Config::obs_ws_password},
    {"twitch_token", &Config::twitch_token},
    {"twitch_client_id", &Config::twitch_client_id},
    {"twitch_client_secret", &Config::twitch_client_secret},
    {"youtube_api_key", &Config::youtube_api_key},
    {"youtube_token", &Config::youtube_token},
    {"kick_token", &Config::kick_token},
    {"kick_broadcaster_id", &Config::kick_broadcaster_id},
    {"relay_token", &Config::relay_token},
    {"ai_api_key", &Config::ai_api_key},
};

// An optional text from a table: a non-empty value replaces it, an empty one clears it.
void overlay_optional(const std::map<std::string, std::string>& m, const char* key, std::optional<std::string>& f) {
  // Without a row the field keeps its value, which is how an environment setting survives the
  // overlay.
  if (auto it = m.find(key); it != m.end()) f = it->second.empty() ? std::nullopt : std::optional(it->second);
}

// Shared by load_config_from_env and the row-based ai_key_destination, which must read the same
// variables to agree on where a key goes.
constexpr const char* kAiProviderEnv = "VANTOREL_AI_PROVIDER";
constexpr const char* kAiBaseUrlEnv = "VANTOREL_AI_BASE_URL";

// Lets two base URLs that differ only in closing slashes compare equal as bindings: "a/b//"
// becomes "a/b", and "///" becomes empty.
std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// An empty variable counts as unset here, so the fallback also replaces an empty text.
std::string text_env(const char* name, std::string fallback) {
  if (auto v = env::get_nonempty(name)) return *v;
  return fallback;
}

}  // namespace

std::optional<std::uint16_t> parse_u16(std::string_view text) { return parse_unsigned<std::uint16_t>(text); }
std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_unsigned<std::uint32_t>(text); }

// Text that does not parse is dropped without a message: "70000" yields the fallback. There is no
// lower bound, so "0" is taken as given.
std::uint16_t env_u16_or(const char* name, std::uint16_t fallback) {
  auto v = env::get(name);
  if (!v) return fallback;
  return parse_u16(*v).value_or(fallback);
}

std::uint32_t env_u32_or(const char* name, std::uint32_t fallback) {
  auto v = env::get(name);
  if (!v) return fallback;
  return parse_u32(*v).value_or(fallback);
}

Config load_config_from_env() {
  // Must come before the first read of a variable, HOME included, or values given only in the
  // dotenv files would be missed.
  merge_dotenv_files();
  Config c;
  std::string home = home_dir();
  // Set before the fields derived from it: clips_dir, whisper_cli_path and db_path. With
  // HOME=/home/u and nothing else set, clips_dir becomes /home/u/.local/share/vantorel/clips.
  c.data_dir = text_env("VANTOREL_DATA_DIR", home + "/.local/share/vantorel");
  c.recording_dir = text_env("VANTOREL_RECORDING_DIR", home + "/Videos");
  c.clips_dir = text_env("VANTOREL_CLIPS_DIR", c.data_dir + "/clips");
  c.host = text_env("VANTOREL_HOST", "127.0.0.1");
  c.port = env_u16_or("VANTOREL_PORT", 9420);
  c.obs_ws_host = text_env("VANTOREL_OBS_WS_HOST", "127.0.0.1");
  c.obs_ws_port = env_u16_or("VANTOREL_OBS_WS_PORT", 4455);
  c.obs_ws_password = opt_env("VANTOREL_OBS_PASSWORD");
  c.obs_reconnect_pause_ms = env_u32_or("VANTOREL_OBS_RECONNECT_PAUSE_MS", 5000);
  c.relay_reconnect_pause_ms = env_u32_or("VANTOREL_RELAY_RECONNECT_MS", 5000);
  c.ai_clip_min_interval_s = env_u32_or("VANTOREL_AI_CLIP_MIN_INTERVAL_S", 120);
  c.ai_review_period_ms = env_u32_or("VANTOREL_AI_REVIEW_PERIOD_MS", 60000);
  c.pair_poll_ms = env_u32_or("VANTOREL_PAIR_POLL_MS", 10000);
  c.db_time_budget_ms = env_u32_or("VANTOREL_DB_TIME_BUDGET_MS", 10000);
  c.clip_pre_seconds = env_u32_or("VANTOREL_CLIP_PRE_SECONDS", 30);
  c.clip_post_seconds = env_u32_or("VANTOREL_CLIP_POST_SECONDS", 10);
  c.twitch_channel = opt_env("VANTOREL_TWITCH_CHANNEL");
  c.twitch_token = opt_env("VANTOREL_TWITCH_TOKEN");
  // The Twitch application credentials are settings like any other: no
  // value is built into the program.
  c.twitch_client_id = opt_env("VANTOREL_TWITCH_CLIENT_ID");
  c.twitch_client_secret = opt_env("VANTOREL_TWITCH_CLIENT_SECRET");
  c.youtube_api_key = opt_env("VANTOREL_YOUTUBE_KEY");
  c.youtube_channel = opt_env("VANTOREL_YOUTUBE_CHANNEL");
  c.youtube_video_id = opt_env("VANTOREL_YOUTUBE_VIDEO_ID");
  c.youtube_token = opt_env("VANTOREL_YOUTUBE_TOKEN");
  c.kick_channel = opt_env("VANTOREL_KICK_CHANNEL");
  c.kick_token = opt_env("VANTOREL_KICK_TOKEN");
  c.kick_broadcaster_id = opt_env("VANTOREL_KICK_BROADCASTER_ID");
  c.tiktok_channel = opt_env("VANTOREL_TIKTOK_CHANNEL");
  if (auto s = env::get_nonempty("VANTOREL_TIKTOK_SIGNER"))
    c.tiktok_signer_path = *s;
  else
    c.tiktok_signer_path = find_signer();
  c.whisper_model_path = env::get_nonempty("VANTOREL_WHISPER_MODEL").value_or("small.en");
  c.whisper_cli_path = env::get_nonempty("VANTOREL_WHISPER_CLI").value_or(c.data_dir + "/faster-whisper-xxl");
  c.relay_url = opt_env("VANTOREL_RELAY_URL");
  c.relay_code = opt_env("VANTOREL_RELAY_CODE");
  c.relay_token = opt_env("VANTOREL_RELAY_TOKEN");
  c.relay_port = env_u16_or("VANTOREL_RELAY_PORT", 443);
  c.ai_provider = opt_env(kAiProviderEnv);
  c.ai_model = opt_env("VANTOREL_AI_MODEL");
  c.ai_auto_summary = opt_env("VANTOREL_AI_AUTO_SUMMARY");
  c.ai_auto_review = opt_env("VANTOREL_AI_AUTO_REVIEW");
  c.ai_auto_trim = opt_env("VANTOREL_AI_AUTO_TRIM");
  c.ai_api_key = opt_env("VANTOREL_AI_API_KEY");
  c.ai_base_url = opt_env(kAiBaseUrlEnv);
  c.ai_use_managed = opt_env("VANTOREL_AI_USE_MANAGED");
  // Has no environment variable; only the ai_managed_model row can set it.
  c.ai_managed_model = std::nullopt;
  // Follows data_dir alone. No config row changes either, so the location of the database never
  // depends on its own contents.
  c.db_path = c.data_dir + "/vantorel.db";
  return c;
}

void apply_config_overrides(Config& c, const std::map<std::string, std::string>& cfg,
                            const std::map<std::string, std::string>& secrets) {
  // The pointer refers into the caller's map and is used at once, while the map is unchanged.
  auto find = [](const std::map<std::string, std::string>& m, const char* k) -> const std::string* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : &it->second;
  };
  auto opt_text = [](const std::map<std::string, std::string>& m, const char* k, std::optional<std::string>& f) {
    overlay_optional(m, k, f);
  };
  // Required texts ignore an empty row, since these fields have no unset state.
  auto req_text = [&](const char* k, std::string& f) {
    if (auto v = find(cfg, k); v && !v->empty()) f = *v;
  };
  // A row that does not parse or is out of range leaves the field alone: "70000" for obs_ws_port
  // keeps the earlier port.
  auto u16 = [&](const char* k, std::uint16_t& f) {
    if (auto v = find(cfg, k))
      if (auto n = parse_u16(*v)) f = *n;
  };
  auto u32 = [&](const char* k, std::uint32_t& f) {
    if (auto v = find(cfg, k))
      if (auto n = parse_u32(*v)) f = *n;
  };
  // `config` keys, in the order of the fields.
  req_text("recording_dir", c.recording_dir);
  req_text("clips_dir", c.clips_dir);
  req_text("obs_ws_host", c.obs_ws_host);
  u16("obs_ws_port", c.obs_ws_port);
  u32("clip_pre_seconds", c.clip_pre_seconds);
  u32("clip_post_seconds", c.clip_post_seconds);
  opt_text(cfg, "twitch_channel", c.twitch_channel);
  opt_text(cfg, "youtube_channel", c.youtube_channel);
  opt_text(cfg, "youtube_video_id", c.youtube_video_id);
  opt_text(cfg, "kick_channel", c.kick_channel);
  opt_text(cfg, "tiktok_channel", c.tiktok_channel);
  // `tiktok_signer_path` names a program the agent runs; it is taken only
  // from the environment or the bundle beside the executable, never from a
  // value stored through the API.
  opt_text(cfg, "whisper_model_path", c.whisper_model_path);
  // data_dir is not overridden by any row, so a stored value cannot widen the directory it is
  // checked against.
  program_path(cfg, "whisper_cli_path", c.data_dir, c.whisper_cli_path);
  opt_text(cfg, "relay_url", c.relay_url);
  opt_text(cfg, "relay_code", c.relay_code);
  u16("relay_port", c.relay_port);
  opt_text(cfg, "ai_provider", c.ai_provider);
  opt_text(cfg, "ai_model", c.ai_model);
  opt_text(cfg, "ai_auto_summary", c.ai_auto_summary);
  opt_text(cfg, "ai_auto_review", c.ai_auto_review);
  opt_text(cfg, "ai_auto_trim", c.ai_auto_trim);
  opt_text(cfg, "ai_base_url", c.ai_base_url);
  opt_text(cfg, "ai_use_managed", c.ai_use_managed);
  opt_text(cfg, "ai_managed_model", c.ai_managed_model);
  // `secrets` keys: all optional texts.
  for (const auto& [name, field] : kSecretFields) opt_text(secrets, std::string(name).c_str(), c.*field);
}

// Unset and empty settings both become "", so they compare equal in a binding.
AiKeyBinding ai_key_destination(const Config& c) {
  return AiKeyBinding{c.ai_provider.value_or(""), without_trailing_slashes(c.ai_base_url.value_or(""))};
}

// Repeats the loader's overlay for just the two fields that matter. It does not merge the dotenv
// files itself, so their values count only once load_config_from_env has run.
AiKeyBinding ai_key_destination(const std::map<std::string, std::string>& config_rows) {
  Config c;
  c.ai_provider = opt_env(kAiProviderEnv);
  c.ai_base_url = opt_env(kAiBaseUrlEnv);
  overlay_optional(config_rows, "ai_provider", c.ai_provider);
  overlay_optional(config_rows, "ai_base_url", c.ai_base_url);
  return ai_key_destination(c);
}

bool is_secret_setting_name(std::string_view name) {
  for (const auto& f : kSecretFields)
    if (f.name == name) return true;
  if (name.starts_with(ai_key::kProviderPrefix)) return true;
  // The two affixes take eight characters, so the length test demands a backend name between them.
  // It keeps out "stt_key", where they would share the underscore, and "stt__key"; "stt_x_key"
  // passes.
  return name.size() > 8 && name.starts_with("stt_") && name.ends_with("_key");
}

bool RelayCredentials::complete() const {
  auto present = [](const std::optional<std::string>& v) { return v && !v->empty(); };
  return present(url) && present(code) && present(token);
}

RelayCredentials relay_credentials(const Config& c) {
  return RelayCredentials{c.relay_url, c.relay_code, c.relay_token};
}

void apply_relay_credentials(Config& c, const RelayCredentials& creds) {
  // Tests presence only: an empty but present text also replaces the field, and complete() then
  // reports false.
  if (creds.url) c.relay_url = creds.url;
  if (creds.code) c.relay_code = creds.code;
  if (creds.token) c.relay_token = creds.token;
}

// Returns an empty text for an empty row and nothing for a missing one, a difference the optional
// fields of Config do not keep.
std::optional<std::string> setting_text(const Config& c, const std::string& key) {
  auto it = c.rows.find(key);
  if (it == c.rows.end()) return std::nullopt;
  return it->second;
}

// A missing row compares unequal to any text, so it reads as off, as do "True" and "1".
bool setting_on(const Config& c, const std::string& key) { return setting_text(c, key) == "true"; }

Config config_from_tables(Config c, const std::map<std::string, std::string>& cfg,
                          const std::map<std::string, std::string>& secrets) {
  // Keeps the rows as stored, including values the overlay refuses, such as a program path outside
  // the data directory.
  c.rows = cfg;
  // A key from the environment goes where the environment sends it.
  const AiKeyBinding from_environment = ai_key_destination(c);
  // Has to follow the line above: the rows may replace ai_provider and ai_base_url, and the
  // environment's own pair would be lost.
  apply_config_overrides(c, cfg, secrets);
  // An empty stored ai_api_key has cleared even the environment's key by now, and without a key
  // there is nothing to bind.
  if (!c.ai_api_key) {
    c.ai_api_key_for.reset();
  } else if (secrets.contains(std::string(ai_key::kInUse))) {
    const ai_key::Bindings recorded = ai_key::read_bindings(cfg);
    // Without a recorded binding the field stays as it came in, which is unset for a Config from
    // load_config_from_env.
    if (auto it = recorded.find(ai_key::kInUse); it != recorded.end()) c.ai_api_key_for = it->second;
  } else {
    // The key came from the environment, so it stays bound to the environment's pair even when a
    // row names another base URL: ai_base_url then holds the row's value and ai_api_key_for the
    // environment's.
    c.ai_api_key_for = from_environment;
  }
  return c;
}

Config load_effective_config(db::Db& conn, const SecretKey& key) {
  std::map<std::string, std::string> cfg, secrets;
  // A failed read leaves the map empty, so the environment's values stand.
  if (auto all = db::get_all_config(conn)) cfg.insert(all->begin(), all->end());
  if (auto rows = db::list_secret_rows(conn)) {
    for (const auto& row : *rows) {
      auto plain = decrypt_secret(key, row.ciphertext, row.nonce);
      if (!plain) {
        log::warn("failed to decrypt secret", {{"key", row.key}, {"error", plain.error().message}});
        // The name stays out of the map instead of being entered as empty, so the overlay keeps
        // the environment's value for it and the other secrets still load.
        continue;
      }
      secrets[row.key] = std::move(*plain);
    }
  }
  return config_from_tables(load_config_from_env(), cfg, secrets);
}

}  // namespace vantorel
