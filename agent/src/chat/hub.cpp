#include "chat/hub.hpp"

#include <algorithm>
#include <chrono>
#include <shared_mutex>

#include "db/json.hpp"
#include "infra/log.hpp"

namespace vantorel {

// The statistics table and its lock. The lock is only ever held for a copy
// or a few assignments and never across a wait, so a plain read-write mutex
// serves the asynchronous operations without blocking a thread noticeably.
struct ChatHub::Stats {
  std::shared_mutex m;
  StreamStats table;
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
  return stats_for(const_cast<StreamStats&>(stats), platform);
}

std::vector<TopSupporter> lookup_by_platform(const SupporterTotals& totals, Platform platform) {
  std::vector<TopSupporter> out;
  auto it = totals.find(platform);
  if (it == totals.end()) return out;
  for (const auto& [username, count] : it->second) out.push_back({username, count.display_name, count.action_count});
  std::stable_sort(out.begin(), out.end(),
                   [](const TopSupporter& a, const TopSupporter& b) { return a.action_count > b.action_count; });
  if (out.size() > 3) out.resize(3);
  return out;
}

ChatHub::ChatHub(asio::any_io_executor ex)
    : chat_(ex, chat_capacity), events_(ex, event_capacity), stats_(std::make_unique<Stats>()) {}

ChatHub::~ChatHub() = default;

void ChatHub::publish_chat_message(LiveChatMessage message) {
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
  StreamStats copy = stats_->table;
  co_return copy;
}

awaitable<void> ChatHub::raise_peak_viewers(const std::map<std::string, std::uint32_t>& peaks) {
  std::unique_lock lk(stats_->m);
  for (Platform p : kAllPlatforms) {
    auto it = peaks.find(std::string(as_text(p)));
    if (it == peaks.end()) continue;
    auto& entry = stats_for(stats_->table, p);
    entry.peak_viewers = std::max(entry.peak_viewers, it->second);
  }
  co_return;
}

std::shared_ptr<ChatHub> make_chat_hub(asio::any_io_executor ex) { return std::make_shared<ChatHub>(ex); }

awaitable<StreamStats> snapshot_stream_stats(ChatHub& hub) { co_return co_await hub.snapshot_stream_stats(); }

std::int64_t now_unix_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// JSON

namespace {

void put_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void put_opt(std::string& out, const std::optional<std::string>& v) {
  if (v) db::write_json_string(out, *v);
  else out.append("null");
}

void put_bool(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void put_platform_stats(std::string& out, const PlatformStats& s) {
  out.append("{\"viewers\":").append(std::to_string(s.viewers));
  out.append(",\"followers\":").append(std::to_string(s.followers));
  out.append(",\"is_live\":");
  put_bool(out, s.is_live);
  out.append(",\"peak_viewers\":").append(std::to_string(s.peak_viewers));
  out.append(",\"message_count\":").append(std::to_string(s.message_count));
  out.append(",\"likes\":").append(std::to_string(s.likes));
  if (!s.top_supporters.empty()) {
    out.append(",\"top_supporters\":[");
    bool first = true;
    for (const auto& t : s.top_supporters) {
      if (!first) out.push_back(',');
      first = false;
      out.append("{\"username\":");
      db::write_json_string(out, t.username);
      out.append(",\"display_name\":");
      db::write_json_string(out, t.display_name);
      out.append(",\"action_count\":").append(std::to_string(t.action_count)).push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

std::string live_chat_message_json(const LiveChatMessage& m) {
  std::string out;
  out.reserve(160 + m.message.size());
  out.append("{\"platform\":\"").append(as_text(m.platform)).append("\",");
  put_key(out, "timestamp");
  out.append(std::to_string(m.timestamp)).push_back(',');
  put_key(out, "username");
  db::write_json_string(out, m.username);
  out.push_back(',');
  put_key(out, "display_name");
  db::write_json_string(out, m.display_name);
  out.push_back(',');
  put_key(out, "message");
  db::write_json_string(out, m.message);
  out.push_back(',');
  put_key(out, "is_mod");
  put_bool(out, m.is_mod);
  out.push_back(',');
  put_key(out, "is_sub");
  put_bool(out, m.is_sub);
  out.push_back(',');
  put_key(out, "badges");
  put_opt(out, m.badges);
  out.push_back(',');
  put_key(out, "emotes");
  put_opt(out, m.emotes);
  out.push_back(',');
  put_key(out, "color");
  put_opt(out, m.color);
  out.push_back(',');
  put_key(out, "message_id");
  put_opt(out, m.message_id);
  out.push_back('}');
  return out;
}

std::string live_platform_event_json(const LivePlatformEvent& e) {
  std::string out;
  out.reserve(160);
  out.push_back('{');
  if (e.id) out.append("\"id\":").append(std::to_string(*e.id)).push_back(',');
  out.append("\"platform\":\"").append(as_text(e.platform)).append("\",");
  put_key(out, "timestamp_ms");
  out.append(std::to_string(e.timestamp_ms)).push_back(',');
  out.append("\"event_type\":\"").append(as_text(e.event_type)).append("\",");
  put_key(out, "username");
  db::write_json_string(out, e.username);
  out.push_back(',');
  put_key(out, "display_name");
  db::write_json_string(out, e.display_name);
  out.push_back(',');
  put_key(out, "amount");
  out.append(std::to_string(e.amount)).push_back(',');
  put_key(out, "message");
  put_opt(out, e.message);
  out.append(",\"sub_plan\":\"").append(as_text(e.sub_plan)).append("\"}");
  return out;
}

std::string platform_stats_json(const PlatformStats& s) {
  std::string out;
  put_platform_stats(out, s);
  return out;
}

std::string stream_stats_json(const StreamStats& s) {
  std::string out;
  out.append("{\"twitch\":");
  put_platform_stats(out, s.twitch);
  out.append(",\"youtube\":");
  put_platform_stats(out, s.youtube);
  out.append(",\"kick\":");
  put_platform_stats(out, s.kick);
  out.append(",\"tiktok\":");
  put_platform_stats(out, s.tiktok);
  out.push_back('}');
  return out;
}

}  // namespace vantorel
