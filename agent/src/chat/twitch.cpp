#include "chat/twitch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <deque>

#include "chat/channel_name.hpp"
#include "chat/twitch_helix.hpp"  // fetch_twitch_login
#include "chat/twitch_irc.hpp"
#include "chat/twitch_stats.hpp"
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

namespace vantorel {

namespace twitch {

namespace {

constexpr std::string_view kAnonymousNick = "justinfan12345";
constexpr std::string_view kCapabilities = "CAP REQ :twitch.tv/membership twitch.tv/tags twitch.tv/commands";

using text::lower_ascii;

}  // namespace

Links state_links(const std::shared_ptr<AppState>& state) {
  Links l;
  l.publish_connection = [state](const TwitchConnection& c) { state->twitch_connection.set(c); };
  l.set_outbox = [state](std::optional<Queue<TwitchChatLine>::Sender> s) { state->twitch_outbox.set(std::move(s)); };
  l.credentials = [state]() { return gather_twitch_credentials(*state); };
  return l;
}

awaitable<Credentials> gather_twitch_credentials(AppState& state) {
  // The credentials in effect: a stored value over the environment's, a
  // stored empty text clearing it.
  const std::shared_ptr<const Config> cfg = current_config(state);
  auto configured = [](const std::optional<std::string>& v) -> std::optional<std::string> {
    if (v && !v->empty()) return v;
    return std::nullopt;
  };
  Credentials out;
  out.token = configured(cfg->twitch_token);
  out.client_id = configured(cfg->twitch_client_id);
  out.client_secret = configured(cfg->twitch_client_secret);
  co_return out;
}

// ---------------------------------------------------------------------------
// One chat connection.

namespace {

// What the receive loop reacts to, in arrival order.
struct ReaderEvent {
  enum class Kind { ws, outgoing } kind = Kind::ws;
  ws::Incoming incoming;
  TwitchChatLine line;
};

// Tells the sender of a chat line how its write ended.
void report_written(TwitchChatLine& line, Status outcome) {
  if (line.written) (void)line.written.try_send(std::move(outcome));
}

// Takes a queued line for writing; false when its sender withdrew it.
bool claim_for_sending(TwitchChatLine& line) {
  if (!line.claim) return true;
  int expected = TwitchChatLine::waiting;
  return line.claim->compare_exchange_strong(expected, TwitchChatLine::sending);
}

bool withdrawn(const TwitchChatLine& line) {
  if (line.client_gone && line.client_gone->load()) return true;
  return line.claim && line.claim->load() == TwitchChatLine::withdrawn;
}

// Whether the validation lets the account chat. Without a usable answer the
// last verdict stands (at connect: allowed, and the server has the last word).
bool may_chat_after(const TokenValidation& v, bool before) {
  switch (v.verdict) {
    case TokenValidation::Verdict::valid: return v.has_scope("chat:edit");
    case TokenValidation::Verdict::invalid: return false;
    case TokenValidation::Verdict::unknown: return before;
  }
  return before;
}

// The Helix identity of `channel` from a validated user token, for when no
// client id is configured: the token's own user when it owns the channel,
// else the channel's id looked up with the token and the client id it belongs to.
awaitable<std::optional<TwitchConnection>> identity_from_token(http::Client& client, const std::string& channel,
                                                               const std::string& token, const TokenValidation& v) {
  if (v.verdict != TokenValidation::Verdict::valid) co_return std::nullopt;
  const std::string access(strip_oauth_prefix(token));
  if (text::iequals_ascii(v.login, channel)) co_return TwitchConnection{access, v.client_id, v.user_id, channel};
  auto r = co_await helix_get(client, endpoint(Service::twitch_helix) + "/helix/users?login=" + lower_ascii(channel),
                              access, v.client_id);
  if (!r) {
    log::warn("twitch: failed to resolve broadcaster ID: " + r.error().message, {{"channel", channel}});
    co_return std::nullopt;
  }
  const nlohmann::json* first = helix_first_data(*r);
  if (!first || !first->is_object() || !first->contains("id") || !(*first)["id"].is_string()) co_return std::nullopt;
  co_return TwitchConnection{access, v.client_id, (*first)["id"].get<std::string>(), channel};
}

}  // namespace

awaitable<Status> run_twitch_session(const std::string& channel, const Credentials& credentials, const Links& links,
                                     ChatContext& ctx, const Timings& timings, SendLedger* ledger) {
  // Only a checked name and a token that stays one word go into the login lines.
  if (channel.empty()) co_return fail(ErrorKind::BadInput, "no twitch channel");
  if (auto usable = check_twitch_channel(channel); !usable) co_return fail(usable.error());
  if (credentials.token && !fits_irc_word(*credentials.token))
    co_return fail(ErrorKind::BadInput, "twitch_token holds a line break, a NUL or a space and is not sent");
  ws::ConnectOptions options;
  options.idle_timeout = timings.silence_limit;
  auto opened = co_await ws::Connection::connect(endpoint(Service::twitch_irc), std::move(options));
  if (!opened) co_return fail(opened.error());
  ws::Connection& conn = **opened;

  if (Status s = co_await conn.send_text(std::string(kCapabilities)); !s) co_return fail(s.error());
  std::string nick(kAnonymousNick);
  // An anonymous login reads the chat and can write nothing into it.
  bool may_chat = false;
  TokenValidation validation;
  if (!credentials.token) {
    if (Status s = co_await conn.send_text("NICK " + std::string(kAnonymousNick)); !s) co_return fail(s.error());
  } else {
    if (Status s = co_await conn.send_text("PASS " + irc_password(*credentials.token)); !s)
      co_return fail(s.error().message);
    std::optional<std::string> login;
    {
      http::Client client(ctx.pool());
      validation = co_await validate_twitch_token(client, *credentials.token);
      if (validation.verdict == TokenValidation::Verdict::valid)
        login = validation.login;
      else
        login = co_await fetch_twitch_login(client, *credentials.token, credentials.client_id);
    }
    may_chat = may_chat_after(validation, true);
    // The login the platform answered goes into the NICK line only when it is login-shaped.
    const bool usable_login = login && !login->empty() && check_twitch_channel(*login);
    nick = usable_login ? lower_ascii(*login) : std::string(kAnonymousNick);
    if (Status s = co_await conn.send_text("NICK " + nick); !s) co_return fail(s.error());
  }
  // Channels are lower case on the server; a name typed with capitals would join an empty room.
  const std::string joined = "#" + lower_ascii(channel);
  if (Status s = co_await conn.send_text("JOIN " + joined); !s) co_return fail(s.error());
  log::info("twitch: joined", {{"channel", channel}});

  // Without a client id no statistics poller can establish the Helix
  // identity; the validated user token gives it.
  if (credentials.token && !credentials.client_id && links.publish_connection) {
    http::Client client(ctx.pool());
    auto identity = co_await identity_from_token(client, channel, *credentials.token, validation);
    if (identity) {
      log::info("twitch: resolved from the user token",
                {{"channel", channel}, {"broadcaster_id", identity->broadcaster_id}});
      links.publish_connection(*identity);
    }
  }

  auto ex = co_await asio::this_coro::executor;
  auto [outbox, outbox_rx] = Queue<TwitchChatLine>::make(ex, 64);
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
  // The send limit: the times of the account's lines let through within the
  // last window, and whether the connection's own tags lift the limit.
  SendLedger own_ledger;
  SendLedger& sends = ledger ? *ledger : own_ledger;
  if (sends.account != nick) sends = SendLedger{nick, {}};
  std::deque<std::chrono::steady_clock::time_point>& sent_at = sends.sent_at;
  bool privileged = false;
  const std::string joined_channel = lower_ascii(channel);
  // Tells the line's sender why it is not written, unless it stopped waiting.
  auto refuse = [](TwitchChatLine& line, ErrorKind kind, std::string why) {
    if (claim_for_sending(line)) report_written(line, fail(kind, std::move(why)));
  };
  // Decides, at the moment of writing, whether a queued line goes out; a
  // line that does not is told why unless its sender stopped waiting.
  auto admit = [&](TwitchChatLine& line) -> bool {
    if (withdrawn(line)) return false;
    if (lower_ascii(line.channel) != joined_channel) {
      refuse(line, ErrorKind::Unavailable, std::string(kChannelNotResolved));
      return false;
    }
    if (!may_chat) {
      refuse(line, ErrorKind::Unavailable, std::string(kReadOnlyChat));
      return false;
    }
    // A line past the limit is refused with the wait it needs, never held
    // back to be written later.
    const auto now = std::chrono::steady_clock::now();
    while (!sent_at.empty() && now - sent_at.front() >= timings.send_window) sent_at.pop_front();
    const std::size_t limit = privileged ? timings.send_limit_privileged : timings.send_limit;
    if (sent_at.size() >= limit) {
      using std::chrono::ceil;
      using std::chrono::seconds;
      refuse(line, ErrorKind::Busy,
             fmt::format("twitch send limit reached: {} lines in {} s; try again in {} s", limit,
                         ceil<seconds>(timings.send_window).count(),
                         ceil<seconds>(sent_at.front() + timings.send_window - now).count()));
      return false;
    }
    if (!claim_for_sending(line)) return false;  // its sender stopped waiting: never written
    sent_at.push_back(now);
    return true;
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
          if (!admit(ev.line)) continue;
          Status s = co_await conn.send_text(privmsg_line(joined, ev.line.text));
          if (!s) log::warn("twitch: failed to send IRC message: " + s.error().message);
          report_written(ev.line, std::move(s));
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
                    // A line of the agent's own account (sent from elsewhere) carries its badges too.
                    if (a.chat->message.username == nick)
                      privileged =
                          a.chat->message.is_mod ||
                          (a.chat->message.badges && tags_show_privileged("badges=" + *a.chat->message.badges));
                    ctx.hub().publish_chat_message(std::move(a.chat->message));
                    if (a.chat->event) ctx.hub().publish_platform_event(std::move(*a.chat->event));
                    break;
                  case LineAction::Kind::notice: ctx.hub().publish_platform_event(std::move(*a.event)); break;
                  case LineAction::Kind::own_state: privileged = a.privileged; break;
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

  // The token's standing is checked again every validate_period.
  auto revalidate = [&]() -> awaitable<void> {
    if (!credentials.token) co_await wait_forever();
    http::Client client(ctx.pool());
    for (;;) {
      co_await sleep_for(timings.validate_period);
      const TokenValidation again = co_await validate_twitch_token(client, *credentials.token);
      const bool now_may_chat = may_chat_after(again, may_chat);
      if (now_may_chat != may_chat)
        log::info(now_may_chat ? "twitch: the token may chat again" : "twitch: the token may no longer chat");
      may_chat = now_may_chat;
    }
  };

  if (!ctx.stopping()) co_await (receive_loop() || from_socket() || from_outbox() || revalidate());
  // Lines queued from now on are refused; the connector task empties the slot.
  // Lines still waiting are told they were not sent.
  outbox.close();
  while (auto left = outbox_rx.try_recv()) {
    if (claim_for_sending(*left)) report_written(*left, fail("twitch IRC connection closed"));
  }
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
    co_return co_await twitch::run_twitch_session(channel, credentials, links_, ctx, timings_, &ledger_);
  }
  void session_ended(const Status& result, std::chrono::steady_clock::duration ran) override {
    ChatConnector::session_ended(result, ran);
    if (links_.set_outbox) links_.set_outbox(std::nullopt);
  }

private:
  twitch::Links links_;
  twitch::Timings timings_;
  twitch::SendLedger ledger_;  // across the connections
};

}  // namespace

awaitable<void> run_twitch_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                     Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                     std::shared_ptr<AppState> state, twitch::Timings timings) {
  TwitchConnector connector(twitch::state_links(state), timings);
  ChatContext ctx(state->executor, std::move(hub), &state->pool, std::move(channel_watch), std::move(shutdown_watch),
                  [state](bool up) { state->set_chat_connected(ChatPlatformIndex::twitch, up); });
  co_await run_connector(connector, std::move(ctx));
}

}  // namespace vantorel
