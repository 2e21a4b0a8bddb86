/*
 * Reads a YouTube broadcast's live chat by polling and keeps its figures fresh. A run downloads
 * the public page once for the video id, key, client version and first continuation token, then
 * loops: post the token, hand the returned actions to the item rules, take the next token from the
 * reply, wait. That order matters, because each request carries the token of the reply before it.
 * YouTubeConnector wraps such runs for the connector loop and carries the back-off from one run to
 * the next. Sending a message is separate from all this and needs only a client and a token.
 */
#include "chat/youtube.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "chat/channel_name.hpp"
#include "chat/platform_answer.hpp"
#include "chat/twitch_irc.hpp"
#include "chat/youtube_items.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "infra/redactor.hpp"
#include "model/json.hpp"

namespace vantorel {

namespace youtube {

using json = nlohmann::json;

namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36";
constexpr std::string_view kReplayMarker = "\"isReplay\":true";

// Borrows the bytes without copying them, so the text behind `s` must outlive the match.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// An empty group still counts as found: a page holding "INNERTUBE_API_KEY":"" yields an empty
// string, not nullopt. The result is a copy, so it may outlive `text`.
std::optional<std::string> capture(const RE2& re, std::string_view text) {
  if (!re.ok() || re.NumberOfCapturingGroups() < 1) return std::nullopt;
  std::string out;
  if (!RE2::PartialMatch(piece(text), re, &out)) return std::nullopt;
  return out;
}

// The fixed page patterns, compiled once.
struct Patterns {
  RE2 api_key{"\"INNERTUBE_API_KEY\":\"([^\"]*)\""};
  RE2 client_version{"\"INNERTUBE_CONTEXT_CLIENT_VERSION\":\"([^\"]*)\""};
  // Matches the first "continuation" text anywhere in the page, so the token used is the earliest
  // one.
  RE2 continuation{"\"continuation\":\"([^\"]*)\""};
  RE2 viewers{"\"originalViewCount\":\"(\\d+)\""};
  // The like count is accepted both as JSON text and as a bare number; scrape_page_stats tries the
  // quoted form first.
  RE2 likes_quoted{"\"likeCount\":\"(\\d+)\""};
  RE2 likes_bare{"\"likeCount\":(\\d+)"};
  // [^}]* keeps the search inside the object that follows the key, so a "simpleText" beyond its
  // first closing brace is not taken for the subscriber count.
  RE2 subscribers{"\"subscriberCountText\":\\{[^}]*\"simpleText\":\"([^\"]+)\""};
};

const Patterns& patterns() {
  // A function-local static is built on first use and its initialisation is thread-safe, so the
  // patterns need no lock of their own.
  static const Patterns p;
  return p;
}

// The answer's JSON; a parse failure says why without the bytes the parser
// read last, and without `redactor`'s secrets.
Result<json> parse_json(const std::string& body, const Redactor& redactor) {
  auto j = model::parse_json(body);
  if (!j) return fail(redactor.scrub(drop_parser_echo(j.error().message)));
  return std::move(*j);
}

// A JSON integer of 0 or more written without fraction or exponent.
std::optional<std::uint64_t> plain_non_negative(const json& v) {
  // The parser stores integers of 0 or more as unsigned, so 5000 passes here. A signed value needs
  // the second test, and 5000.0 or -1 give nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// "continuation" and "timeoutMs" of one continuation-data object, when it holds a text token.
std::optional<NextContinuation> from_data(const json& holder, std::string_view key, std::uint64_t default_timeout) {
  auto it = holder.find(key);
  if (it == holder.end() || !it->is_object()) return std::nullopt;
  auto tok = it->find("continuation");
  if (tok == it->end() || !tok->is_string()) return std::nullopt;
  NextContinuation n;
  n.token = tok->get<std::string>();
  n.timeout_ms = default_timeout;
  if (auto t = it->find("timeoutMs"); t != it->end())
    if (auto v = plain_non_negative(*t)) n.timeout_ms = *v;
  return n;
}

}  // namespace

std::optional<std::string> capture_first_group(std::string_view pattern, std::string_view text) {
  // Quiet keeps RE2 from logging a pattern that does not compile; capture() then turns it into
  // nullopt.
  RE2 re(piece(pattern), RE2::Quiet);
  return capture(re, text);
}

std::optional<std::uint32_t> parse_optional_u32(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return twitch::parse_decimal_u32(*text);
}

// Reads only the first word, so "1.2K subscribers" is cut to "1.2K", then to 1.2 with a factor of
// 1000. Commas are dropped beforehand and count purely as grouping.
std::optional<std::uint32_t> parse_abbreviated_count(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text)
    if (c != ',') cleaned.push_back(c);
  std::string_view s = cleaned;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  std::size_t end = 0;
  while (end < s.size() && !is_space(s[end])) ++end;
  std::string_view word = s.substr(0, end);
  if (word.empty()) return std::nullopt;
  double factor = 1;
  // Only capital suffixes are known. With "1.2k" the k stays in the word, the number parser stops
  // at it and the result is nullopt.
  switch (word.back()) {
    case 'K': factor = 1e3; break;
    case 'M': factor = 1e6; break;
    case 'B': factor = 1e9; break;
    default: break;
  }
  if (factor != 1) word.remove_suffix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  // The parser must consume the whole word. This also refuses a lone "K", which is empty once its
  // suffix is gone.
  if (word.empty() || ec != std::errc() || p != word.data() + word.size() || std::isnan(v)) return std::nullopt;
  double total = v * factor;
  // Clamp before the cast, since converting a double outside the target's range is undefined. "5B"
  // becomes 5e9 and is returned as 4294967295.
  if (total <= 0) return 0;
  if (total >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(total);
}

// A figure that is absent or unreadable becomes 0, so callers can't tell it from a real zero.
PageStats scrape_page_stats(std::string_view page) {
  const Patterns& p = patterns();
  PageStats s;
  s.viewers = parse_optional_u32(capture(p.viewers, page)).value_or(0);
  auto likes = capture(p.likes_quoted, page);
  if (!likes) likes = capture(p.likes_bare, page);
  s.likes = parse_optional_u32(likes).value_or(0);
  if (auto subs = capture(p.subscribers, page)) s.subscribers = parse_abbreviated_count(*subs).value_or(0);
  return s;
}

// A video id wins over the channel. The channel name is checked before it goes into the address,
// and one leading '@' is removed, so "name" and "@name" both give "/@name/live".
Result<std::string> live_page_url(const std::optional<std::string>& channel,
                                  const std::optional<std::string>& video_id) {
  std::string base = endpoint(Service::youtube_web);
  if (video_id) return base + "/watch?v=" + *video_id;
  if (channel) {
    if (auto usable = check_youtube_channel(*channel); !usable) return fail(usable.error());
    std::string_view name = *channel;
    if (name.starts_with('@')) name.remove_prefix(1);
    return base + "/@" + std::string(name) + "/live";
  }
  return fail("no youtube channel or video_id configured");
}

Result<InnerTubeOptions> parse_innertube_page(std::string_view page, const std::optional<std::string>& video_id) {
  // Tested before anything is extracted, so a page with the replay marker is refused even if it
  // also holds a key and a token.
  if (page.find(kReplayMarker) != std::string_view::npos) return fail("stream is a replay/VOD, not live");
  const Patterns& p = patterns();
  InnerTubeOptions o;
  // The host is quoted because its dots would otherwise match any character.
  std::string canonical =
      "<link rel=\"canonical\" href=\"" + RE2::QuoteMeta(endpoint(Service::youtube_web)) + "/watch\\?v=([^\"]+)\">";
  // The page's own canonical link comes first and the configured id is the fallback. A run started
  // from a channel has no configured id, so without the link it ends here with an error.
  if (auto id = capture_first_group(canonical, page))
    o.video_id = std::move(*id);
  else if (video_id)
    o.video_id = *video_id;
  else
    return fail("could not find video ID in page");
  auto key = capture(p.api_key, page);
  if (!key) return fail("INNERTUBE_API_KEY not found in page");
  o.api_key = std::move(*key);
  auto version = capture(p.client_version, page);
  if (!version) return fail("INNERTUBE_CONTEXT_CLIENT_VERSION not found in page");
  o.client_version = std::move(*version);
  auto token = capture(p.continuation, page);
  if (!token) return fail("initial continuation token not found — stream may not be live");
  o.continuation = std::move(*token);
  PageStats s = scrape_page_stats(page);
  o.viewers = s.viewers;
  o.likes = s.likes;
  o.subscribers = s.subscribers;
  return o;
}

// The reference parameters are read again after the download, so the caller must keep them alive
// until this coroutine finishes.
awaitable<Result<InnerTubeOptions>> fetch_innertube_options(http::Client& client,
                                                            const std::optional<std::string>& channel,
                                                            const std::optional<std::string>& video_id) {
  auto url = live_page_url(channel, video_id);
  if (!url) co_return std::unexpected(url.error());
  http::Headers headers{{"User-Agent", std::string(kUserAgent)}};
  auto page = co_await client.get(*url, std::move(headers));
  if (!page) co_return std::unexpected(page.error());
  auto o = parse_innertube_page(page->body, video_id);
  if (!o) co_return std::unexpected(o.error());
  log::info(
      fmt::format("youtube: innertube options — video={}, viewers={}, likes={}, subscribers={}, "
                  "client_version={}",
                  o->video_id, o->viewers, o->likes, o->subscribers, o->client_version));
  co_return std::move(*o);
}

// Goes through the list in order and takes the first element with a text token, trying the
// invalidation form before the timed form within each. An element
// {"timedContinuationData":{"continuation":"a","timeoutMs":3000}} gives token "a" and 3000. If the
// list yields nothing, a top-level "invalidationContinuationData" is tried; nullopt means there is
// nothing left to poll.
std::optional<NextContinuation> find_next_continuation(const json& reply, std::uint64_t default_timeout_ms) {
  if (!reply.is_object()) return std::nullopt;
  static const json::json_pointer list_ptr("/continuationContents/liveChatContinuation/continuations");
  // contains() guards at(), which throws when the path does not exist.
  if (reply.contains(list_ptr)) {
    const json& list = reply.at(list_ptr);
    if (list.is_array()) {
      for (const auto& el : list) {
        if (!el.is_object()) continue;
        if (auto n = from_data(el, "invalidationContinuationData", default_timeout_ms)) return n;
        if (auto n = from_data(el, "timedContinuationData", default_timeout_ms)) return n;
      }
    }
  }
  return from_data(reply, "invalidationContinuationData", default_timeout_ms);
}

std::string response_keys(const json& reply) {
  if (!reply.is_object()) return "[]";
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ", ";
    text::append_json_string(out, keys[i]);
  }
  return out + "]";
}

std::string live_chat_request_body(const std::string& client_version, const std::string& continuation) {
  // ordered_json keeps insertion order, so "context" is written before "continuation"; plain json
  // would sort the keys.
  nlohmann::ordered_json body;
  body["context"]["client"]["clientName"] = "WEB";
  body["context"]["client"]["clientVersion"] = client_version;
  body["continuation"] = continuation;
  return model::dump(body);
}

namespace {

// Errors leave through co_return with a message, while a missing continuation and a notice from
// the context both return a good Status. session_ended() picks the back-off from that difference.
// The connection flag is only raised here; run_youtube_session lowers it.
awaitable<Status> run_polls(const std::optional<std::string>& channel, const std::optional<std::string>& video_id,
                            ChatContext& ctx, const Timings& timings) {
  ChatHub& hub = ctx.hub();
  http::Client client(ctx.pool());
  auto options = co_await fetch_innertube_options(client, channel, video_id);
  if (!options) co_return std::unexpected(options.error());
  // Publishes the figures already read from the first page, so they are out before the first poll.
  co_await hub.update_platform_stats(Platform::YouTube, options->viewers, options->subscribers, true, options->likes);
  PageStats figures{options->viewers, options->likes, options->subscribers};
  auto last_scrape = std::chrono::steady_clock::now();
  std::string continuation = options->continuation;
  // Key, client version and video id stay fixed for the whole run; only the continuation changes
  // from poll to poll.
  const std::string chat_url =
      endpoint(Service::youtube_web) + "/youtubei/v1/live_chat/get_live_chat?key=" + options->api_key;
  const std::string watch_url = endpoint(Service::youtube_web) + "/watch?v=" + options->video_id;

  for (;;) {
    http::Request req;
    req.method = "POST";
    req.url = chat_url;
    req.headers = {{"User-Agent", std::string(kUserAgent)}, {"Content-Type", "application/json"}};
    req.body = live_chat_request_body(options->client_version, continuation);
    auto r = co_await client.send(std::move(req));
    if (!r) co_return std::unexpected(r.error());
    if (!r->ok()) co_return fail("InnerTube chat request failed with status " + http::status_text(r->status));
    // The key is handed over so that a parse error quoting the answer can't carry it into the log.
    auto reply = parse_json(r->body, Redactor{options->api_key});
    if (!reply) co_return std::unexpected(reply.error());
    // Raised only once the answer has parsed, so a good status with an unreadable body doesn't
    // count as connected.
    ctx.set_connected(true);

    static const json::json_pointer actions_ptr("/continuationContents/liveChatContinuation/actions");
    if (reply->is_object() && reply->contains(actions_ptr)) {
      const json& actions = reply->at(actions_ptr);
      if (actions.is_array()) {
        std::size_t dispatched = 0;
        for (const auto& action : actions)
          if (handle_youtube_action(action, hub)) ++dispatched;
        if (!actions.empty() || dispatched > 0)
          log::debug(fmt::format("youtube: poll got {} actions, dispatched {} messages", actions.size(), dispatched));
      }
    }

    // Actions are handled before this check, so the messages in a stream's last reply are still
    // delivered.
    auto next = find_next_continuation(*reply, static_cast<std::uint64_t>(timings.default_timeout.count()));
    if (!next) {
      log::info("youtube: no continuation returned — stream ended");
      log::debug("youtube: response keys: " + response_keys(*reply));
      co_return Status{};
    }
    // The level is tested first to avoid formatting on each poll, and only the token's length is
    // logged.
    if (spdlog::should_log(spdlog::level::trace))
      log::write(spdlog::level::trace,
                 fmt::format("youtube: next continuation len={}, timeout={}ms", next->token.size(), next->timeout_ms),
                 {});
    continuation = std::move(next->token);
    // The server's timeout is used unless it is below the floor: with the defaults, 500 ms becomes
    // 2000 ms and 8000 ms stays as it is.
    auto pause = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(next->timeout_ms), timings.poll_floor);

    // Checked once per poll, so the real interval is the refresh time plus whatever remains until
    // the next poll comes round.
    if (std::chrono::steady_clock::now() - last_scrape >= timings.stats_refresh) {
      http::Headers headers{{"User-Agent", std::string(kUserAgent)}};
      auto page = co_await client.get(watch_url, std::move(headers));
      if (page)
        figures = scrape_page_stats(page->body);
      else
        log::debug("youtube: page scrape error: " + page.error().message);
      // The time is reset after a failed download too. The old figures stay, and the page is tried
      // again after a full interval, not on the next poll.
      last_scrape = std::chrono::steady_clock::now();
    }
    co_await hub.update_platform_stats(Platform::YouTube, figures.viewers, figures.subscribers, true, figures.likes);

    // Waiting comes last, so the first poll follows the page download at once. This is where the
    // loop looks for a channel change or shutdown, so a notice that arrives during a request takes
    // effect after that request's processing.
    const Notice n = co_await ctx.pause(pause);
    if (n == Notice::channel) log::info("youtube: config changed, reconnecting...");
    if (n != Notice::none) co_return Status{};
  }
}

}  // namespace

// Channel and video id are taken by value so that they live in this coroutine's frame while
// run_polls works with references to them.
awaitable<Status> run_youtube_session(std::optional<std::string> channel, std::optional<std::string> video_id,
                                      ChatContext& ctx, const Timings& timings) {
  Status result = co_await run_polls(channel, video_id, ctx, timings);
  // Runs for each return of run_polls, including a failed page download where the flag was never
  // raised.
  ctx.set_connected(false);
  co_return result;
}

}  // namespace youtube

namespace {

// YouTube's part of the connector loop: the pause doubles after each failed
// run (up to the maximum) and starts over after a normal end or a channel change.
class YouTubeConnector final : public ChatConnector {
public:
  YouTubeConnector(std::shared_ptr<AppState> state, youtube::Timings timings)
      : ChatConnector("youtube", Platform::YouTube, timings.backoff_initial),
        state_(std::move(state)),
        timings_(timings),
        backoff_(timings.backoff_initial) {
    error_prefix = "youtube: error: ";
  }

  awaitable<Status> session(const std::string& channel, ChatContext& ctx) override {
    log::info("youtube: starting InnerTube chat poll");
    // The video id in effect when the session starts (a change restarts it).
    std::optional<std::string> video_id = current_config(*state_)->youtube_video_id;
    // An empty id counts as none. Otherwise live_page_url would prefer it and build a watch
    // address without an id, ignoring the channel.
    if (video_id && video_id->empty()) video_id.reset();
    co_return co_await youtube::run_youtube_session(channel, video_id, ctx, timings_);
  }
  // From the default 10 s, failures in a row set the pause to 20, 40, 80, 160 and then 300 s,
  // because 320 is cut to the maximum. One normal end brings it back to 10 s.
  void session_ended(const Status& result, std::chrono::steady_clock::duration) override {
    if (!result) {
      log::warn(error_prefix + result.error().message);
      backoff_ = std::min(backoff_ * 2, timings_.backoff_max);
    } else {
      backoff_ = timings_.backoff_initial;
      log::info(ended_line);
    }
  }
  std::chrono::milliseconds next_pause() override {
    // The cast drops fractions for the log line only; a pause of 1500 ms is logged as 1s but
    // returned in full.
    log::info(
        fmt::format("youtube: retrying in {}s", std::chrono::duration_cast<std::chrono::seconds>(backoff_).count()));
    return backoff_;
  }
  void pause_ended(bool elapsed) override {
    // A pause that was cut short means something changed, so earlier failures no longer lengthen
    // the wait.
    if (!elapsed) backoff_ = timings_.backoff_initial;
  }

private:
  std::shared_ptr<AppState> state_;
  youtube::Timings timings_;
  // Lives as long as the connector, not a single session, which is what lets the pause grow from
  // run to run.
  std::chrono::milliseconds backoff_;
};

}  // namespace

awaitable<void> run_youtube_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                      Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                      std::shared_ptr<AppState> state, youtube::Timings timings) {
  // Both locals stay in this coroutine's frame until run_connector finishes, so it may hold
  // `connector` by reference. The connector and the callback each keep a share of `state`, which
  // keeps the pool behind the raw pointer alive.
  YouTubeConnector connector(state, timings);
  ChatContext ctx(state->executor, std::move(hub), &state->pool, std::move(channel_watch), std::move(shutdown_watch),
                  [state](bool up) { state->set_chat_connected(ChatPlatformIndex::youtube, up); });
  co_await run_connector(connector, std::move(ctx));
}

awaitable<Status> youtube_send_live_chat_message(http::Client& client, const std::string& token,
                                                 const std::string& live_chat_id, const std::string& text) {
  nlohmann::json body = nlohmann::json::object();
  nlohmann::json& snippet = body["snippet"];
  snippet["liveChatId"] = live_chat_id;
  snippet["textMessageDetails"]["messageText"] = text;
  snippet["type"] = "textMessageEvent";
  http::Headers headers;
  headers.emplace_back("Authorization", "Bearer " + token);
  auto r = co_await client.post_json(endpoint(Service::youtube_api) + "/youtube/v3/liveChat/messages?part=snippet",
                                     model::dump(body), std::move(headers));
  if (!r) co_return fail("youtube API request failed: " + r.error().message);
  // The error text includes the service's answer, so the token is passed along to be scrubbed from
  // it.
  if (!r->ok()) co_return fail(failed_answer_message("youtube send failed", *r, Redactor{token}));
  co_return Status{};
}

}  // namespace vantorel
