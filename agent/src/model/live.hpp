#pragma once
// JSON forms of the live payloads: the clip engine status, the broadcaster
// status, the per-platform live statistics, the detector readings, the live
// chat messages and platform events, and the answer of a clip request.
//
// The payload records belong to the subsystems that build them; the writers
// take any record with the documented member names, so each owner keeps its
// own type:
//   ClipEngineStatus: active_recording (optional text), session_uptime_s,
//     clips_created, chat_rate, baseline_rate, is_live
//   PlatformStats: viewers, followers, is_live, peak_viewers, message_count,
//     likes, top_supporters (a range of {username, display_name, action_count})
//   AudioEnergy: current_energy, baseline_energy, spike_ratio (float)
//   HypeMetrics: hype_score, velocity_factor, emote_factor, diversity_factor,
//     similarity_ratio (float), unique_users, total_messages, top_emote
//   LiveChatMessage: platform (Platform), timestamp (ms), username,
//     display_name, message, is_mod, is_sub, badges, emotes, color,
//     message_id (optional texts)
//   LivePlatformEvent: id (optional), platform, timestamp_ms, event_type
//     (EventType), username, display_name, amount, message (optional),
//     sub_plan (SubPlan)
//   ExtractedClip: path, duration, size, trigger (TriggerType),
//     recording_path, start_seconds, end_seconds, metadata (optional JSON)
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/enums.hpp"
#include "model/json.hpp"
#include "model/obs_status.hpp"

namespace vantorel::model {

namespace detail {
template <class O>
ojson optional_value(const O& v) {
  if (!v) return nullptr;
  return ojson(*v);
}
inline ojson single(float v) { return float_json_value(v); }
}  // namespace detail

template <class S>
ojson clip_engine_status_json(const S& s) {
  ojson j = ojson::object();
  j["active_recording"] = detail::optional_value(s.active_recording);
  j["session_uptime_s"] = static_cast<double>(s.session_uptime_s);
  j["clips_created"] = static_cast<std::uint64_t>(s.clips_created);
  j["chat_rate"] = static_cast<double>(s.chat_rate);
  j["baseline_rate"] = static_cast<double>(s.baseline_rate);
  j["is_live"] = static_cast<bool>(s.is_live);
  j["cuts_running"] = static_cast<std::uint64_t>(s.cuts_running);
  j["cuts_waiting"] = static_cast<std::uint64_t>(s.cuts_waiting);
  return j;
}

// The canvas keys are left out until the broadcaster reported them.
ojson to_json(const ObsStatus& s);

template <class P>
ojson platform_stats_json(const P& p) {
  ojson j = ojson::object();
  j["viewers"] = static_cast<std::uint32_t>(p.viewers);
  j["followers"] = static_cast<std::uint32_t>(p.followers);
  j["is_live"] = static_cast<bool>(p.is_live);
  j["peak_viewers"] = static_cast<std::uint32_t>(p.peak_viewers);
  j["message_count"] = static_cast<std::uint64_t>(p.message_count);
  j["likes"] = static_cast<std::uint32_t>(p.likes);
  if (!std::empty(p.top_supporters)) {
    ojson list = ojson::array();
    for (const auto& t : p.top_supporters) {
      ojson s = ojson::object();
      s["username"] = t.username;
      s["display_name"] = t.display_name;
      s["action_count"] = static_cast<std::uint32_t>(t.action_count);
      list.push_back(std::move(s));
    }
    j["top_supporters"] = std::move(list);
  }
  return j;
}

// The four platforms in their fixed order.
template <class P>
ojson stream_stats_json(const P& twitch, const P& youtube, const P& kick, const P& tiktok) {
  ojson j = ojson::object();
  j["twitch"] = model::platform_stats_json(twitch);
  j["youtube"] = model::platform_stats_json(youtube);
  j["kick"] = model::platform_stats_json(kick);
  j["tiktok"] = model::platform_stats_json(tiktok);
  return j;
}

template <class A>
ojson audio_energy_json(const A& a) {
  ojson j = ojson::object();
  j["current_energy"] = detail::single(a.current_energy);
  j["baseline_energy"] = detail::single(a.baseline_energy);
  j["spike_ratio"] = detail::single(a.spike_ratio);
  return j;
}

template <class H>
ojson hype_metrics_json(const H& h) {
  ojson j = ojson::object();
  j["hype_score"] = detail::single(h.hype_score);
  j["velocity_factor"] = detail::single(h.velocity_factor);
  j["emote_factor"] = detail::single(h.emote_factor);
  j["diversity_factor"] = detail::single(h.diversity_factor);
  j["similarity_ratio"] = detail::single(h.similarity_ratio);
  j["unique_users"] = static_cast<std::uint32_t>(h.unique_users);
  j["total_messages"] = static_cast<std::uint32_t>(h.total_messages);
  j["top_emote"] = h.top_emote;
  return j;
}

template <class M>
ojson live_chat_message_json(const M& m) {
  ojson j = ojson::object();
  j["platform"] = as_text(m.platform);
  j["timestamp"] = static_cast<std::int64_t>(m.timestamp);
  j["username"] = m.username;
  j["display_name"] = m.display_name;
  j["message"] = m.message;
  j["is_mod"] = static_cast<bool>(m.is_mod);
  j["is_sub"] = static_cast<bool>(m.is_sub);
  j["badges"] = detail::optional_value(m.badges);
  j["emotes"] = detail::optional_value(m.emotes);
  j["color"] = detail::optional_value(m.color);
  j["message_id"] = detail::optional_value(m.message_id);
  return j;
}

// The data of "chat-batch": an array of messages ("[]" for an empty batch).
template <class Range>
std::string serialize_chat_message(const Range& batch) {
  ojson arr = ojson::array();
  for (const auto& m : batch) arr.push_back(model::live_chat_message_json(m));
  return dump(arr);
}

// The key "id" is left out entirely while the event has none.
template <class E>
ojson live_platform_event_json(const E& e) {
  ojson j = ojson::object();
  if (e.id) j["id"] = static_cast<std::int64_t>(*e.id);
  j["platform"] = as_text(e.platform);
  j["timestamp_ms"] = static_cast<std::int64_t>(e.timestamp_ms);
  j["event_type"] = as_text(e.event_type);
  j["username"] = e.username;
  j["display_name"] = e.display_name;
  j["amount"] = static_cast<std::uint32_t>(e.amount);
  j["message"] = detail::optional_value(e.message);
  j["sub_plan"] = as_text(e.sub_plan);
  return j;
}

// The data of "event".
template <class E>
std::string serialize_platform_event(const E& e) {
  return model::dump(model::live_platform_event_json(e));
}

// The answer of the clip request routes.
template <class X>
ojson extracted_clip_json(const X& c) {
  ojson j = ojson::object();
  j["path"] = c.path;
  j["duration"] = static_cast<double>(c.duration);
  j["size"] = static_cast<std::uint64_t>(c.size);
  j["trigger"] = as_text(c.trigger);
  j["recording_path"] = c.recording_path;
  j["start_seconds"] = static_cast<double>(c.start_seconds);
  j["end_seconds"] = static_cast<double>(c.end_seconds);
  if (c.metadata)
    j["metadata"] = ojson::parse(dump(*c.metadata));
  else
    j["metadata"] = nullptr;
  return j;
}

template <class X>
std::string serialize_clip_result(const X& c) {
  return dump(extracted_clip_json(c));
}

// The position of the first object whose "excerpt" is a non-empty string.
std::optional<std::size_t> first_item_with_excerpt(const std::vector<nlohmann::json>& items);
std::optional<std::size_t> first_item_with_excerpt(const nlohmann::json& items);

}  // namespace vantorel::model
