#include "chat/twitch.hpp"

#include "chat/channel_wait.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "chat/twitch_irc.hpp"
#include "common/text.hpp"
#include "db/json.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "infra/websocket.hpp"
#include "state.hpp"

namespace vantorel {

namespace twitch {

namespace {

using json = nlohmann::json;

constexpr std::string_view kAnonymousNick = "justinfan12345";
constexpr std::string_view kCapabilities = "CAP REQ :twitch.tv/membership twitch.tv/tags twitch.tv/commands";
constexpr std::string_view kPageUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string json_text(const json& j) { return db::dump(j); }

Result<json> parse_json(const std::string& body) {
  auto j = db::parse_json(body);
  if (!j) return fail(j.error().message);
  return std::move(*j);
}

// A non-negative JSON integer as unsigned 32-bit (saturating), or none.
std::optional<std::uint32_t> non_negative_u32(const json& v) {
  if (v.is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 0xFFFFFFFFu));
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(i, 0xFFFFFFFF));
  }
  return std::nullopt;
}

const json* first_data(const json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("data");
  if (it == j.end() || !it->is_array() || it->empty()) return nullptr;
  return &(*it)[0];
}

// ---------------------------------------------------------------------------
// At most one statistics poller runs at a time: starting one stops the previous.

struct PollerStop {
  explicit PollerStop(asio::any_io_executor ex) : signal(ex) {}
  std::atomic<bool> stopped{false};
  Signal signal;
};

std::mutex g_poller_mutex;
std::shared_ptr<PollerStop> g_current_poller;

std::shared_ptr<PollerStop> start_poller(asio::any_io_executor ex) {
  auto next = std::make_shared<PollerStop>(ex);
  std::lock_guard lk(g_poller_mutex);
  if (g_current_poller) {
    g_current_poller->stopped = true;
    g_current_poller->signal.wake();
  }
  g_current_poller = next;
  return next;
}

void end_poller(const std::shared_ptr<PollerStop>& me) {
  std::lock_guard lk(g_poller_mutex);
  if (g_current_poller == me) g_current_poller.reset();
}

enum class WaitEnd { elapsed, channel, shutdown, replaced };

awaitable<WaitEnd> poller_wait(std::chrono::milliseconds d, ChannelWatch& channel, ShutdownWatch& shutdown,
                               PollerStop& stop) {
  if (stop.stopped) co_return WaitEnd::replaced;
  if (shutdown.borrow()) co_return WaitEnd::shutdown;  // also when it came before this poller subscribed
  auto r = co_await (sleep_for(d) || channel.changed() || shutdown.changed() || stop.signal.wait());
  if (stop.stopped) co_return WaitEnd::replaced;
  switch (r.index()) {
    case 0: co_return WaitEnd::elapsed;
    case 1: co_return WaitEnd::channel;
    case 2: co_return WaitEnd::shutdown;
    default: co_return WaitEnd::replaced;
  }
}

// Ends the poller's registration when the poller ends.
struct PollerGuard {
  std::shared_ptr<PollerStop> stop;
  ~PollerGuard() { end_poller(stop); }
};

// A token for the API poller: the user token when Helix accepts it, else an app token.
awaitable<std::optional<std::string>> obtain_token(http::Client& client, const std::string& client_id,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& client_secret) {
  if (token) {
    std::string user(strip_oauth_prefix(*token));
    auto check =
        co_await helix_get(client, endpoint(Service::twitch_helix) + "/helix/users?login=twitch", user, client_id);
    if (check) {
      log::info("twitch stats: using user OAuth token");
      co_return user;
    }
    log::warn("twitch stats: user token invalid (" + check.error().message + "), trying app token...");
  }
  if (client_secret) {
    auto app = co_await request_app_token(client, client_id, *client_secret);
    if (app) {
      log::info("twitch stats: acquired app access token via client credentials");
      co_return *app;
    }
    log::warn("twitch stats: client credentials failed: " + app.error().message);
  }
  co_return std::nullopt;
}

awaitable<bool> renew_app_token(http::Client& client, const std::string& client_id,
                                const std::optional<std::string>& client_secret, std::string& access) {
  if (!client_secret) co_return false;
  auto app = co_await request_app_token(client, client_id, *client_secret);
  if (!app) {
    log::warn("twitch stats: client credentials failed: " + app.error().message);
    co_return false;
  }
  access = std::move(*app);
  log::info("twitch stats: token rejected, acquired a new app access token");
  co_return true;
}

}  // namespace

bool stats_poller_active() {
  std::lock_guard lk(g_poller_mutex);
  return g_current_poller != nullptr;
}

bool page_says_live(std::string_view page) { return page.find("\"isLiveBroadcast\":true") != std::string_view::npos; }

awaitable<std::expected<json, HelixFailure>> helix_get(http::Client& client, const std::string& url,
                                                       const std::string& token, const std::string& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + token}, {"Client-Id", client_id}};
  auto r = co_await client.get(url, std::move(headers));
  if (!r) co_return std::unexpected(HelixFailure{0, r.error().message});
  auto j = parse_json(r->body);
  if (!j) co_return std::unexpected(HelixFailure{r->status, j.error().message});
  if (!r->ok())
    co_return std::unexpected(HelixFailure{r->status, "helix " + http::status_text(r->status) + ": " +
                                                          std::string(text::utf8_prefix(json_text(*j), 200))});
  co_return std::move(*j);
}

awaitable<Result<std::string>> request_app_token(http::Client& client, const std::string& client_id,
                                                 const std::string& client_secret) {
  std::vector<std::pair<std::string, std::string>> form{
      {"client_id", client_id}, {"client_secret", client_secret}, {"grant_type", "client_credentials"}};
  auto r = co_await client.post_form(endpoint(Service::twitch_oauth) + "/oauth2/token", form);
  if (!r) co_return fail(r.error());
  auto j = parse_json(r->body);
  if (!j) co_return fail(j.error());
  if (!r->ok()) co_return fail("token request " + http::status_text(r->status) + ": " + json_text(*j));
  if (!j->is_object() || !j->contains("access_token") || !(*j)["access_token"].is_string())
    co_return fail("no access_token in response");
  co_return (*j)["access_token"].get<std::string>();
}

awaitable<std::optional<std::string>> fetch_twitch_login(http::Client& client, const std::string& token,
                                                         const std::optional<std::string>& client_id) {
  http::Headers headers{{"Authorization", "Bearer " + std::string(strip_oauth_prefix(token))}};
  if (client_id) headers.push_back({"Client-Id", *client_id});
  auto r = co_await client.get(endpoint(Service::twitch_helix) + "/helix/users", std::move(headers));
  if (!r) co_return std::nullopt;
  auto j = parse_json(r->body);
  if (!j) co_return std::nullopt;
  const json* first = first_data(*j);
  if (!first || !first->is_object()) co_return std::nullopt;
  auto it = first->find("login");
  if (it == first->end() || !it->is_string()) co_return std::nullopt;
  co_return it->get<std::string>();
}

awaitable<void> run_twitch_stats(std::string channel, std::string client_id, std::optional<std::string> token,
                                 std::optional<std::string> client_secret, std::shared_ptr<ChatHub> hub,
                                 std::shared_ptr<AppState> state, ChannelWatch channel_watch,
                                 ShutdownWatch shutdown_watch, Timings timings) {
  PollerGuard guard{start_poller(state->executor)};
  PollerStop& stop = *guard.stop;
  http::Client client(*state->pool);
  const std::string helix = endpoint(Service::twitch_helix);

  // 1. A token.
  std::string access;
  for (;;) {
    auto got = co_await obtain_token(client, client_id, token, client_secret);
    if (got) {
      access = std::move(*got);
      break;
    }
    if (!token && !client_secret) {
      log::warn("twitch stats: no token or client_secret configured, stats disabled");
      co_return;
    }
    log::warn(
        "twitch stats: no valid token, retrying in 60s. Set VANTOREL_TWITCH_CLIENT_SECRET for app token fallback.");
    const WaitEnd w = co_await poller_wait(timings.token_retry, channel_watch, shutdown_watch, stop);
    if (w != WaitEnd::elapsed) co_return;
  }

  // A rejected token (401) is replaced by a fresh app token when a client
  // secret is configured; the shared credentials follow.
  auto renew = [&]() { return renew_app_token(client, client_id, client_secret, access); };

  // 2. The broadcaster.
  std::string broadcaster_id;
  for (;;) {
    auto r = co_await helix_get(client, helix + "/helix/users?login=" + channel, access, client_id);
    std::string error;
    if (r) {
      const json* first = first_data(*r);
      if (first && first->is_object() && first->contains("id") && (*first)["id"].is_string()) {
        broadcaster_id = (*first)["id"].get<std::string>();
        break;
      }
      error = "user not found: " + std::string(text::utf8_prefix(json_text(*r), 200));
    } else {
      error = r.error().message;
      if (r.error().status == 401) {
        const bool renewed = co_await renew();
        if (renewed) continue;
      }
    }
    log::warn("twitch stats: failed to resolve broadcaster ID: " + error, {{"channel", channel}});
    const WaitEnd w = co_await poller_wait(timings.resolve_retry, channel_watch, shutdown_watch, stop);
    if (w != WaitEnd::elapsed) co_return;
  }
  log::info("twitch stats: resolved", {{"channel", channel}, {"broadcaster_id", broadcaster_id}});
  auto publish_credentials = [&] {
    if (!stop.stopped) state->twitch_connection.set(TwitchConnection{access, client_id, broadcaster_id, channel});
  };
  publish_credentials();

  // 3. Poll. A failed request keeps the figures it would have replaced.
  std::uint32_t viewers = 0, followers = 0;
  bool live = false;
  for (;;) {
    bool unauthorized = false;
    auto streams = co_await helix_get(client, helix + "/helix/streams?user_login=" + channel, access, client_id);
    if (streams) {
      viewers = 0;
      live = false;
      if (const json* first = first_data(*streams); first && first->is_object() && first->contains("viewer_count")) {
        if (auto v = non_negative_u32((*first)["viewer_count"])) {
          viewers = *v;
          live = true;
        }
      }
    } else {
      log::warn("twitch stats: streams error: " + streams.error().message);
      unauthorized |= streams.error().status == 401;
    }
    auto follows = co_await helix_get(
        client, helix + "/helix/channels/followers?broadcaster_id=" + broadcaster_id + "&first=1", access, client_id);
    if (follows) {
      followers = 0;
      if (follows->is_object() && follows->contains("total"))
        followers = non_negative_u32((*follows)["total"]).value_or(0);
    } else {
      log::warn("twitch stats: followers error: " + follows.error().message);
      unauthorized |= follows.error().status == 401;
    }
    if (stop.stopped) co_return;
    co_await hub->update_platform_stats(Platform::Twitch, viewers, followers, live, 0);
    if (unauthorized) {
      const bool renewed = co_await renew();
      if (renewed) publish_credentials();
    }

    const WaitEnd w = co_await poller_wait(timings.stats_period, channel_watch, shutdown_watch, stop);
    switch (w) {
      case WaitEnd::elapsed: break;
      case WaitEnd::channel: log::info("twitch stats: config changed, stopping poller"); co_return;
      default: co_return;
    }
  }
}

awaitable<void> scrape_twitch_stats(std::string channel, std::shared_ptr<ChatHub> hub, std::shared_ptr<AppState> state,
                                    ChannelWatch channel_watch, ShutdownWatch shutdown_watch, Timings timings) {
  PollerGuard guard{start_poller(state->executor)};
  PollerStop& stop = *guard.stop;
  log::info("twitch stats: no API keys configured, using page-scrape fallback");
  http::Client client(*state->pool);
  bool live = false;
  for (;;) {
    http::Headers headers{{"User-Agent", std::string(kPageUserAgent)}};
    auto r = co_await client.get(endpoint(Service::twitch_web) + "/" + channel, std::move(headers));
    if (r)
      live = page_says_live(r->body);
    else
      log::warn("twitch stats (scrape): " + r.error().message);  // the last live flag stays
    if (stop.stopped) co_return;
    co_await hub->update_platform_stats(Platform::Twitch, 0, 0, live, 0);
    const WaitEnd w = co_await poller_wait(timings.scrape_period, channel_watch, shutdown_watch, stop);
    switch (w) {
      case WaitEnd::elapsed: break;
      case WaitEnd::channel: log::info("twitch stats (scrape): config changed, stopping poller"); co_return;
      default: co_return;
    }
  }
}

awaitable<Credentials> gather_twitch_credentials(AppState& state) {
  Credentials from_table;
  bool have_token = false, have_id = false, have_secret = false;
  if (!state.db_path.empty() && state.secret_key && state.pool) {
    // The task's own connection, so a busy shared connection never hides the stored values.
    co_await blocking(*state.pool, [&] {
      auto conn = db::Db::open(state.db_path, db::OpenMode::ReadOnly);
      if (!conn) return;
      (void)conn->set_busy_timeout(5000);
      static constexpr std::string_view keys[] = {"twitch_token", "twitch_client_id", "twitch_client_secret"};
      auto rows = db::list_secret_rows(*conn, keys);
      if (!rows) return;
      for (const auto& row : *rows) {
        auto plain = decrypt_secret(*state.secret_key, row.ciphertext, row.nonce);
        if (!plain || plain->empty()) continue;  // an empty stored value counts as not set
        if (row.key == "twitch_token")
          from_table.token = *plain, have_token = true;
        else if (row.key == "twitch_client_id")
          from_table.client_id = *plain, have_id = true;
        else if (row.key == "twitch_client_secret")
          from_table.client_secret = *plain, have_secret = true;
      }
    });
  }
  Credentials out;
  const Config* cfg = state.config.get();
  auto configured = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  out.token = have_token ? from_table.token : (cfg ? configured(cfg->twitch_token) : std::nullopt);
  out.client_id = have_id ? from_table.client_id : (cfg ? configured(cfg->twitch_client_id) : std::nullopt);
  out.client_secret =
      have_secret ? from_table.client_secret : (cfg ? configured(cfg->twitch_client_secret) : std::nullopt);
  co_return out;
}

// ---------------------------------------------------------------------------
// One chat connection.

namespace {

// What the receive loop reacts to, in arrival order.
struct ReaderEvent {
  enum class Kind { ws, outgoing, channel, shutdown } kind = Kind::ws;
  ws::Incoming incoming;
  std::string line;
};

awaitable<void> park_forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(use_awaitable);
}

}  // namespace

awaitable<Status> run_twitch_chat(const std::string& channel, const Credentials& credentials,
                                  std::shared_ptr<ChatHub> hub, std::shared_ptr<AppState> state,
                                  ChannelWatch& channel_watch, ShutdownWatch& shutdown_watch, const Timings& timings) {
  auto opened = co_await ws::Connection::connect(endpoint(Service::twitch_irc));
  if (!opened) co_return fail(opened.error());
  ws::Connection& conn = **opened;

  if (Status s = co_await conn.send_text(std::string(kCapabilities)); !s) co_return fail(s.error());
  if (!credentials.token) {
    if (Status s = co_await conn.send_text("NICK " + std::string(kAnonymousNick)); !s) co_return fail(s.error());
  } else {
    if (Status s = co_await conn.send_text("PASS " + irc_password(*credentials.token)); !s)
      co_return fail(s.error().message);
    std::optional<std::string> login;
    {
      http::Client client(*state->pool);
      login = co_await fetch_twitch_login(client, *credentials.token, credentials.client_id);
    }
    std::string nick = login ? *login : std::string(kAnonymousNick);
    if (Status s = co_await conn.send_text("NICK " + nick); !s) co_return fail(s.error());
  }
  // Channels are lower case on the server; a name typed with capitals would join an empty room.
  if (Status s = co_await conn.send_text("JOIN #" + lower_ascii(channel)); !s) co_return fail(s.error());
  log::info("twitch: joined", {{"channel", channel}});

  auto ex = co_await asio::this_coro::executor;
  auto [outbox, outbox_rx] = Queue<std::string>::make(ex, 64);
  state->twitch_outbox.set(outbox);
  state->set_chat_connected(ChatPlatformIndex::twitch, true);

  if (shutdown_watch.borrow()) {
    // Stopping already: no poller, no receive loop.
  } else if (credentials.client_id) {
    asio::co_spawn(
        state->executor,
        run_twitch_stats(channel, *credentials.client_id, credentials.token, credentials.client_secret, hub, state,
                         state->settings_watches->twitch.subscribe(), state->shutdown_flag->subscribe(), timings),
        asio::detached);
  } else {
    asio::co_spawn(state->executor,
                   scrape_twitch_stats(channel, hub, state, state->settings_watches->twitch.subscribe(),
                                       state->shutdown_flag->subscribe(), timings),
                   asio::detached);
  }

  // Every source feeds one queue, so nothing is lost when several are ready at once.
  auto [events, events_rx] = Queue<ReaderEvent>::make(ex, 32);
  auto from_socket = [&]() -> awaitable<void> {
    for (;;) {
      ReaderEvent ev;
      ev.kind = ReaderEvent::Kind::ws;
      ev.incoming = co_await conn.read();
      bool end = ev.incoming.is_end();
      co_await events.send(std::move(ev));
      if (end) break;
    }
    co_await park_forever();
  };
  auto from_outbox = [&]() -> awaitable<void> {
    for (;;) {
      auto line = co_await outbox_rx.recv();
      if (!line) break;
      ReaderEvent ev;
      ev.kind = ReaderEvent::Kind::outgoing;
      ev.line = std::move(*line);
      co_await events.send(std::move(ev));
    }
    co_await park_forever();
  };
  auto from_channel = [&]() -> awaitable<void> {
    co_await channel_watch.changed();
    ReaderEvent ev;
    ev.kind = ReaderEvent::Kind::channel;
    co_await events.send(std::move(ev));
    co_await park_forever();
  };
  auto from_shutdown = [&]() -> awaitable<void> {
    co_await shutdown_watch.changed();
    ReaderEvent ev;
    ev.kind = ReaderEvent::Kind::shutdown;
    co_await events.send(std::move(ev));
    co_await park_forever();
  };
  auto receive_loop = [&]() -> awaitable<void> {
    for (;;) {
      auto ev = co_await events_rx.recv();
      if (!ev) co_return;
      switch (ev->kind) {
        case ReaderEvent::Kind::ws: {
          ws::Incoming& in = ev->incoming;
          switch (in.kind) {
            case ws::Incoming::Kind::text: {
              std::int64_t now = now_unix_ms();
              for (std::string_view line : split_message_lines(in.data)) {
                LineAction a = handle_irc_line(line, now);
                switch (a.kind) {
                  case LineAction::Kind::pong: (void)co_await conn.send_text(std::move(a.reply)); break;
                  case LineAction::Kind::chat:
                    hub->publish_chat_message(std::move(a.chat->message));
                    if (a.chat->event) hub->publish_platform_event(std::move(*a.chat->event));
                    break;
                  case LineAction::Kind::notice: hub->publish_platform_event(std::move(*a.event)); break;
                  case LineAction::Kind::ignore: break;
                }
              }
              break;
            }
            case ws::Incoming::Kind::binary: break;
            case ws::Incoming::Kind::closed:
              log::warn("twitch: ws closed by server: " + ws::describe_close(in.close));
              co_return;
            case ws::Incoming::Kind::ended: log::warn("twitch: ws stream ended"); co_return;
            case ws::Incoming::Kind::error: log::warn("twitch: ws error: " + in.data); co_return;
          }
          break;
        }
        case ReaderEvent::Kind::outgoing:
          if (Status s = co_await conn.send_text(std::move(ev->line)); !s)
            log::warn("twitch: failed to send IRC message: " + s.error().message);
          break;
        case ReaderEvent::Kind::channel: log::info("twitch: config changed, reconnecting..."); co_return;
        case ReaderEvent::Kind::shutdown: co_return;
      }
    }
  };

  if (!shutdown_watch.borrow()) {
    co_await (receive_loop() || from_socket() || from_outbox() || from_channel() || from_shutdown());
  }
  // Lines queued from now on are refused; the connector task empties the slot.
  outbox.close();
  state->set_chat_connected(ChatPlatformIndex::twitch, false);
  co_return Status{};
}

}  // namespace twitch

// ---------------------------------------------------------------------------
// The connector task.

awaitable<void> run_twitch_task(ChannelWatch channel_watch, ShutdownWatch shutdown_watch, std::shared_ptr<ChatHub> hub,
                                std::shared_ptr<AppState> state, twitch::Timings timings) {
  channel_watch.borrow_and_update();
  shutdown_watch.borrow_and_update();
  for (;;) {
    if (shutdown_watch.borrow()) co_return;
    std::optional<std::string> channel = co_await wait_for_channel(channel_watch, shutdown_watch, "twitch");
    if (!channel) co_return;

    twitch::Credentials credentials = co_await twitch::gather_twitch_credentials(*state);
    log::info("twitch: connecting", {{"channel", *channel}});
    Status r =
        co_await twitch::run_twitch_chat(*channel, credentials, hub, state, channel_watch, shutdown_watch, timings);
    if (r)
      log::info("twitch: disconnected, reconnecting...");
    else
      log::warn("twitch: connection error: " + r.error().message);

    co_await hub->update_platform_stats(Platform::Twitch, 0, 0, false, 0);
    state->twitch_outbox.set(std::nullopt);
    state->set_chat_connected(ChatPlatformIndex::twitch, false);
    if (shutdown_watch.borrow()) co_return;

    auto w = co_await (sleep_for(timings.reconnect_pause) || channel_watch.changed() || shutdown_watch.changed());
    if (w.index() == 2) co_return;
  }
}

}  // namespace vantorel
