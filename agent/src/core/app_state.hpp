#pragma once
// The one shared application state of the agent, built once at start-up by
// make_app_state and handed by shared pointer to every long-running task and
// HTTP handler. Every member exists from construction on and nothing
// replaces it; each has its own lock, queue or watch.
//
// Included widely: the types of the members are declared here only, and the
// files that use a member include its header.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/events.hpp"
#include "core/secrets_key.hpp"
#include "infra/async.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/result.hpp"

namespace vantorel {

namespace db {
class Db;
class ReadSide;
struct WalLength;
}  // namespace db
namespace model {
struct StreamNote;
}  // namespace model
struct SecretKey;
struct ObsStatus;
class ChatHub;
struct ClipEngine;
struct AudioSpikeAnalyzer;
struct ChatHypeAnalyzer;
struct StreamStats;
struct RenderJob;
class JobCount;
namespace ai {
struct AiHooks;
}

struct RelayOverride {
  std::string url;
  std::string code;
  std::string token;
  std::uint16_t port = 443;
  bool operator==(const RelayOverride&) const = default;
};

struct ObsConnectionSettings {
  std::string host;
  std::uint16_t port = 4455;
  std::optional<std::string> password;
  bool operator==(const ObsConnectionSettings&) const = default;
};

// The six watched settings values; a replaced value restarts the task that follows it.
struct SettingsWatches {
  Watch<std::optional<std::string>> twitch;
  Watch<std::optional<std::string>> youtube;
  Watch<std::optional<std::string>> kick;
  Watch<std::optional<std::string>> tiktok;
  Watch<std::optional<RelayOverride>> relay;
  Watch<ObsConnectionSettings> obs;
};

// The Twitch API identity the Twitch statistics poller establishes.
struct TwitchConnection {
  std::string access_token;
  std::string client_id;
  std::string broadcaster_id;
  std::string channel;
};

// One chat line handed to the running Twitch chat connection. The connection
// writes "PRIVMSG #<the channel it joined> :<text>" (the text must hold no CR
// or LF), within the send limit, and then reports on `written`: success once
// the line went to the socket, else why it did not (Unavailable: the
// connection cannot chat in `channel`; Busy: the account's send limit is
// reached). A line whose `claim` was taken by the sender (it stopped
// waiting), or whose `client_gone` is raised, is never written.
struct TwitchChatLine {
  enum : int { waiting = 0, sending = 1, withdrawn = 2 };
  std::string text;
  std::string channel;  // the channel the sender means; any other joined channel refuses the line
  std::shared_ptr<std::atomic<bool>> client_gone;
  Queue<Status>::Sender written;
  std::shared_ptr<std::atomic<int>> claim;
};

struct OAuthPending {
  std::string platform;
  std::string pkce_verifier;
  std::int64_t created_at_ms = 0;
};

// The outcome of the last managed-AI request through the relay: success sets
// ok and clears the error; a failure records its message and time (Unix ms).
struct RelayAiStatus {
  bool ok = true;
  std::optional<std::string> error;
  std::optional<std::int64_t> error_ts_ms;
};

// Where a device pairing stands; idle at start. An error carries its message.
// Each started pairing takes the next generation; its poller writes here
// only while that generation is still the current one.
enum class PairingStatus { Idle, Pending, Complete, Expired, Error };
struct PairingState {
  PairingStatus status = PairingStatus::Idle;
  std::optional<std::string> error;  // the message of PairingStatus::Error
  std::optional<std::string> display_code;
  std::optional<std::string> recovery_code;  // shown by the first status read, then dropped
  std::uint64_t generation = 0;
};

// The overlay settings as the event stream's "overlay-config" frame carries
// them (core/overlay_settings.hpp): the compact JSON object of the `config`
// rows whose key begins with "overlay.", empty (or none) when there is none.
struct OverlaySettings {
  std::shared_ptr<const std::string> json;
};

class AppState;

// The configuration in effect: one immutable snapshot, replaced whole by the
// settings write path (settings/room.hpp) and read without waiting by every
// reader (current_config). `settings` is what the environment and the two
// settings tables give; `current` is that with the pairing's relay values
// over it, the one readers see.
class ConfigCell {
public:
  ConfigCell(std::shared_ptr<const Config> first, std::shared_ptr<const Config> environment)
      : environment_(std::move(environment)), settings_(first), current_(std::move(first)) {}
  std::shared_ptr<const Config> load() const { return current_.load(); }
  // What the settings tables go over; fixed for the run.
  const Config& environment() const { return *environment_; }
  // Orders the readings of the settings tables: drawn while the tables
  // cannot change (under the database lock), so that a later reading is
  // never replaced by an earlier one that finished after it.
  std::uint64_t next_reading() { return readings_.fetch_add(1) + 1; }

private:
  friend std::shared_ptr<const Config> publish_config(AppState&, std::shared_ptr<const Config>, std::uint64_t);
  friend void set_relay_override(AppState&, std::optional<RelayOverride>);
  friend void unlink_relay_override(AppState&);
  const std::shared_ptr<const Config> environment_;
  std::mutex m_;  // orders replacements; never held across a wait
  std::shared_ptr<const Config> settings_;
  std::uint64_t reading_ = 0;  // of settings_
  std::atomic<std::shared_ptr<const Config>> current_;
  std::atomic<std::uint64_t> readings_{0};
};

// Index of the per-platform connection flags, in the order Twitch, YouTube, Kick, TikTok.
enum class ChatPlatformIndex : std::size_t { twitch = 0, youtube = 1, kick = 2, tiktok = 3 };

// What start-up (or a test) hands make_app_state; everything else the state
// builds itself from the configuration.
struct AppStateParts {
  std::shared_ptr<const Config> config;  // the effective configuration (required)
  // What the configuration is before the settings tables go over it (the
  // environment's); none: `config` itself.
  std::shared_ptr<const Config> environment;
  std::unique_ptr<db::Db> db;                   // the start-up connection on config->db_path (required)
  std::shared_ptr<const SecretKey> secret_key;  // the secrets cipher (required)
  std::string auth_token;
  // The encoders of this run; when absent, an answer without hardware encoders.
  std::shared_ptr<EncoderCheck> encoders;
  // The detector states with the start-up rules applied; when absent, fresh
  // states made from the configuration (make_clip_engine).
  std::shared_ptr<ClipEngine> clip_engine;
  std::shared_ptr<AudioSpikeAnalyzer> audio_analyzer;
  std::shared_ptr<ChatHypeAnalyzer> chat_analyzer;
};

class AppState {
  struct Private {};

public:
  asio::any_io_executor executor;  // the runtime's executor
  asio::thread_pool& pool;         // the blocking pool: SQLite, curl and file work (see blocking())

  std::string auth_token;
  // The credential of the relay link's proxied calls: made at start, never
  // shown nor sent anywhere, so the router tells a call the relay forwards
  // (which may not reach every route) from the user's own.
  std::string relay_proxy_token;
  std::string db_path;
  std::shared_ptr<EncoderCheck> encoders;  // found off the start path; renders and transcodes await it
  // The configuration in effect; read it through current_config.
  std::shared_ptr<ConfigCell> config;
  std::shared_ptr<ClipEngine> clip_engine;
  std::shared_ptr<ChatHub> chat_hub;
  std::shared_ptr<Locked<ObsStatus>> obs_status;
  std::shared_ptr<Watch<bool>> shutdown_flag;
  // The detached jobs spawned through spawn_job that have not ended yet.
  std::shared_ptr<JobCount> jobs;
  EventBus event_bus;
  std::shared_ptr<SettingsWatches> settings_watches;
  // The key of the secret store in use; a recovery restore replaces it
  // (core/secrets_key.hpp).
  SecretsKey secret_key;
  // Held by each recovery restore while it changes the key, and by each
  // regeneration of the recovery code while it escrows the key, so that an
  // escrow always holds the key in use.
  std::shared_ptr<AsyncMutex> secret_key_turn;
  // Held by the one regeneration of the recovery code that runs; another
  // that finds it taken is refused.
  std::shared_ptr<AsyncMutex> recovery_code_run;
  Queue<std::int64_t>::Sender review_queue;  // clip ids waiting for AI review
  // The receiving end of review_queue, for the review loop alone.
  Queue<std::int64_t>::Receiver review_queue_rx;
  std::shared_ptr<AsyncLocked<std::map<std::int64_t, std::shared_ptr<RenderJob>>>> render_jobs;
  // Held by each ffmpeg or ffprobe run of the reel thumbnails: one at a time in the whole agent.
  std::shared_ptr<AsyncMutex> thumbnail_runs;
  // Held by each renewal of a platform login from its read of the account
  // to its write (social/tokens.hpp): one at a time in the whole agent, so
  // that a refresh token spent by one renewal is never sent by another.
  std::shared_ptr<AsyncMutex> token_renewals;
  std::shared_ptr<AsyncLocked<db::Db>> db;
  // The write-ahead log's length as the shared connection's commits see it:
  // a task checkpoints it from a connection of its own (db/wal_checkpoints.hpp).
  std::shared_ptr<db::WalLength> wal_length;
  // The read-only connections of the handlers' long reads, and the time
  // budget of every handler's database work (db/read_side.hpp).
  std::shared_ptr<db::ReadSide> reads;
  std::shared_ptr<AudioSpikeAnalyzer> audio_analyzer;  // holds its own mutex
  std::shared_ptr<ChatHypeAnalyzer> chat_analyzer;     // holds its own mutex
  Locked<std::optional<std::int64_t>> current_stream_id;
  // The newest `streams` id when this run started (0 for none): rows up to
  // it belong to earlier runs, later ones to this run.
  std::int64_t last_stream_id_at_start = 0;
  Locked<std::optional<TwitchConnection>> twitch_connection;
  Locked<std::optional<Queue<TwitchChatLine>::Sender>> twitch_outbox;
  Locked<std::optional<std::string>> youtube_live_chat_id;
  std::shared_ptr<AsyncLocked<PairingState>> pairing;
  // Held by a pairing's completion from its generation check until the
  // credentials are stored and handed over, so that completions never
  // interleave (never together with `pairing`'s lock).
  std::shared_ptr<AsyncMutex> pairing_completion;
  // Set by the unlink: with no pairing installed, the configured relay
  // credentials no longer count either.
  std::atomic<bool> relay_unlinked{false};
  std::shared_ptr<Signal> suggestions_trigger;
  // Held by each backup and restore while it runs (backup/jobs.hpp): one at a time in the whole agent.
  std::shared_ptr<AsyncMutex> backup_runs;
  Locked<std::map<std::string, OAuthPending>> oauth_pending;
  Locked<std::optional<Queue<std::string>::Sender>> relay_outbox;
  Locked<std::shared_ptr<const StreamStats>> last_stream_stats;
  std::uint16_t port = 9420;
  Locked<RelayAiStatus> relay_ai_status;
  // Filled when the HTTP server starts, replaced with each configuration put in effect.
  Locked<OverlaySettings> overlay_settings;
  // The operations the AI features borrow from other parts of the agent.
  std::shared_ptr<ai::AiHooks> ai_hooks;

  // Whether each platform's chat connection is up right now; the connectors
  // set and clear it, the health route reads it.
  std::array<std::atomic<bool>, 4> chat_connected{};

  // Only make_app_state builds one.
  AppState(Private, asio::any_io_executor ex, asio::thread_pool& pool, AppStateParts parts);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  void set_chat_connected(ChatPlatformIndex p, bool up) { chat_connected[static_cast<std::size_t>(p)].store(up); }
  bool is_chat_connected(ChatPlatformIndex p) const { return chat_connected[static_cast<std::size_t>(p)].load(); }

  friend std::shared_ptr<AppState> make_app_state(asio::any_io_executor ex, asio::thread_pool& pool,
                                                  AppStateParts parts);
};

// The relay url, code and token every relay request uses: the pairing's
// override when installed, else (unless unlinked) the configured values.
RelayCredentials get_relay_credentials(const AppState& state);

// The configuration in effect now: the environment with the settings and
// secrets tables over it as the last write left them, the pairing's relay
// values when a pairing installed them, and this run's database path. Never
// waits; the snapshot stays valid however long the caller keeps it.
std::shared_ptr<const Config> current_config(const AppState& state);

// Makes `from_settings` the configuration in effect (the settings room and
// start-up alone call this), with the pairing's relay values over it. The
// settings it replaced; none, and nothing replaced, when `reading` (see
// ConfigCell::next_reading) is older than the reading in effect.
std::shared_ptr<const Config> publish_config(AppState& state, std::shared_ptr<const Config> from_settings,
                                             std::uint64_t reading);

// The relay credentials the link follows: installs `creds` (a pairing, or
// relay settings that changed), or none, and puts them into the
// configuration in effect. A complete set lifts an earlier unlink.
void set_relay_override(AppState& state, std::optional<RelayOverride> creds);
// The unlink: no relay credentials count any more, configured ones neither.
void unlink_relay_override(AppState& state);

// Publishes on the event bus; false when nobody listens. For the kinds whose
// lost publication is logged, `debug_kind` names it ("chat batch", "status",
// "event", "stream stats", "obs status", "transcription").
bool publish_event(const AppState& state, SseEvent event, const char* debug_kind = nullptr);

// "new-note" with a copy of the stored note; a lost publication is not reported.
void publish_note_event(const AppState& state, const model::StreamNote& note);

// One change of the broadcaster status.
struct ObsChange {
  enum class Kind { connected, disconnected, scene_changed, video_settings, streaming, recording } kind;
  std::string scene{};
  std::uint32_t width = 0, height = 0;
  bool active = false;  // streaming / recording started (true) or stopped
};

// Applies one change to the OBS status and publishes the whole status as an
// "obs" event while still holding the lock, so concurrent updates publish in
// the order they were applied.
void publish_status_events(AppState& state, const ObsChange& change);

// The JSON object of an ObsStatus, keys in field order.
std::string obs_status_json(const ObsStatus& s);

}  // namespace vantorel
