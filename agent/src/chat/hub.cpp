/*
 * Passes chat lines and platform events to subscribers over two broadcast channels and keeps a
 * table of live figures per platform. A line can arrive both from the agent's own send and from
 * the platform's feed; two rings of ids under one mutex let the copy that comes first through and
 * drop the other. The figures sit behind a separate lock, which writers take exclusively and
 * snapshots share. The JSON functions at the end only hand records to the model writers.
 */
#include "chat/hub.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/live.hpp"

namespace vantorel {

// The statistics table and its lock. The lock is only ever held for a copy
// or a few assignments and never across a wait, so a plain read-write mutex
// serves the asynchronous operations without blocking a thread noticeably.
struct ChatHub::Stats {
  std::shared_mutex m;
  StreamStats table;
};

// The ids of the lines the agent sent and published itself, and of the
// latest lines with an id the feeds brought, each a short ring.
struct ChatHub::OwnLines {
  // Per ring: once 128 newer ids have been kept, the oldest is gone and a second copy of its line
  // is no longer recognised.
  static constexpr std::size_t kept = 128;
  using Id = std::pair<Platform, std::string>;
  std::mutex m;
  std::deque<Id> echoed;
  std::deque<Id> from_feeds;

  static bool take(std::deque<Id>& ring, const Id& id) {
    auto it = std::find(ring.begin(), ring.end(), id);
    if (it == ring.end()) return false;
    // Erasing the id makes each entry cancel one copy only.
    ring.erase(it);
    return true;
  }
  static void keep(std::deque<Id>& ring, Id id) {
    if (ring.size() == kept) ring.pop_front();
    ring.push_back(std::move(id));
  }
};

PlatformStats& stats_for(StreamStats& stats, Platform platform) {
  switch (platform) {
    case Platform::Twitch: return stats.twitch;
    case Platform::YouTube: return stats.youtube;
    case Platform::Kick: return stats.kick;
    case Platform::TikTok: return stats.tiktok;
  }
  return stats.twitch;
}

const PlatformStats& stats_for(const StreamStats& stats, Platform platform) {
  // The cast only reuses the switch above; the reference goes out as const again, so the caller
  // cannot write through it.
  return stats_for(const_cast<StreamStats&>(stats), platform);
}

std::vector<TopSupporter> lookup_by_platform(const SupporterTotals& totals, Platform platform) {
  std::vector<TopSupporter> out;
  auto it = totals.find(platform);
  if (it == totals.end()) return out;
  for (const auto& [username, count] : it->second) out.push_back({username, count.display_name, count.action_count});
  // A stable sort keeps the map's name order among equals: counts a 2, b 5, c 2, d 1 give b, a, c.
  std::stable_sort(out.begin(), out.end(),
                   [](const TopSupporter& a, const TopSupporter& b) { return a.action_count > b.action_count; });
  if (out.size() > 3) out.resize(3);
  return out;
}

ChatHub::ChatHub(asio::any_io_executor ex)
    : chat_(ex, chat_capacity),
      events_(ex, event_capacity),
      stats_(std::make_unique<Stats>()),
      own_(std::make_unique<OwnLines>()) {}

ChatHub::~ChatHub() = default;

void ChatHub::publish_own_line(LiveChatMessage message) {
  if (message.message_id) {
    // Search and remembering share one lock, so two copies arriving on different threads cannot
    // both miss each other; it is released before the send.
    std::lock_guard lock(own_->m);
    OwnLines::Id id{message.platform, *message.message_id};
    if (OwnLines::take(own_->from_feeds, id)) return;
    OwnLines::keep(own_->echoed, std::move(id));
  }
  chat_.send(std::move(message));
}

void ChatHub::publish_chat_message(LiveChatMessage message) {
  if (message.message_id) {
    std::lock_guard lock(own_->m);
    OwnLines::Id id{message.platform, *message.message_id};
    if (OwnLines::take(own_->echoed, id)) return;
    OwnLines::keep(own_->from_feeds, std::move(id));
  }
  // The text is built only when debug is on; 12 covers the 5 characters of brackets, colon and
  // blanks plus 7 for the platform's text.
  if (spdlog::should_log(spdlog::level::debug)) {
    std::string line;
    line.reserve(message.display_name.size() + message.message.size() + 12);
    line.append("[").append(display_text(message.platform)).append("] ");
    line.append(message.display_name).append(": ").append(message.message);
    log::debug(line);
  }
  chat_.send(std::move(message));
}

std::size_t ChatHub::publish_platform_event(LivePlatformEvent event) {
  // Counted before the send, so a subscriber joining or leaving in between is not reflected; a
  // failed send gives 0 whatever the count.
  std::size_t n = events_.receiver_count();
  if (!events_.send(std::move(event))) return 0;
  return n;
}

Broadcast<LiveChatMessage>::Receiver ChatHub::subscribe_chat() const { return chat_.subscribe(); }
Broadcast<LivePlatformEvent>::Receiver ChatHub::subscribe_events() const { return events_.subscribe(); }

awaitable<void> ChatHub::update_platform_stats(Platform platform, std::uint32_t viewers, std::uint32_t followers,
                                               bool is_live, std::uint32_t likes) {
  std::unique_lock lk(stats_->m);
  PlatformStats& p = stats_for(stats_->table, platform);
  p.viewers = viewers;
  p.followers = followers;
  p.is_live = is_live;
  p.likes = likes;
  // Viewers of 50 and then 0 leave the peak at 50, so writing the figures back to zero after a
  // session does not lose it.
  p.peak_viewers = std::max(p.peak_viewers, viewers);
  co_return;
}

awaitable<void> ChatHub::set_platform_likes(Platform platform, std::uint32_t likes) {
  std::unique_lock lk(stats_->m);
  stats_for(stats_->table, platform).likes = likes;
  co_return;
}

awaitable<void> ChatHub::increment_message_count(Platform platform) {
  std::unique_lock lk(stats_->m);
  ++stats_for(stats_->table, platform).message_count;
  co_return;
}

awaitable<StreamStats> ChatHub::snapshot_stream_stats() {
  std::shared_lock lk(stats_->m);
  // Copied under the lock, so the figures of all four platforms belong to one moment and later
  // updates do not reach the caller's copy.
  StreamStats copy = stats_->table;
  co_return copy;
}

awaitable<void> ChatHub::raise_peak_viewers(const std::map<std::string, std::uint32_t>& peaks) {
  std::unique_lock lk(stats_->m);
  for (Platform p : kAllPlatforms) {
    auto it = peaks.find(std::string(as_text(p)));
    if (it == peaks.end()) continue;
    auto& entry = stats_for(stats_->table, p);
    // A stored peak of 80 stays 80 when 60 is given and becomes 90 when 90 is given.
    entry.peak_viewers = std::max(entry.peak_viewers, it->second);
  }
  co_return;
}

std::shared_ptr<ChatHub> make_chat_hub(asio::any_io_executor ex) { return std::make_shared<ChatHub>(ex); }

awaitable<StreamStats> snapshot_stream_stats(ChatHub& hub) { co_return co_await hub.snapshot_stream_stats(); }

// ---------------------------------------------------------------------------
// JSON: the live payload writers of model/live.hpp, applied to the hub's records.

std::string live_chat_message_json(const LiveChatMessage& m) { return model::dump(model::live_chat_message_json(m)); }

std::string live_platform_event_json(const LivePlatformEvent& e) { return model::serialize_platform_event(e); }

std::string platform_stats_json(const PlatformStats& s) { return model::dump(model::platform_stats_json(s)); }

std::string stream_stats_json(const StreamStats& s) {
  return model::dump(model::stream_stats_json(s.twitch, s.youtube, s.kick, s.tiktok));
}

}  // namespace vantorel
