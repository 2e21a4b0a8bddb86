/*
 * Decides from message times alone whether chat has suddenly become busy. An arriving message is
 * queued, times older than the window fall off the front, and the rate of the last 5 s is divided
 * by the rate over what remains. The status rates read the same queue without pruning it. No lock
 * is taken here, so a caller sharing a detector between threads must hold its own.
 */
#include "clip/detector.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "clip/rule_values.hpp"
#include "infra/log.hpp"
#include "model/records.hpp"

namespace vantorel {

namespace {

std::size_t count_since(const std::deque<std::int64_t>& times, std::int64_t from, bool sorted) {
  if (sorted) return static_cast<std::size_t>(times.end() - std::lower_bound(times.begin(), times.end(), from));
  std::size_t n = 0;
  for (auto t : times)
    if (t >= from) ++n;
  return n;
}

}  // namespace

std::optional<ChatSpike> record_chat_message(ChatSpikeDetector& d, std::int64_t t) {
  if (!d.message_times.empty() && t < d.message_times.back()) d.times_sorted = false;
  d.message_times.push_back(t);
  // Widened before multiplying, since a large 32-bit count of seconds times 1000 would wrap.
  const std::int64_t window_start = t - static_cast<std::int64_t>(d.baseline_window_s) * 1000;
  while (!d.message_times.empty() && d.message_times.front() < window_start) d.message_times.pop_front();
  // A late time that has left the queue may leave it in order again.
  if (!d.times_sorted) d.times_sorted = std::is_sorted(d.message_times.begin(), d.message_times.end());
  if (!d.enabled) return std::nullopt;
  const std::size_t n = d.message_times.size();
  if (n < d.min_baseline_messages) return std::nullopt;
  if (t - d.last_spike_ms < d.cooldown_ms) return std::nullopt;
  ChatSpike s;
  // With a 120 s window holding 120 messages the baseline is 1.0/s; 15 of them in the last 5 s
  // give 3.0/s, a ratio of 3.0, which just meets the default threshold.
  s.rate = static_cast<double>(count_since(d.message_times, t - 5000, d.times_sorted)) / 5.0;
  s.baseline = n == 0 ? 0.0 : static_cast<double>(n) / static_cast<double>(d.baseline_window_s);
  if (!(s.baseline > 0)) return std::nullopt;
  s.ratio = s.rate / s.baseline;
  if (!(s.ratio >= d.spike_threshold)) return std::nullopt;
  d.last_spike_ms = t;
  log::info(fmt::format("spike detected: current={:.1f} msg/s, baseline={:.1f} msg/s ({:.1f}x)", s.rate, s.baseline,
                        s.ratio));
  return s;
}

ChatRates chat_rates(const ChatSpikeDetector& d, std::int64_t now) {
  if (d.message_times.empty()) return {};
  ChatRates r;
  r.chat_rate = static_cast<double>(count_since(d.message_times, now - 5000, d.times_sorted)) / 5.0;
  // After 5 s of silence the chat rate is 0, while this figure holds until the next message prunes
  // the queue.
  r.baseline_rate = static_cast<double>(d.message_times.size()) / static_cast<double>(d.baseline_window_s);
  return r;
}

void set_chat_spike_limits(ChatSpikeDetector& d, double spike_threshold, std::int64_t baseline_window_s,
                           std::int64_t cooldown_s, std::int64_t min_baseline_messages) {
  d.spike_threshold = ratio_threshold(spike_threshold);
  // The floor of 1 matters because both rate calculations divide by this value.
  d.baseline_window_s = clamp_to_u32(baseline_window_s, 1);
  d.cooldown_ms = floored_ms(cooldown_s, kMinCooldownSeconds);
  d.min_baseline_messages = clamp_to_u32(min_baseline_messages, 1);
}

void apply_chat_spike_config(ChatSpikeDetector& d, const model::ChatSpikeConfig& c) {
  set_chat_spike_limits(d, c.spike_threshold, c.baseline_window_s, c.cooldown_s, c.min_baseline_messages);
  d.enabled = c.enabled;
}

}  // namespace vantorel
