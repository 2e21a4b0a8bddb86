#include "runtime/app.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "audio/engine_install.hpp"
#include "backup/jobs.hpp"
#include "clip/engine.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/busy_wait.hpp"
#include "db/schema.hpp"
#include "db/sqlite.hpp"
#include "db/streams.hpp"
#include "infra/crypto.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "infra/log_address.hpp"
#include "infra/process.hpp"
#include "infra/race_check.hpp"
#include "runtime/data_dir.hpp"
#include "runtime/startup.hpp"
#include "runtime/state_assembly.hpp"
#include "runtime/task_list.hpp"
#include "settings/room.hpp"

namespace vantorel {

namespace {

void ensure_dir(const std::string& path, const char* what) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) log::warn(what, {{"path", path}, {"error", ec.message()}});
}

// Writes the whole text to standard output and flushes it.
Status write_stdout(const std::string& text) {
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to write the token line: ") + std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

void prepare_process() {
  // Standard streams closed at start are opened on /dev/null, so later
  // writes go nowhere instead of into whatever file takes their number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = ::open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        ::dup2(n, fd);
        ::close(n);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

Result<std::string> choose_api_token() {
  if (auto t = env::get_nonempty("VANTOREL_TOKEN")) return *t;
  auto bytes = VTRY(random_bytes(32));
  return base64url_encode(bytes);
}

namespace {

// The data, clips and recording directories. The data directory is private
// and belongs to one agent at a time: a second agent stops here, before it
// has changed anything.
Status prepare_directories(const Config& env_config) {
  create_private_dir(env_config.data_dir, "failed to create data dir");
  if (auto locked = lock_data_dir(env_config.data_dir); !locked) return locked;
  ensure_dir(env_config.clips_dir, "failed to create clips dir");
  ensure_dir(env_config.recording_dir, "failed to create recording dir");
  if (auto st = make_database_private(env_config.db_path); !st)
    log::warn("failed to make the database private", {{"error", st.error().message}});
  return {};
}

// The start-up report of the effective configuration (no secret in it).
void log_startup_config(const Config& config) {
  log::info("config loaded", {{"data_dir", config.data_dir}});
  log::info("relay config at startup", {{"relay_url", config.relay_url ? address_for_log(*config.relay_url) : "none"},
                                        {"relay_code", log::opt(config.relay_code)},
                                        {"relay_token_present", config.relay_token.has_value()},
                                        {"relay_token_len", config.relay_token ? config.relay_token->size() : 0}});
  log::info("configured channels", {{"twitch", log::opt(config.twitch_channel)},
                                    {"kick", log::opt(config.kick_channel)},
                                    {"youtube", log::opt(config.youtube_channel)},
                                    {"tiktok", log::opt(config.tiktok_channel)}});
  if (!config.twitch_channel && !config.kick_channel && !config.youtube_channel && !config.tiktok_channel)
    log::info("no platforms configured — dashboard will show setup wizard");
}

// Creates or upgrades the database, reads or creates the key file, loads the
// effective configuration and the stored detection rules: every part of the
// state that comes from the data directory.
Result<AppStateParts> open_data(const Config& env_config) {
  auto conn = init_startup_database(env_config.db_path);
  if (!conn) return fail(conn.error());
  auto key = load_key_file(env_config.data_dir);
  if (!key) return fail(key.error());
  AppStateParts parts;
  auto config = std::make_shared<const Config>(settings::read_settings(**conn, **key, env_config));
  parts.clip_engine = make_clip_engine(*config);
  parts.audio_analyzer = std::make_shared<AudioSpikeAnalyzer>();
  parts.chat_analyzer = std::make_shared<ChatHypeAnalyzer>();
  apply_startup_rules(**conn, *parts.clip_engine, *parts.audio_analyzer, *parts.chat_analyzer);
  // What a run killed in the middle of a cut or render left behind.
  remove_leftover_outputs(*config);
  // And what a run killed in the middle of a download left.
  remove_leftover_downloads(config->data_dir);
  // And of a backup, a cloud download of one or a restore.
  backup::remove_backup_leftovers(env_config.db_path);
  parts.config = std::move(config);
  parts.environment = std::make_shared<const Config>(env_config);
  parts.db = std::move(*conn);
  parts.secret_key = std::move(*key);
  return parts;
}

// Folds the write-ahead log into the database file, so that the file alone
// holds everything once the agent has stopped.
awaitable<void> checkpoint_database(AppState& state) {
  auto st = co_await with_shared_db(state, [&](db::Db& db) { return db::checkpoint_wal(db); });
  if (!st) log::warn("failed to checkpoint the database", {{"error", st.error().message}});
}

}  // namespace

awaitable<void> wait_for_shutdown(std::shared_ptr<AppState> state, std::shared_ptr<asio::signal_set> signals,
                                  std::chrono::milliseconds grace) {
  boost::system::error_code ec;
  if (signals) co_await signals->async_wait(asio::redirect_error(use_awaitable, ec));
  log::info("shutting down...");
  if (auto id = state->current_stream_id.get()) {
    auto r = co_await with_shared_db(*state, [&](db::Db& db) { return db::end_stream_row(db, *id); });
    if (!r) log::warn("failed to end stream", {{"error", r.error().message}});
  }
  clear_live_state(*state->clip_engine);
  state->shutdown_flag->send(true);
  co_await sleep_for(grace);
  if (const std::size_t running = state->jobs->running()) log::info("jobs still running", {{"count", running}});
  co_await checkpoint_database(*state);
  kill_child_process_groups(SIGKILL);
  log::info("goodbye");
  std::fflush(stdout);
  spdlog::default_logger()->flush();
  ::_exit(0);
}

awaitable<Status> run_agent(asio::any_io_executor runtime, asio::thread_pool& pool) {
  const asio::any_io_executor& ex = runtime;
  // End with the parent (SIGTERM keeps its default action).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // TLS library set-up for the whole process.
  OPENSSL_init_ssl(0, nullptr);
  log::init();
  Config env_config = load_config_from_env();
  // How long a connection waits for another one's write lock, before any is
  // opened (tests shorten it).
  // A write that waits for a restore's copy waits up to the time budget.
  db::set_busy_waits(
      {.timeout = std::chrono::milliseconds(env_u32_or("VANTOREL_DB_BUSY_TIMEOUT_MS", db::kBusyTimeoutMs)),
       .during_long_write = std::chrono::milliseconds(env_config.db_time_budget_ms)});
  if (auto st = prepare_directories(env_config); !st) co_return fail(st.error());
  // The database, the key file, the effective configuration and the stored
  // rules, on the blocking pool.
  auto opened = co_await blocking(pool, [&] { return open_data(env_config); });
  if (!opened) co_return fail(opened.error());
  const Config& config = *opened->config;

  log_startup_config(config);

  // The API token; its line goes out once the server listens.
  auto token = choose_api_token();
  if (!token) co_return fail(token.error());
  opened->auth_token = *token;

  // The shared state. The encoders are found off the start path, once the
  // server is up (or read from the answer kept for the same ffmpeg); the
  // renders and transcodes that choose among them wait for that answer.
  opened->encoders = std::make_shared<EncoderCheck>(ex);
  auto state = co_await blocking(pool, [&] { return make_app_state(ex, pool, std::move(*opened)); });
  const std::shared_ptr<const Config> first = current_config(*state);
  const Config& running = *first;

  spawn_agent_tasks(state, task_timing(running));

  // The shutdown task and the HTTP server.
  std::string addr = running.host + ":" + std::to_string(running.port);
  log::info(fmt::format("starting HTTP server on {}", addr));
  // Listening for the interrupt starts here, before anything is served.
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code sig_ec;
  signals->add(SIGINT, sig_ec);
  if (sig_ec) signals.reset();  // cannot listen: shut down at once, as if interrupted
  spawn_task(state, "shutdown", wait_for_shutdown(state, signals), TaskEnd::by_design);
  // The token line, once the server listens: a client that connects on
  // reading it is answered.
  auto announce = [state, line = "VANTOREL_TOKEN=" + *token + "\n",
                   answers = (std::filesystem::path(running.data_dir) / "encoders.json").string()]() -> Status {
    if (auto w = write_stdout(line); !w) return w;
    state->encoders->start(state->pool, {.answer_file = answers});
    return {};
  };
  auto served = co_await run_http_server(state, addr, std::move(announce));
  if (served && state->shutdown_flag->get()) {
    // The server drained because of the interrupt: the shutdown task ends
    // the process after its pause.
    for (;;) co_await sleep_for(std::chrono::hours(1));
  }
  co_await checkpoint_database(*state);
  co_return served;
}

unsigned io_thread_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

int agent_main(int, char**) {
  prepare_process();
  unsigned threads = io_thread_count();
  asio::io_context io(static_cast<int>(threads));
  declare_run_threads(io, threads);
  asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  std::optional<Status> result;
  asio::co_spawn(asio::make_strand(io), run_agent(io.get_executor(), pool), [&](std::exception_ptr e, Status r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        r = fail(std::string("unexpected failure: ") + ex.what());
      } catch (...) {
        r = fail("unexpected failure");
      }
    }
    result = std::move(r);
    io.stop();
  });
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  pool.stop();
  kill_child_process_groups(SIGKILL);
  if (result && !*result) {
    std::fflush(stdout);
    std::fprintf(stderr, "Error: %s\n", result->error().message.c_str());
    std::fflush(stderr);
    ::_exit(1);
  }
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace vantorel
