/*
 * Brings the agent up and takes it down again. agent_main prepares the process and runs run_agent
 * as one coroutine on a multi-threaded io_context. run_agent builds the configuration, the
 * database connection and the shared AppState in an order where later steps use what earlier ones
 * made, then starts the tasks and awaits the HTTP server. wait_for_shutdown runs beside the server
 * and ends the process itself after an interrupt, while a failed start travels back as a Status
 * that agent_main prints before it exits with 1.
 */
#include "app.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "clip/engine.hpp"
#include "config.hpp"
#include "db/streams.hpp"
#include "infra/env.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/log.hpp"
#include "startup.hpp"
#include "tasks.hpp"

namespace vantorel {

namespace {

// A failure is only logged under the message `what`, and start-up goes on. A directory that
// already exists is no error for create_directories.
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
    // One write may take only part of the text, so `off` moves by what was taken and the loop
    // sends the rest; a signal that interrupts the call only repeats it.
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("failed to write the token line: ") + std::strerror(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Runs before any thread or file is opened, so the descriptor numbers cannot change underneath it.
// Ignoring SIGPIPE makes a write to a closed pipe or socket return an error instead of ending the
// process.
void prepare_process() {
  // Standard streams closed at start are opened on /dev/null, so later
  // writes go nowhere instead of into whatever file takes their number.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // open returns the lowest free number, which is normally `fd` itself since the lower ones
      // were filled first; dup2 covers any other result.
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
  // A token from the environment wins over a generated one. Without it each start gets a new token
  // from 32 random bytes.
  if (auto t = env::get_nonempty("VANTOREL_TOKEN")) return *t;
  auto bytes = VTRY(random_bytes(32));
  return base64url_encode(bytes);
}

// Ends the process from inside a coroutine, so run_agent never sees it return. The stream row and
// the live state are settled first, then the flag goes out, and the pause gives tasks watching it
// time to finish. A null `signals` skips the wait and shuts down at once.
awaitable<void> wait_for_shutdown(std::shared_ptr<AppState> state, std::shared_ptr<asio::signal_set> signals,
                                  std::chrono::milliseconds grace) {
  boost::system::error_code ec;
  if (signals) co_await signals->async_wait(asio::redirect_error(use_awaitable, ec));
  log::info("shutting down...");
  if (auto id = state->current_stream_id.get()) {
    // The lock lives only to the end of this block, so other tasks can use the database during the
    // pause.
    auto db = co_await state->db->lock();
    if (auto r = db::end_stream_row(*db, *id); !r) log::warn("failed to end stream", {{"error", r.error().message}});
  }
  clear_live_state(*state->clip_engine);
  state->shutdown_flag->send(true);
  co_await sleep_for(grace);
  log::info("goodbye");
  // _exit runs no destructors or exit handlers and flushes no stdio buffers, so both outputs are
  // flushed by hand.
  std::fflush(stdout);
  spdlog::default_logger()->flush();
  ::_exit(0);
}

awaitable<Status> run_agent(asio::thread_pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  // 1. End with the parent (SIGTERM keeps its default action).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // 2. TLS library set-up for the whole process.
  OPENSSL_init_ssl(0, nullptr);
  // 3. Logging.
  log::init();
  // 4. Configuration from the environment.
  Config env_config = load_config_from_env();
  // 5. Directories.
  ensure_dir(env_config.data_dir, "failed to create data dir");
  ensure_dir(env_config.clips_dir, "failed to create clips dir");
  ensure_dir(env_config.recording_dir, "failed to create recording dir");
  // 6. Database.
  auto conn = init_startup_database(env_config.db_path);
  if (!conn) co_return fail(conn.error());
  // 7. Key file.
  auto key = load_key_file(env_config.data_dir);
  if (!key) co_return fail(key.error());
  // 8. Effective configuration.
  Config config = load_effective_config(**conn, **key);
  // 9. Start-up report.
  log::info("config loaded", {{"data_dir", config.data_dir}});
  // The relay token is reported only by its presence and length, never by its value.
  log::info("relay config at startup", {{"relay_url", log::opt(config.relay_url)},
                                        {"relay_code", log::opt(config.relay_code)},
                                        {"relay_token_present", config.relay_token.has_value()},
                                        {"relay_token_len", config.relay_token ? config.relay_token->size() : 0}});
  log::info("configured channels", {{"twitch", log::opt(config.twitch_channel)},
                                    {"kick", log::opt(config.kick_channel)},
                                    {"youtube", log::opt(config.youtube_channel)},
                                    {"tiktok", log::opt(config.tiktok_channel)}});
  if (!config.twitch_channel && !config.kick_channel && !config.youtube_channel && !config.tiktok_channel)
    log::info("no platforms configured — dashboard will show setup wizard");

  // 10-15. Clip engine, detector states and the chat hub.
  auto engine = std::make_shared<ClipEngine>();
  engine->db_path = config.db_path;
  engine->recording_dir = config.recording_dir;
  engine->clips_dir = config.clips_dir;
  engine->default_pre_seconds = config.clip_pre_seconds;
  engine->default_post_seconds = config.clip_post_seconds;
  auto audio = std::make_shared<AudioAnalyzer>();
  auto chat = std::make_shared<ChatAnalyzer>();
  // Needs the connection while this function still owns it; it is moved into the shared database
  // further down.
  apply_startup_rules(**conn, *engine, *audio, *chat);
  auto hub = make_chat_hub(ex);

  // 16-18. OBS status, shutdown flag, event bus, watched settings, db path.
  auto state = std::make_shared<AppState>(ex);
  // A plain pointer: the pool belongs to agent_main and must outlive the state.
  state->pool = &pool;
  state->obs_status = std::make_shared<Locked<ObsStatus>>();
  state->shutdown_flag = std::make_shared<Watch<bool>>(ex, false);
  // The relay entry is set only when URL, code and token are all present; a URL and a code without
  // a token give an empty value.
  state->settings_watches = std::shared_ptr<SettingsWatches>(new SettingsWatches{
      {ex, config.twitch_channel},
      {ex, config.youtube_channel},
      {ex, config.kick_channel},
      {ex, config.tiktok_channel},
      {ex,
       (config.relay_url && config.relay_code && config.relay_token)
           ? std::optional(RelayOverride{*config.relay_url, *config.relay_code, *config.relay_token, config.relay_port})
           : std::nullopt},
      {ex, ObsConnectionSettings{config.obs_ws_host, config.obs_ws_port, config.obs_ws_password}},
  });
  state->db_path = (std::filesystem::path(config.data_dir) / "vantorel.db").string();

  // 19. The API token, on standard output before anything listens.
  auto token = choose_api_token();
  if (!token) co_return fail(token.error());
  if (auto w = write_stdout("VANTOREL_TOKEN=" + *token + "\n"); !w) co_return fail(w.error());

  // 20-22. Review queue, configuration copy, encoder probe.
  auto [review_tx, review_rx] = Queue<std::int64_t>::make(ex, 0);
  auto shared_config = std::make_shared<const Config>(config);
  state->encoder_support = probe_encoders();

  // 23. The shared state.
  state->auth_token = *token;
  state->youtube_token = config.youtube_token;
  state->kick_token = config.kick_token;
  state->kick_broadcaster_id = config.kick_broadcaster_id;
  state->config = shared_config;
  state->clip_engine = engine;
  state->chat_hub = hub;
  state->secret_key = *key;
  state->review_queue = std::move(review_tx);
  state->render_jobs = std::make_shared<AsyncLocked<std::map<std::int64_t, std::shared_ptr<RenderJob>>>>(ex);
  // `conn` is moved from here on, so later database work must go through this shared, locked
  // handle.
  state->db = make_shared_db(ex, std::move(*conn));
  state->audio_analyzer = audio;
  state->chat_analyzer = chat;
  state->suggestions_trigger = std::make_shared<Signal>(ex);
  state->port = config.port;

  // 24. The long-running tasks.
  spawn_agent_tasks(state, config, std::move(review_rx));

  // 25-27. Shutdown task and the HTTP server.
  std::string addr = config.host + ":" + std::to_string(config.port);
  log::info(fmt::format("starting HTTP server on {}", addr));
  // Listening for the interrupt starts here, before anything is served.
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code sig_ec;
  signals->add(SIGINT, sig_ec);
  if (sig_ec) signals.reset();  // cannot listen: shut down at once, as if interrupted
  // The coroutine holds its own references to the state and the signal set, which keeps both alive
  // while it runs detached.
  asio::co_spawn(ex, wait_for_shutdown(state, signals), asio::detached);
  auto served = co_await run_http_server(state, addr);
  // Returning here would make agent_main stop the io_context and cut the shutdown pause short. A
  // server that ends without the flag set returns its status as usual.
  if (served && state->shutdown_flag->get()) {
    // The server drained because of the interrupt: the shutdown task ends
    // the process after its pause.
    for (;;) co_await sleep_for(std::chrono::hours(1));
  }
  co_return served;
}

int agent_main(int, char**) {
  prepare_process();
  // hardware_concurrency may return 0 when the count is unknown. With two cores there are two io
  // threads and four pool threads.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context io(static_cast<int>(threads));
  asio::thread_pool pool(std::max(4u, threads));
  std::optional<Status> result;
  // Turns an escaped exception into a failed Status, so both kinds of failure take the same exit
  // path. The result is stored before the stop and read only after the workers are joined, so it
  // needs no lock.
  asio::co_spawn(io, run_agent(pool), [&](std::exception_ptr e, Status r) {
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
  // Keeps run() from returning when no work is pending, so only the stop above ends the loops.
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> workers;
  // Counting starts at 1 because the main thread serves as one of the io threads.
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : workers) t.join();
  pool.stop();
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
