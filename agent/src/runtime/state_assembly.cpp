/*
 * Builds the one AppState that the agent's tasks and request handlers share. The constructor
 * checks the required parts, reads through the bare connection, and then moves that connection
 * behind its async lock. make_app_state adds the AI hooks afterwards, because they are made from
 * the constructed state. Ownership of the given parts passes to the state, and an optional part
 * that is absent gets a default made here. A missing required part throws, while a failed query or
 * random draw is logged and construction goes on.
 */
#include "runtime/state_assembly.hpp"

#include <stdexcept>

#include "ai/services.hpp"
#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "core/config.hpp"
#include "db/read_side.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "db/wal_checkpoints.hpp"
#include "infra/crypto.hpp"
#include "infra/log.hpp"
#include "infra/spawn.hpp"
#include "live/clip_jobs.hpp"
#include "model/live.hpp"
#include "model/obs_status.hpp"
#include "runtime/startup.hpp"

namespace vantorel {

namespace {

// The caller owns the returned object and wraps it in a shared_ptr at once. The braces fill the
// watches by position, so their order has to match the fields of SettingsWatches.
SettingsWatches* watches_from(asio::any_io_executor ex, const Config& c) {
  std::optional<RelayOverride> relay;
  // An override needs the address, code and token together; with one of them unset the relay watch
  // starts out empty. The port is passed on as it is, set or not.
  if (c.relay_url && c.relay_code && c.relay_token)
    relay = RelayOverride{*c.relay_url, *c.relay_code, *c.relay_token, c.relay_port};
  return new SettingsWatches{
      {ex, c.twitch_channel}, {ex, c.youtube_channel},
      {ex, c.kick_channel},   {ex, c.tiktok_channel},
      {ex, std::move(relay)}, {ex, ObsConnectionSettings{c.obs_ws_host, c.obs_ws_port, c.obs_ws_password}},
  };
}

// Returns the same reference it was given, so a part can be checked and used in one expression;
// `name` ends up in the exception text, as in "make_app_state: no secret key".
template <class T>
T& required(T& part, const char* name) {
  if (!part) throw std::invalid_argument(std::string("make_app_state: no ") + name);
  return part;
}

}  // namespace

AppState::AppState(Private, asio::any_io_executor ex, asio::thread_pool& pool_, AppStateParts parts)
    : executor(ex), pool(pool_), event_bus(ex, kEventBusCapacity, kEventBusBytes) {
  // `c` is read down to the set-up of the read side, so parts.config must not be moved away before
  // then.
  const Config& c = *required(parts.config, "configuration");
  auto& conn = required(parts.db, "database connection");
  required(parts.secret_key, "secret key");
  // Has to run before the connection is moved into `db` below. On failure the member keeps its
  // initial value.
  if (auto newest = db::newest_stream_id(*conn))
    last_stream_id_at_start = *newest;
  else
    log::warn("failed to read the newest stream id", {{"error", newest.error().message}});

  auth_token = std::move(parts.auth_token);
  if (auto bytes = random_bytes(32))
    relay_proxy_token = base64url_encode(*bytes);
  else
    log::error("failed to make the relay proxy credential; relayed calls are refused",
               {{"error", bytes.error().message}});
  db_path = c.db_path;
  encoders = parts.encoders ? std::move(parts.encoders) : std::make_shared<EncoderCheck>(ex, EncoderSupport{});
  port = c.port;
  clip_engine = parts.clip_engine ? std::move(parts.clip_engine) : make_clip_engine(c);
  audio_analyzer = parts.audio_analyzer ? std::move(parts.audio_analyzer) : std::make_shared<AudioSpikeAnalyzer>();
  chat_analyzer = parts.chat_analyzer ? std::move(parts.chat_analyzer) : std::make_shared<ChatHypeAnalyzer>();
  chat_hub = make_chat_hub(ex);
  obs_status = std::make_shared<Locked<ObsStatus>>();
  shutdown_flag = std::make_shared<Watch<bool>>(ex, false);
  jobs = std::make_shared<JobCount>();
  settings_watches = std::shared_ptr<SettingsWatches>(watches_from(ex, c));
  secret_key.replace(std::move(parts.secret_key));
  secret_key_turn = std::make_shared<AsyncMutex>(ex);
  recovery_code_run = std::make_shared<AsyncMutex>(ex);
  // Both ends stay in the state for now: the sender for whoever queues a review, the receiver
  // until spawn_agent_tasks moves it into the review loop.
  auto [review_tx, review_rx] = Queue<std::int64_t>::make(ex, 0);
  review_queue = std::move(review_tx);
  review_queue_rx = std::move(review_rx);
  render_jobs = std::make_shared<AsyncLocked<std::map<std::int64_t, std::shared_ptr<RenderJob>>>>(ex);
  thumbnail_runs = std::make_shared<AsyncMutex>(ex);
  token_renewals = std::make_shared<AsyncMutex>(ex);
  wal_length = std::make_shared<vantorel::db::WalLength>();
  // Done while the connection is still held directly. The same WalLength object later goes to the
  // checkpoint task, which is how the two sides stay in touch.
  if (auto st = vantorel::db::hand_off_checkpoints(*conn, wal_length); !st)
    log::warn("the shared connection keeps its own checkpoints", {{"error", st.error().message}});
  db = std::make_shared<AsyncLocked<vantorel::db::Db>>(ex, std::move(*conn));
  reads = std::make_shared<vantorel::db::ReadSide>(
      vantorel::db::ReadSide::Options{.path = c.db_path, .budget = std::chrono::milliseconds(c.db_time_budget_ms)});
  pairing = std::make_shared<AsyncLocked<PairingState>>(ex);
  pairing_completion = std::make_shared<AsyncMutex>(ex);
  suggestions_trigger = std::make_shared<Signal>(ex);
  backup_runs = std::make_shared<AsyncMutex>(ex);
  // Without a separate environment the configuration stands in for it. This copy has to be taken
  // before the next line moves parts.config.
  auto environment = parts.environment ? std::move(parts.environment) : parts.config;
  config = std::make_shared<ConfigCell>(std::move(parts.config), std::move(environment));
}

AppState::~AppState() = default;

namespace {

// The AI features reach the clip jobs through their hook, on the state's own engine.
void install_clip_job_hook(AppState& state) {
  // A plain pointer, because the state owns the hooks: a shared_ptr captured here would form a
  // cycle and the state would never be freed. The hook must therefore not run once the state is
  // gone.
  AppState* st = &state;
  // The arguments are taken by value, since the coroutine suspends during the cut and references
  // could dangle by the time it resumes.
  state.ai_hooks->cut_and_store_clip = [st](TriggerType trigger, std::optional<std::string> label,
                                            nlohmann::json metadata,
                                            std::optional<ai::RecordingSpan> span) -> awaitable<Result<ai::CutClip>> {
    ClipJob job{trigger, std::move(label), std::move(metadata)};
    if (span) job.span = ClipSpan{span->first, span->second};
    auto done = co_await cut_and_store_clip(st->clip_engine, *st, std::move(job));
    // This is the failure of the cut itself. A cut that worked but could not be stored still
    // returns the clip, with the error in `stored`, so the caller knows about the file.
    if (!done) co_return fail(done.error());
    ai::CutClip clip;
    clip.file_path = done->cut.path;
    clip.duration = done->cut.duration;
    clip.size = done->cut.size;
    clip.recording_path = done->cut.recording_path;
    clip.start_seconds = done->cut.start_seconds;
    clip.end_seconds = done->cut.end_seconds;
    if (done->created)
      clip.stored = done->created->id;
    else
      clip.stored = fail(done->created.error());
    co_return clip;
  };
}

}  // namespace

std::shared_ptr<AppState> make_app_state(asio::any_io_executor ex, asio::thread_pool& pool, AppStateParts parts) {
  auto state = std::make_shared<AppState>(AppState::Private{}, ex, pool, std::move(parts));
  state->ai_hooks = ai::default_ai_hooks(*state);
  // Runs after the defaults are in place, because it writes into the object that ai_hooks points
  // to.
  install_clip_job_hook(*state);
  return state;
}

std::shared_ptr<ClipEngine> make_clip_engine(const Config& config) {
  return make_clip_engine(config.db_path, config.recording_dir, config.clips_dir, config.clip_pre_seconds,
                          config.clip_post_seconds);
}

}  // namespace vantorel
