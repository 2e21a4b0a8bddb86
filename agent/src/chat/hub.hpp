#pragma once
// The chat hub: where the platform connectors hand over what they read.
//
//  - chat lines (`LiveChatMessage`) on a broadcast channel of capacity 1024;
//  - platform events (`LivePlatformEvent`) on a broadcast channel of capacity 256;
//  - the live statistics table (`StreamStats`) behind an asynchronous
//    read-write lock (writers and readers served in arrival order, never held
//    across any other wait).
//
// One hub exists per process (make_chat_hub at start-up, AppState::chat_hub).
// Sends never wait: with no subscriber a line or event is dropped; a
// subscriber more than the capacity behind loses the oldest and is told how
// many (Broadcast<T>::Lagged). Nothing here is persisted.
//
// Connector usage:
//   hub.publish_chat_message(msg);                 // debug line "[Twitch] name: text"
//   hub.publish_platform_event(ev);                 // result normally ignored
//   co_await hub.update_platform_stats(Platform::Twitch, viewers, followers, live, likes);
// Subscriber usage:
//   auto rx = hub.subscribe_chat();
//   auto item = co_await rx.recv();   // shared_ptr<const LiveChatMessage> | Lagged | Closed
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <optional>

#include "infra/async.hpp"
#include "infra/clock.hpp"
#include "model/enums.hpp"

namespace vantorel {

// One chat line from any platform. JSON (live_chat_message_json): every key
// always present, absent texts as null, platform as its lower-case text.
struct LiveChatMessage {
  Platform platform = Platform::Twitch;
  std::int64_t timestamp = 0;  // ms since the Unix epoch
  std::string username;
  std::string display_name;
  std::string message;
  bool is_mod = false;
  bool is_sub = false;
  std::optional<std::string> badges;
  std::optional<std::string> emotes;
  std::optional<std::string> color;
  std::optional<std::string> message_id;
  bool operator==(const LiveChatMessage&) const = default;
};

// One platform event. `id` is set by the platform-event task once stored.
// JSON (live_platform_event_json): "id" only when present, "message" null when absent.
struct LivePlatformEvent {
  std::optional<std::int64_t> id;
  Platform platform = Platform::Twitch;
  std::int64_t timestamp_ms = 0;
  EventType event_type = EventType::Sub;
  std::string username;
  std::string display_name;
  std::uint32_t amount = 0;
  std::optional<std::string> message;
  SubPlan sub_plan = SubPlan::Unknown;
  bool operator==(const LivePlatformEvent&) const = default;
};

struct TopSupporter {
  std::string username;
  std::string display_name;
  std::uint32_t action_count = 0;
  bool operator==(const TopSupporter&) const = default;
};

// The live figures of one platform.
struct PlatformStats {
  std::uint32_t viewers = 0;
  std::uint32_t followers = 0;
  bool is_live = false;
  std::uint32_t peak_viewers = 0;   // never decreases while the agent runs
  std::uint64_t message_count = 0;  // chat messages counted since start
  std::uint32_t likes = 0;
  std::vector<TopSupporter> top_supporters;  // always empty in the hub's own table
  bool operator==(const PlatformStats&) const = default;
};

// One PlatformStats per platform, in the order twitch, youtube, kick, tiktok.
struct StreamStats {
  PlatformStats twitch;
  PlatformStats youtube;
  PlatformStats kick;
  PlatformStats tiktok;
  bool operator==(const StreamStats&) const = default;
};

PlatformStats& stats_for(StreamStats& stats, Platform platform);
const PlatformStats& stats_for(const StreamStats& stats, Platform platform);

// The supporter counts of the platform-event task: per platform, user name to
// (first display name seen, action count).
struct SupporterCount {
  std::string display_name;
  std::uint32_t action_count = 0;
};
using SupporterTotals = std::map<Platform, std::map<std::string, SupporterCount>>;

// The top supporters of `platform`: highest action count first, the map's
// (user name) order among equal counts, at most three; none for an absent platform.
std::vector<TopSupporter> lookup_by_platform(const SupporterTotals& totals, Platform platform);

class ChatHub {
public:
  static constexpr std::size_t chat_capacity = 1024;
  static constexpr std::size_t event_capacity = 256;

  explicit ChatHub(asio::any_io_executor ex);
  ~ChatHub();
  ChatHub(const ChatHub&) = delete;
  ChatHub& operator=(const ChatHub&) = delete;

  // Logs "[<Platform display>] <display_name>: <message>" at debug level and
  // sends the line to every current chat subscriber.
  // A line that carries the id of a line the agent itself sent and already
  // published (publish_own_line) is dropped: it is that line coming back.
  void publish_chat_message(LiveChatMessage message);
  // A line the agent itself sent, published once: dropped when the
  // platform's own feed already brought a line with the same id; otherwise
  // its id is remembered so the feed's copy is dropped when it comes.
  void publish_own_line(LiveChatMessage message);
  // The number of subscribers reached; 0 (the event dropped) when nobody listens.
  std::size_t publish_platform_event(LivePlatformEvent event);

  Broadcast<LiveChatMessage>::Receiver subscribe_chat() const;
  Broadcast<LivePlatformEvent>::Receiver subscribe_events() const;
  Broadcast<LiveChatMessage>& chat_sender() { return chat_; }
  Broadcast<LivePlatformEvent>& event_sender() { return events_; }

  // Sets viewers, followers, is_live and likes of one platform and raises its
  // peak to at least `viewers`.
  awaitable<void> update_platform_stats(Platform platform, std::uint32_t viewers, std::uint32_t followers, bool is_live,
                                        std::uint32_t likes);
  // Sets only the likes of one platform (the TikTok reader's like counter).
  awaitable<void> set_platform_likes(Platform platform, std::uint32_t likes);
  awaitable<void> increment_message_count(Platform platform);
  awaitable<StreamStats> snapshot_stream_stats();
  // For each of the keys "twitch", "youtube", "kick", "tiktok" in `peaks`,
  // raises that platform's peak to at least the value; other keys are ignored.
  awaitable<void> raise_peak_viewers(const std::map<std::string, std::uint32_t>& peaks);

private:
  Broadcast<LiveChatMessage> chat_;
  Broadcast<LivePlatformEvent> events_;
  struct Stats;
  std::unique_ptr<Stats> stats_;
  struct OwnLines;
  std::unique_ptr<OwnLines> own_;
};

std::shared_ptr<ChatHub> make_chat_hub(asio::any_io_executor ex);

// Free forms of the hub's operations.
awaitable<StreamStats> snapshot_stream_stats(ChatHub& hub);
inline void publish_chat_message(ChatHub& hub, LiveChatMessage m) { hub.publish_chat_message(std::move(m)); }
inline std::size_t publish_platform_event(ChatHub& hub, LivePlatformEvent e) {
  return hub.publish_platform_event(std::move(e));
}

// Compact JSON texts of the live records, keys in field order.
std::string live_chat_message_json(const LiveChatMessage& m);
std::string live_platform_event_json(const LivePlatformEvent& e);
// PlatformStats: "top_supporters" only when not empty. StreamStats: twitch, youtube, kick, tiktok.
std::string platform_stats_json(const PlatformStats& s);
std::string stream_stats_json(const StreamStats& s);

}  // namespace vantorel
