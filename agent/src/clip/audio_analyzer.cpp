/*
 * Turns level meter readings into loudness figures and decides when an input has suddenly become
 * louder. Each call to add_levels_and_detect stores at most one sample in a ring, then window_rms
 * reads that ring over a short and a long window to form the ratio. The results stay in the
 * analyzer, where audio_energy reads them without recomputing.
 */
#include "clip/audio_analyzer.hpp"

#include <fmt/format.h>

#include <cmath>

#include "clip/rule_values.hpp"
#include "infra/log.hpp"
#include "model/records.hpp"
#include "obs/events.hpp"

namespace vantorel {

namespace {

// Walks back from the newest sample and stops at the first one older than `from`, so it relies on
// samples being stored in time order.
float window_rms(const AudioSpikeAnalyzer& a, std::int64_t from) {
  double sum = 0;
  std::size_t n = 0;
  std::size_t idx = a.next_index;
  for (std::size_t k = 0; k < a.sample_count; ++k) {
    idx = (idx + AudioSpikeAnalyzer::kRing - 1) % AudioSpikeAnalyzer::kRing;
    const AudioSample& s = a.samples[idx];
    if (s.time_ms < from) break;
    sum += static_cast<double>(s.level) * static_cast<double>(s.level);
    ++n;
  }
  return n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
}

}  // namespace

bool add_levels_and_detect(AudioSpikeAnalyzer& a, const std::vector<InputLevel>& levels, std::int64_t now) {
  const InputLevel* chosen = nullptr;
  if (a.input_name.empty()) {
    if (!levels.empty()) chosen = &levels.front();
  } else {
    for (const auto& l : levels)
      if (l.input_name == a.input_name) {
        chosen = &l;
        break;
      }
  }
  if (chosen) {
    float level = chosen->level_ch0;
    // Tested first because std::max returns its first argument when that is NaN.
    if (std::isnan(level))
      level = chosen->level_ch1;
    else if (!std::isnan(chosen->level_ch1))
      level = std::max(chosen->level_ch0, chosen->level_ch1);
    a.samples[a.next_index] = AudioSample{now, level};
    a.next_index = (a.next_index + 1) % AudioSpikeAnalyzer::kRing;
    if (a.sample_count < AudioSpikeAnalyzer::kRing) ++a.sample_count;
  }
  a.current_energy = window_rms(a, now - a.current_window_ms);
  // With the default windows the baseline includes the current 2 s: evenly spaced samples, 58 s at
  // 0.1 and then 2 s at 0.5, give a baseline of about 0.134 and a ratio near 3.7.
  a.baseline_energy = window_rms(a, now - a.baseline_window_ms);
  // A near-silent baseline yields 0 instead of a huge ratio, so it cannot reach a positive
  // threshold.
  a.spike_ratio = a.baseline_energy > 0.001f ? a.current_energy / a.baseline_energy : 0.0f;
  const bool spike =
      a.spike_ratio >= a.spike_threshold && a.current_energy >= a.min_energy && now - a.last_spike_ms >= a.cooldown_ms;
  if (!spike) return false;
  a.last_spike_ms = now;
  log::info(fmt::format("[audio] spike detected: current={:.3f}, baseline={:.3f}, ratio={:.1f}x", a.current_energy,
                        a.baseline_energy, a.spike_ratio));
  return true;
}

AudioEnergy audio_energy(const AudioSpikeAnalyzer& a) {
  return AudioEnergy{a.current_energy, a.baseline_energy, a.spike_ratio};
}

void apply_audio_rule(AudioSpikeAnalyzer& a, const model::AudioRule& r) {
  a.input_name = r.input_name;
  a.spike_threshold = static_cast<float>(ratio_threshold(r.spike_threshold));
  a.min_energy = static_cast<float>(r.min_energy);
  a.baseline_window_ms = floored_ms(r.baseline_window_s, 1);
  a.cooldown_ms = floored_ms(r.cooldown_s, kMinCooldownSeconds);
  a.enabled = r.enabled;
}

}  // namespace vantorel
