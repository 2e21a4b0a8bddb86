#pragma once
// The chat-rate spike detector: the rate of the last 5 s of chat against the
// average over a longer baseline window, fed with each message's own time.
#include <cstdint>
#include <deque>
#include <optional>

namespace vantorel {

namespace model {
struct ChatSpikeConfig;
}

struct ChatSpike {
  double rate = 0;      // messages per second over the last 5 s
  double baseline = 0;  // messages per second over the baseline window
  double ratio = 0;
};

struct ChatSpikeDetector {
  std::deque<std::int64_t> message_times;  // ms, arrival order
  double spike_threshold = 3.0;
  std::int64_t cooldown_ms = 30000;
  std::int64_t last_spike_ms = 0;
  std::uint32_t baseline_window_s = 120;
  std::uint32_t min_baseline_messages = 20;
  // A disabled detector still keeps the message times (the status rates
  // read them) but never reports a spike.
  bool enabled = true;
  // Whether message_times is in ascending order (the usual case), so the
  // recent count can search instead of scanning.
  bool times_sorted = true;
  // The ticket of the settings applied last (see clip/engine.hpp).
  std::uint64_t applied_ticket = 0;
};

// Appends `t`, prunes the window and reports a spike when the recent rate
// reaches the threshold times the baseline.
std::optional<ChatSpike> record_chat_message(ChatSpikeDetector& d, std::int64_t t);

struct ChatRates {
  double chat_rate = 0;
  double baseline_rate = 0;
};

// The rates the status shows at `now`: the whole queue is counted, unpruned.
ChatRates chat_rates(const ChatSpikeDetector& d, std::int64_t now);

// The four values the settings route hands over, each at its floor (see
// clip/rule_values.hpp): threshold at least 1.5, a baseline window of at
// least 1 s, a cooldown of at least 1 s, at least one baseline message. The queue,
// the last spike and the enabled flag stay.
void set_chat_spike_limits(ChatSpikeDetector& d, double spike_threshold, std::int64_t baseline_window_s,
                           std::int64_t cooldown_s, std::int64_t min_baseline_messages);

// Takes the threshold, window, cooldown, minimum and enabled flag of the
// stored settings row, as set_chat_spike_limits does; the queue and the
// last spike stay.
void apply_chat_spike_config(ChatSpikeDetector& d, const model::ChatSpikeConfig& c);

}  // namespace vantorel
