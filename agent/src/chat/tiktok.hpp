#pragma once
// The TikTok connector: it owns the signing program as a child process (free
// port, "READY" within its time, error output logged, respawned after it
// ends, killed and reaped when no user is configured or the agent stops) and
// runs one session at a time against it, with a doubling back-off and a long
// pause after a rate-limit answer. A session finds the room id, runs the
// webcast connection as a task of its own and puts its events on the hub.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "chat/connector.hpp"
#include "chat/hub.hpp"
#include "chat/tiktok_room.hpp"
#include "chat/tiktok_ws.hpp"
#include "infra/async.hpp"
#include "infra/http_client.hpp"
#include "infra/process.hpp"
#include "infra/result.hpp"

namespace vantorel {

struct AppState;

struct TikTokTiming {
  std::chrono::milliseconds first_backoff{5000};
  std::chrono::milliseconds max_backoff{300000};
  std::chrono::milliseconds rate_limit_backoff{300000};
  // A session at least this long resets the back-off.
  std::chrono::milliseconds long_session{61000};
  // How long the signing program has to print "READY".
  std::chrono::milliseconds ready_timeout{10000};
};

struct TikTokOptions {
  TikTokTiming timing;
  TikTokRoomOptions room;
  TikTokWebcastOptions webcast;
  // The script runner for a signer path ending in ".ts" or ".js".
  std::string bun_program = "bun";
  // Told true once a webcast connection has entered its room, false when it is gone.
  std::function<void(bool)> set_connected;
};

// True when the path names a script run through the script runner.
bool signer_is_script(const std::string& path);

// Starts the signing program on `port` and waits for its "READY" line; its
// standard error is logged line by line for its whole life.
awaitable<Result<std::unique_ptr<ChildProcess>>> spawn_signer(const std::string& signer_path, bool script_mode,
                                                              std::uint16_t port, const TikTokOptions& options);

// One session: room lookup, webcast task beside it, events onto the hub,
// until the connection ends or a notice comes (the connection is then
// cancelled and has ended when this returns).
awaitable<Status> run_tiktok_session(const std::string& signer_base, const std::string& channel,
                                     std::shared_ptr<http::Client> client, const TikTokOptions& options,
                                     ChatContext& ctx);

// Applies one event of the webcast connection to the hub.
awaitable<void> apply_tiktok_event(ChatHub& hub, const TikTokEvent& event, const std::string& room_id);

// The connector task; returns when the agent stops, or at once when the
// signing program does not exist. The HTTP client runs on state's blocking
// pool; unless `options` names its own, the connection flag goes to state
// (ChatPlatformIndex::tiktok).
awaitable<void> run_tiktok_chat_task(std::string signer_path, Watch<std::optional<std::string>>::Receiver channel_watch,
                                     Watch<bool>::Receiver shutdown, std::shared_ptr<ChatHub> hub,
                                     std::shared_ptr<AppState> state, TikTokOptions options = {});

// A gift's amount: repeat count times diamond count, saturating at the
// largest unsigned 32-bit value.
std::uint32_t tiktok_gift_amount(std::uint64_t repeat_count, std::uint64_t diamond_count);
// A count kept in 32 bits, saturating.
std::uint32_t saturate_to_u32(std::uint64_t v);

}  // namespace vantorel
