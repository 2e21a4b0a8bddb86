// Moderation: chat send, delete, time-out, ban.
//
// These routes answer their errors themselves: a status and {"error": msg},
// without the kind prefixes of ApiError (400 for an unsupported platform,
// 503 for a platform not configured or not connected, 500 for an internal
// failure, 502 for a failing platform call).
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <variant>

#include "chat/hub.hpp"
#include "chat/kick.hpp"
#include "chat/twitch.hpp"
#include "chat/twitch_helix.hpp"
#include "chat/youtube.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/async_race.hpp"
#include "infra/clock.hpp"
#include "infra/http_client.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/router.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

Reply moderation_error(unsigned status, std::string_view message) { return json_reply(error_body(message), status); }

Reply bad_gateway_json(std::string_view message) { return moderation_error(502, message); }

// The Twitch channel configured now, or the 503 answer without one.
std::expected<std::string, Reply> configured_twitch_channel(const Config& config) {
  if (!config.twitch_channel || config.twitch_channel->empty())
    return std::unexpected(moderation_error(503, "twitch is not configured"));
  return *config.twitch_channel;
}

// A copy of the Twitch channel record of the channel configured now, or the
// 503 answer saying what is missing. A record of an earlier channel is never used.
std::expected<TwitchConnection, Reply> lock_twitch_connection(AppState& state) {
  const std::shared_ptr<const Config> config = current_config(state);
  auto channel = configured_twitch_channel(*config);
  if (!channel) return std::unexpected(std::move(channel.error()));
  auto record = state.twitch_connection.get();
  if (record && text::iequals_ascii(record->channel, *channel)) return std::move(*record);
  // Without a client id only a user token can give the identity.
  if (!config->twitch_client_id && !config->twitch_token)
    return std::unexpected(moderation_error(503, "set VANTOREL_TWITCH_CLIENT_ID to moderate"));
  if (record) return std::unexpected(moderation_error(503, twitch::kChannelNotResolved));
  return std::unexpected(moderation_error(503, "twitch not connected"));
}

// Ban, timeout and delete act on Twitch alone; absent or null means Twitch.
std::optional<Reply> refuse_other_platform(const std::optional<std::string>& platform) {
  if (!platform || *platform == "twitch") return std::nullopt;
  return moderation_error(400, "moderation is available for Twitch only");
}

// The sent line in the agent's own chat feed, as if read from the platform.
void echo_sent_message(AppState& state, Platform platform, const std::string& sender, const std::string& text,
                       std::optional<std::string> message_id = std::nullopt) {
  LiveChatMessage m;
  m.platform = platform;
  m.timestamp = now_unix_ms();
  m.username = sender;
  m.display_name = sender;
  m.message = text;
  m.is_mod = true;
  m.is_sub = false;
  m.message_id = std::move(message_id);
  state.chat_hub->publish_own_line(std::move(m));
}

Reply sent_reply() { return json_reply(R"({"status":"sent"})"); }

// One IRC line per request: CR and LF become blanks.
std::string fold_line_breaks(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// The outcome the chat connection reports for one line, if it comes within `limit`.
struct WriteWait {
  bool in_time = false;
  std::optional<Status> outcome;  // none: the connection dropped the line without a word
};

// How often a waiting send looks whether its client is still there.
constexpr std::chrono::milliseconds kClientCheck{200};

// Waits up to `limit` for the outcome; gives up early once `gone` is raised.
awaitable<WriteWait> wait_for_write(Queue<Status>::Receiver& written, std::chrono::milliseconds limit,
                                    const std::atomic<bool>& gone) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0) || gone.load()) co_return WriteWait{};
    auto r = co_await (written.recv() || sleep_for(std::min(left, kClientCheck)));
    if (r.index() == 0) co_return WriteWait{true, std::move(std::get<0>(r))};
  }
}

// The answer for a line the chat connection refused.
Reply refused_line(const Error& e) {
  if (e.kind == ErrorKind::Unavailable) return moderation_error(503, e.message);
  if (e.kind == ErrorKind::Busy) return moderation_error(429, e.message);
  return moderation_error(500, "failed to send IRC message: " + e.message);
}

awaitable<Reply> send_to_twitch(RequestContext& ctx, const std::string& text) {
  AppState& state = ctx.state();
  auto channel = configured_twitch_channel(*current_config(state));
  if (!channel) co_return std::move(channel.error());
  std::optional<Queue<TwitchChatLine>::Sender> outbox = state.twitch_outbox.get();
  if (!outbox || !*outbox) co_return moderation_error(503, "twitch IRC not connected");

  const std::chrono::milliseconds limit = ctx.server().options.chat_send_timeout;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::shared_ptr<std::atomic<bool>> gone = ctx.client_gone();
  auto [written_tx, written_rx] = Queue<Status>::make(co_await asio::this_coro::executor, 1);
  TwitchChatLine line;
  line.text = fold_line_breaks(text);
  line.channel = *channel;
  line.client_gone = gone;
  line.written = std::move(written_tx);
  line.claim = std::make_shared<std::atomic<int>>(TwitchChatLine::waiting);
  const std::shared_ptr<std::atomic<int>> claim = line.claim;

  // A full queue is waited on, within the same time limit; a send that loses
  // the race adds nothing.
  auto queued = co_await (outbox->send(std::move(line)) || sleep_for(limit));
  outbox.reset();
  if (queued.index() == 1) co_return moderation_error(503, "twitch IRC send timed out: message not sent");
  if (!std::get<0>(queued)) co_return moderation_error(500, "failed to send IRC message");

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  WriteWait wait = co_await wait_for_write(written_rx, std::max(left, std::chrono::milliseconds(0)), *gone);
  if (!wait.in_time) {
    int expected = TwitchChatLine::waiting;
    if (claim->compare_exchange_strong(expected, TwitchChatLine::withdrawn))
      co_return moderation_error(503, "twitch IRC send timed out: message not sent");
    // The connection is writing it right now: its word decides.
    const std::atomic<bool> stays{false};
    wait = co_await wait_for_write(written_rx, limit, stays);
    if (!wait.in_time) co_return moderation_error(500, "failed to send IRC message: no word from the chat connection");
  }
  if (!wait.outcome) co_return moderation_error(500, "failed to send IRC message");
  if (!*wait.outcome) co_return refused_line(wait.outcome->error());
  echo_sent_message(state, Platform::Twitch, *channel, text);
  co_return sent_reply();
}

awaitable<Reply> send_to_kick(RequestContext& ctx, const std::string& text) {
  AppState& state = ctx.state();
  const std::shared_ptr<const Config> config = current_config(state);
  const std::optional<std::string> token = config->kick_token;
  if (!token) co_return moderation_error(503, "kick OAuth token not configured");
  const std::optional<std::string> broadcaster = config->kick_broadcaster_id;
  if (!broadcaster) co_return moderation_error(503, "kick broadcaster ID not configured");
  const std::optional<std::uint64_t> id = parse_kick_broadcaster_id(*broadcaster);
  if (!id) co_return moderation_error(500, "kick broadcaster ID is not a valid number");
  vantorel::http::Client client(state.pool);
  auto sent = co_await kick_send_chat_message(client, *token, *id, text);
  if (!sent) co_return bad_gateway_json(sent.error().message);
  const std::optional<std::string> kick_channel = config->kick_channel;
  // Kick's feed brings the line back under the id Kick gave it: one of the two is kept.
  echo_sent_message(state, Platform::Kick, kick_channel ? *kick_channel : std::string("you"), text, *sent);
  co_return sent_reply();
}

awaitable<Reply> send_to_youtube(RequestContext& ctx, const std::string& text) {
  AppState& state = ctx.state();
  const std::optional<std::string> token = current_config(state)->youtube_token;
  if (!token) co_return moderation_error(503, "youtube OAuth token not configured");
  // Nothing is sent, and nothing reported sent, without the id of an active live chat.
  const std::optional<std::string> live_chat = state.youtube_live_chat_id.get();
  if (!live_chat) co_return moderation_error(503, "youtube live chat not active");
  vantorel::http::Client client(state.pool);
  Status sent = co_await youtube_send_live_chat_message(client, *token, *live_chat, text);
  if (!sent) co_return bad_gateway_json(sent.error().message);
  echo_sent_message(state, Platform::YouTube, "you", text);
  co_return sent_reply();
}

awaitable<Reply> send_chat_message(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::SendChatBody>(t); });
  if (!body) co_return std::move(body.error());
  const std::string platform = body->platform.value_or("twitch");
  if (platform == "twitch") co_return co_await send_to_twitch(ctx, body->message);
  if (platform == "kick") co_return co_await send_to_kick(ctx, body->message);
  if (platform == "youtube") co_return co_await send_to_youtube(ctx, body->message);
  co_return moderation_error(400, fmt::format("unsupported platform: {}", platform));
}

awaitable<Reply> moderate_user(RequestContext& ctx, const std::string& username,
                               std::optional<std::uint32_t> duration) {
  auto channel = lock_twitch_connection(ctx.state());
  if (!channel) co_return std::move(channel.error());
  vantorel::http::Client client(ctx.state().pool);
  Status done = co_await twitch::helix_moderate_user(client, *channel, username, duration);
  if (!done) co_return bad_gateway_json(done.error().message);
  co_return json_reply(duration ? R"({"status":"timed_out"})" : R"({"status":"banned"})");
}

awaitable<Reply> timeout_user(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::TimeoutUserBody>(t); });
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_other_platform(body->platform)) co_return std::move(*refused);
  co_return co_await moderate_user(ctx, body->username, body->duration.value_or(600));
}

awaitable<Reply> ban_user(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::BanUserBody>(t); });
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_other_platform(body->platform)) co_return std::move(*refused);
  co_return co_await moderate_user(ctx, body->username, std::nullopt);
}

awaitable<Reply> delete_chat_message(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::DeleteMessageBody>(t); });
  if (!body) co_return std::move(body.error());
  if (auto refused = refuse_other_platform(body->platform)) co_return std::move(*refused);
  auto channel = lock_twitch_connection(ctx.state());
  if (!channel) co_return std::move(channel.error());
  vantorel::http::Client client(ctx.state().pool);
  Status done = co_await twitch::helix_delete_chat_message(client, *channel, body->message_id);
  if (!done) co_return bad_gateway_json(done.error().message);
  co_return json_reply(R"({"status":"deleted"})");
}

}  // namespace

RouteGroup moderation_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/chat/send", send_chat_message},
      {"POST", "/api/chat/delete", delete_chat_message},
      {"POST", "/api/chat/timeout", timeout_user},
      {"POST", "/api/chat/ban", ban_user},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
