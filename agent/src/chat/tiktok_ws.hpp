#pragma once
// One connection to a TikTok live room: the signer request, the webcast
// WebSocket, the enter-room frame, heartbeats and acknowledgements, and the
// decoded events handed to the session through a sink.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/tiktok_dispatch.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/result.hpp"

namespace vantorel {

using tiktok::TikTokEvent;

inline constexpr std::string_view kTikTokWsUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
inline constexpr std::string_view kTikTokOrigin = "https://www.tiktok.com";

struct TikTokWebcastOptions {
  std::chrono::milliseconds heartbeat_period{10000};
  std::chrono::milliseconds signer_timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  // A connection silent this long (a WebSocket ping at half of it
  // unanswered) is given up: three heartbeat periods.
  std::chrono::milliseconds silence_limit{30000};
  std::string origin = std::string(kTikTokOrigin);
  std::size_t max_inflated = tiktok::kMaxInflatedBytes;
};

// The signer's answer to POST /sign.
struct SignerReply {
  std::optional<std::string> ws_url;
  std::string cookies;
  std::optional<std::string> error;
};

// Strict: a repeated known key, "cookies" that is not a text, text that is
// not JSON, or JSON followed by more text are failures (the reader's message).
Result<SignerReply> parse_signer_reply(std::string_view text);

// The Cookie header of the WebSocket request.
std::string webcast_cookie_header(std::string_view cookies);

// Cancels a running connection from another task: it stops at its next wait
// and sends nothing more. Thread-safe.
class WebcastCancel {
public:
  explicit WebcastCancel(asio::any_io_executor ex)
      : flag_(ex, false), http_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() {
    http_->store(true);
    flag_.send(true);
  }
  bool cancelled() const { return flag_.get(); }
  // A receiver that sees the cancellation as a change; subscribe before
  // looking at cancelled().
  Watch<bool>::Receiver subscribe() const { return flag_.subscribe(); }
  const std::shared_ptr<std::atomic<bool>>& http_flag() const { return http_; }

private:
  Watch<bool> flag_;
  std::shared_ptr<std::atomic<bool>> http_;
};

// Hands one event to the session; false when the session is gone (the event
// is then dropped). May wait while the session's queue is full.
using TikTokEventSink = std::function<awaitable<bool>(TikTokEvent)>;

// Runs one connection; success once an established connection has ended
// (after Disconnected was handed over), an error when signing, connecting or
// entering the room failed (nothing handed over then).
awaitable<Status> run_tiktok_webcast(std::string signer_base, std::string room_id, std::string unique_id,
                                     Watch<bool>::Receiver stop, std::shared_ptr<http::Client> client,
                                     TikTokEventSink events, std::shared_ptr<WebcastCancel> cancel,
                                     TikTokWebcastOptions options = {});

}  // namespace vantorel
