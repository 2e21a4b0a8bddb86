/*
 * Feeds the hub with the viewer count, follower count and live flag of one Twitch channel.
 * run_twitch_stats works through the Helix API in a fixed order: get a token, resolve the
 * broadcaster id, publish the credentials, then poll. scrape_twitch_stats needs no credentials and
 * learns only the live flag from the channel's web page. Both wait through ctx.pause, and a notice
 * other than none ends the coroutine.
 */
#include "chat/twitch_stats.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "chat/twitch_helix.hpp"
#include "chat/twitch_irc.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "infra/endpoints.hpp"
#include "infra/log.hpp"
#include "infra/redactor.hpp"
#include "model/json.hpp"

namespace vantorel::twitch {

namespace {

using json = nlohmann::json;

constexpr std::string_view kPageUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// A non-negative JSON integer as unsigned 32-bit (saturating), or none.
std::optional<std::uint32_t> non_negative_u32(const json& v) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // 5000000000 is capped to 4294967295; -1, 12.5 and the string "12" give none.
  if (v.is_number_unsigned())
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), 0xFFFFFFFFu));
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(i, 0xFFFFFFFF));
  }
  return std::nullopt;
}

// A token for the API poller: the user token when Helix accepts it, else an app token.
awaitable<std::optional<std::string>> obtain_token(http::Client& client, const std::string& client_id,
                                                   const std::optional<std::string>& token,
                                                   const std::optional<std::string>& client_secret) {
  // The user token is tried with a small lookup request. Any failure of it, not just a refusal,
  // moves on to the app token, and none is returned when that fails too or no secret is set.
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

// Replaces `access` only after a successful grant, so on false the caller still holds its old
// token. The arguments are references and must stay alive until the awaited call ends.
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

// The match is on the exact bytes, so only this spelling, without a space after the colon, counts
// as live.
bool page_says_live(std::string_view page) { return page.find("\"isLiveBroadcast\":true") != std::string_view::npos; }

// The parameters are taken by value so that the coroutine's own frame keeps them alive across its
// suspensions.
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
    // With neither credential configured a retry could never succeed, so the poller ends here
    // instead of waiting.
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
  // Limits renewal to one per wait. A first 401 fetches a new token and retries at once; a second
  // 401 finds the flag set, logs and pauses, after which the flag is cleared.
  bool renewed_since_wait = false;
  for (;;) {
    auto r = co_await helix_get(client, helix + "/helix/users?login=" + channel, access, client_id);
    std::string error;
    if (r) {
      const json* first = helix_first_data(*r);
      // Each step guards the next: the id is read only from an object that holds it as a string.
      // Any other reply counts as an unknown user and is asked for again after the pause.
      if (first && first->is_object() && first->contains("id") && (*first)["id"].is_string()) {
        broadcaster_id = (*first)["id"].get<std::string>();
        break;
      }
      error = "user not found: " + Redactor{access, client_id}.quote_chars(model::dump(*r), 200);
    } else {
      error = r.error().message;
      // Only 401 points at the token; other failures wait and repeat the request with the same
      // one.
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
  // Captures by reference, so each call hands out the token held at that moment. It must first run
  // after the broadcaster id is resolved, since the connection carries that id.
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
      // A successful answer resets both figures first, so an empty "data" array means offline with
      // 0 viewers. If the request fails instead, a channel last seen live with 250 viewers keeps
      // those figures.
      viewers = 0;
      live = false;
      if (const json* first = helix_first_data(*streams);
          first && first->is_object() && first->contains("viewer_count")) {
        if (auto v = non_negative_u32((*first)["viewer_count"])) {
          viewers = *v;
          live = true;
        }
      }
    } else {
      log::warn("twitch stats: streams error: " + streams.error().message);
      // Both requests feed one flag, so two 401 answers in a round still lead to a single renewal.
      unauthorized |= streams.error().status == 401;
    }
    auto follows = co_await helix_get(
        client, helix + "/helix/channels/followers?broadcaster_id=" + broadcaster_id + "&first=1", access, client_id);
    if (follows) {
      followers = 0;
      // An answer without a usable total sets the followers to 0, unlike a failed request, which
      // keeps the last count.
      if (follows->is_object() && follows->contains("total"))
        followers = non_negative_u32((*follows)["total"]).value_or(0);
    } else {
      log::warn("twitch stats: followers error: " + follows.error().message);
      unauthorized |= follows.error().status == 401;
    }
    // The hub is updated every round, even when both requests failed, with whatever figures are
    // then held.
    co_await ctx.hub().update_platform_stats(Platform::Twitch, viewers, followers, live, 0);
    // The new token is first used in the next round, after the pause. Publishing it here keeps the
    // holders of the shared connection from staying on the rejected one. Without a client secret
    // nothing is renewed and polling goes on.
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
  // Starts as not live, so the channel is reported offline until a page has been fetched and says
  // otherwise.
  bool live = false;
  for (;;) {
    // Built anew each round because the request call is given the headers by move.
    http::Headers headers{{"User-Agent", std::string(kPageUserAgent)}};
    auto r = co_await client.get(endpoint(Service::twitch_web) + "/" + channel, std::move(headers));
    if (r)
      live = page_says_live(r->body);
    else
      log::warn("twitch stats (scrape): " + r.error().message);  // the last live flag stays
    // The page is read for the live flag alone, so the viewer and follower counts are reported as
    // 0.
    co_await ctx.hub().update_platform_stats(Platform::Twitch, 0, 0, live, 0);
    const Notice n = co_await ctx.pause(timings.scrape_period);
    if (n == Notice::channel) log::info("twitch stats (scrape): config changed, stopping poller");
    if (n != Notice::none) co_return;
  }
}

}  // namespace vantorel::twitch
