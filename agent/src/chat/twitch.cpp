#include "chat/twitch.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "chat/twitch_irc.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "db/door.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "infra/async_race.hpp"
#include "infra/crypto.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "infra/websocket.hpp"
#include "model/json.hpp"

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

std::string json_text(const json& j) { return model::dump(j); }

Result<json> parse_json(const std::string& body) {
  auto j = model::parse_json(body);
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

Links state_links(const std::shared_ptr<AppState>& state) {
  Links l;
  l.publish_connection = [state](const TwitchConnection& c) { state->twitch_connection.set(c); };
  l.set_outbox = [state](std::optional<Queue<std::string>::Sender> s) { state->twitch_outbox.set(std::move(s)); };
  l.credentials = [state]() { return gather_twitch_credentials(*state); };
  return l;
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
                                 std::optional<std::string> client_secret, Links links, ChatContext ctx,
                                 Timings timings) {
  http::Client client(ctx.pool());
  const std::string helix = endpoint(Service::twitch_helix);

  // Obtain an API token.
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
    // (A co_await inside an if condition miscompiles with GCC 12.)
    const Notice n = co_await ctx.pause(timings.token_retry);
    if (n != Notice::none) co_return;
  }

  // A rejected token (401) is replaced by a fresh app token when a client
  // secret is configured, at most once between two waits (a server that
  // rejects every token it is given gets the normal pause); the shared
  // credentials follow.
  auto renew = [&]() { return renew_app_token(client, client_id, client_secret, access); };

  // Resolve the channel's broadcaster id.
  std::string broadcaster_id;
  bool renewed_since_wait = false;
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
      if (r.error().status == 401 && !renewed_since_wait) {
        renewed_since_wait = true;
        const bool renewed = co_await renew();
        if (renewed) continue;
      }
    }
    log::warn("twitch stats: failed to resolve broadcaster ID: " + error, {{"channel", channel}});
    const Notice n = co_await ctx.pause(timings.resolve_retry);
    if (n != Notice::none) co_return;
    renewed_since_wait = false;
  }
  log::info("twitch stats: resolved", {{"channel", channel}, {"broadcaster_id", broadcaster_id}});
  auto publish_credentials = [&] {
    if (links.publish_connection)
      links.publish_connection(TwitchConnection{access, client_id, broadcaster_id, channel});
  };
  publish_credentials();

  // Poll. A failed request keeps the figures it would have replaced.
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
    co_await ctx.hub().update_platform_stats(Platform::Twitch, viewers, followers, live, 0);
    if (unauthorized) {
      const bool renewed = co_await renew();
      if (renewed) publish_credentials();
    }

    const Notice n = co_await ctx.pause(timings.stats_period);
    if (n == Notice::channel) log::info("twitch stats: config changed, stopping poller");
    if (n != Notice::none) co_return;
  }
}

awaitable<void> scrape_twitch_stats(std::string channel, ChatContext ctx, Timings timings) {
  log::info("twitch stats: no API keys configured, using page-scrape fallback");
  http::Client client(ctx.pool());
  bool live = false;
  for (;;) {
    http::Headers headers{{"User-Agent", std::string(kPageUserAgent)}};
    auto r = co_await client.get(endpoint(Service::twitch_web) + "/" + channel, std::move(headers));
    if (r)
      live = page_says_live(r->body);
    else
      log::warn("twitch stats (scrape): " + r.error().message);  // the last live flag stays
    co_await ctx.hub().update_platform_stats(Platform::Twitch, 0, 0, live, 0);
    const Notice n = co_await ctx.pause(timings.scrape_period);
    if (n == Notice::channel) log::info("twitch stats (scrape): config changed, stopping poller");
    if (n != Notice::none) co_return;
  }
}

awaitable<Credentials> gather_twitch_credentials(AppState& state) {
  Credentials from_table;
  bool have_token = false, have_id = false, have_secret = false;
  {
    // The task's own connection, so a busy shared connection never hides the stored values.
    auto read = [&](db::Db& conn) {
      (void)conn.set_busy_timeout(5000);
      static constexpr std::string_view keys[] = {"twitch_token", "twitch_client_id", "twitch_client_secret"};
      auto rows = db::list_secret_rows(conn, keys);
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
    };
    (void)co_await db::with_job_db(state.pool, state.db_path, read, db::OpenMode::ReadOnly);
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
  enum class Kind { ws, outgoing } kind = Kind::ws;
  ws::Incoming incoming;
  std::string line;
};

}  // namespace

awaitable<Status> run_twitch_chat(const std::string& channel, const Credentials& credentials, const Links& links,
                                  ChatContext& ctx, const Timings& timings) {
  ws::ConnectOptions options;
  options.idle_timeout = timings.silence_limit;
  auto opened = co_await ws::Connection::connect(endpoint(Service::twitch_irc), std::move(options));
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
      http::Client client(ctx.pool());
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
  if (links.set_outbox) links.set_outbox(outbox);
  ctx.set_connected(true);

  if (ctx.stopping()) {
    // Stopping already: no poller, no receive loop.
  } else if (credentials.client_id) {
    ctx.start_poller([channel, client_id = *credentials.client_id, credentials, links, timings](ChatContext beside) {
      return run_twitch_stats(channel, client_id, credentials.token, credentials.client_secret, links,
                              std::move(beside), timings);
    });
  } else {
    ctx.start_poller(
        [channel, timings](ChatContext beside) { return scrape_twitch_stats(channel, std::move(beside), timings); });
  }

  // The socket and the send queue feed one queue, so nothing is lost when
  // both are ready at once; the loop races only that queue against the notices.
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
    co_await wait_forever();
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
    co_await wait_forever();
  };
  auto receive_loop = [&]() -> awaitable<void> {
    for (;;) {
      auto got = co_await ctx.unless_notice(events_rx.recv());
      if (got) {
        if (!*got) co_return;
        ReaderEvent& ev = **got;
        if (ev.kind == ReaderEvent::Kind::outgoing) {
          if (Status s = co_await conn.send_text(std::move(ev.line)); !s)
            log::warn("twitch: failed to send IRC message: " + s.error().message);
        } else {
          ws::Incoming& in = ev.incoming;
          switch (in.kind) {
            case ws::Incoming::Kind::text: {
              std::int64_t now = now_unix_ms();
              for (std::string_view line : split_message_lines(in.data)) {
                LineAction a = handle_irc_line(line, now);
                switch (a.kind) {
                  case LineAction::Kind::pong: (void)co_await conn.send_text(std::move(a.reply)); break;
                  case LineAction::Kind::chat:
                    ctx.hub().publish_chat_message(std::move(a.chat->message));
                    if (a.chat->event) ctx.hub().publish_platform_event(std::move(*a.chat->event));
                    break;
                  case LineAction::Kind::notice: ctx.hub().publish_platform_event(std::move(*a.event)); break;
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
        }
      }
      const Notice n = ctx.take_notice();
      if (n == Notice::channel) log::info("twitch: config changed, reconnecting...");
      if (n != Notice::none) co_return;
    }
  };

  if (!ctx.stopping()) co_await (receive_loop() || from_socket() || from_outbox());
  // Lines queued from now on are refused; the connector task empties the slot.
  outbox.close();
  ctx.set_connected(false);
  co_return Status{};
}

}  // namespace twitch

// ---------------------------------------------------------------------------
// The connector task.

namespace {

// Twitch's part of the connector loop: fresh credentials before every
// connection, a fixed pause, and the send queue's slot emptied after it.
class TwitchConnector final : public ChatConnector {
public:
  TwitchConnector(twitch::Links links, twitch::Timings timings)
      : ChatConnector("twitch", Platform::Twitch, timings.reconnect_pause),
        links_(std::move(links)),
        timings_(timings) {}

  awaitable<Status> session(const std::string& channel, ChatContext& ctx) override {
    twitch::Credentials credentials = co_await links_.credentials();
    log::info("twitch: connecting", {{"channel", channel}});
    co_return co_await twitch::run_twitch_chat(channel, credentials, links_, ctx, timings_);
  }
  void session_ended(const Status& result, std::chrono::steady_clock::duration ran) override {
    ChatConnector::session_ended(result, ran);
    if (links_.set_outbox) links_.set_outbox(std::nullopt);
  }

private:
  twitch::Links links_;
  twitch::Timings timings_;
};

}  // namespace

awaitable<void> run_twitch_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                std::shared_ptr<AppState> state, twitch::Timings timings) {
  TwitchConnector connector(twitch::state_links(state), timings);
  ChatContext ctx(state->executor, std::move(hub), &state->pool, std::move(channel_watch), std::move(shutdown_watch),
                  [state](bool up) { state->set_chat_connected(ChatPlatformIndex::twitch, up); });
  co_await run_connector(connector, std::move(ctx));
}

}  // namespace vantorel
