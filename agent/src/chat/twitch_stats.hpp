#pragma once
// Twitch's statistics pollers, which run beside a chat session: the Helix
// poller (viewers, followers, live flag; with a user or app token) and the
// page poller used when no client id is configured (live flag only, from
// endpoint(Service::twitch_web)).
#include <optional>
#include <string>
#include <string_view>

#include "chat/connector.hpp"
#include "chat/twitch.hpp"
#include "infra/async.hpp"

namespace vantorel::twitch {

// The statistics pollers; each ends at a notice of its context (the channel
// setting, the agent stopping, the end of the connection it runs beside) or
// (API poller) when no credential exists.
awaitable<void> run_twitch_stats(std::string channel, std::string client_id, std::optional<std::string> token,
                                 std::optional<std::string> client_secret, Links links, ChatContext ctx,
                                 Timings timings = {});
awaitable<void> scrape_twitch_stats(std::string channel, ChatContext ctx, Timings timings = {});

// True when the channel page says it is live ("isLiveBroadcast":true).
bool page_says_live(std::string_view page);

}  // namespace vantorel::twitch
