#pragma once
// The YouTube connector: reads the public live page of the broadcast for the
// InnerTube key, client version and first continuation token, then polls the
// live-chat endpoint at the pace the server asks for, handing every action to
// the item rules (youtube_items.hpp). Keeps YouTube's live figures (viewers,
// subscribers as followers, likes) from the page.
//
// The web host comes from endpoint(Service::youtube_web).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;

namespace youtube {

struct Timings {
  std::chrono::milliseconds backoff_initial{10000};  // pause after a normal end
  std::chrono::milliseconds backoff_max{300000};     // the doubling stops here
  std::chrono::milliseconds poll_floor{2000};        // shortest pause between polls
  std::chrono::milliseconds default_timeout{5000};   // when a reply names none
  std::chrono::milliseconds stats_refresh{60000};    // page scrape for the figures
};

struct InnerTubeOptions {
  std::string video_id;
  std::string api_key;
  std::string client_version;
  std::string continuation;
  std::uint32_t viewers = 0;
  std::uint32_t likes = 0;
  std::uint32_t subscribers = 0;
};

struct PageStats {
  std::uint32_t viewers = 0;
  std::uint32_t likes = 0;
  std::uint32_t subscribers = 0;
};

// The page scrape of one run.
awaitable<Result<InnerTubeOptions>> fetch_innertube_options(http::Client& client,
                                                            const std::optional<std::string>& channel,
                                                            const std::optional<std::string>& video_id);
// Reads the options out of a page (the part of the scrape after the download).
Result<InnerTubeOptions> parse_innertube_page(std::string_view page, const std::optional<std::string>& video_id);
// The page address of a run: the watch page of the video id, else the channel's live page.
Result<std::string> live_page_url(const std::optional<std::string>& channel,
                                  const std::optional<std::string>& video_id);

PageStats scrape_page_stats(std::string_view page);
// Group 1 of the first match of `pattern` in `text`; none when the pattern
// does not compile, does not match or has no group 1.
std::optional<std::string> capture_first_group(std::string_view pattern, std::string_view text);
std::optional<std::uint32_t> parse_optional_u32(const std::optional<std::string>& text);
// "1.2K subscribers" -> 1200, "12,345" -> 12345, "3M" -> 3000000; none when unreadable.
std::optional<std::uint32_t> parse_abbreviated_count(std::string_view text);

// The next continuation of a live-chat reply and its timeout (as found).
struct NextContinuation {
  std::string token;
  std::uint64_t timeout_ms = 5000;
};
std::optional<NextContinuation> find_next_continuation(const nlohmann::json& reply,
                                                       std::uint64_t default_timeout_ms = 5000);
// The reply's top-level keys as ["a", "b"]; [] for a reply that is not an object.
std::string response_keys(const nlohmann::json& reply);
// The live-chat request body.
std::string live_chat_request_body(const std::string& client_version, const std::string& continuation);

// One reader run: nothing on a normal end (stream ended, channel changed,
// shutdown), an error with a message otherwise. The connection flag is set
// after every good poll and cleared at the end.
awaitable<Status> run_youtube_session(std::optional<std::string> channel, std::optional<std::string> video_id,
                                      ChatContext& ctx, const Timings& timings = {});

}  // namespace youtube

// Posts one text message into the live chat `live_chat_id` through the
// YouTube Data API (endpoint(Service::youtube_api)) as the token's user. An
// error "youtube API request failed: ..." when the request did not complete,
// "youtube send failed (<status>): <body>" for an answer outside 200-299.
awaitable<Status> youtube_send_live_chat_message(http::Client& client, const std::string& token,
                                                 const std::string& live_chat_id, const std::string& text);

// The YouTube connector task (the connector loop with the growing back-off
// after failed runs). Spawned once at start-up.
awaitable<void> run_youtube_chat_task(Watch<std::optional<std::string>>::Receiver channel_watch,
                                      Watch<bool>::Receiver shutdown_watch, std::shared_ptr<ChatHub> hub,
                                      std::shared_ptr<AppState> state, youtube::Timings timings = {});

}  // namespace vantorel
