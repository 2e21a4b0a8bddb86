#pragma once
// The audio spike analyzer: the loudness of one broadcaster input over the
// last 2 s against its loudness over the last minute, from the input level
// meters; a spike when the ratio and the level are high enough.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorel {

namespace model {
struct AudioRule;
}
struct InputLevel;

struct AudioSample {
  std::int64_t time_ms = 0;
  float level = 0;
};

// The analyzer's latest reading ("audio-analysis").
struct AudioEnergy {
  float current_energy = 0;
  float baseline_energy = 0;
  float spike_ratio = 0;
};

struct AudioSpikeAnalyzer {
  static constexpr std::size_t kRing = 4096;
  std::mutex mutex;  // guards everything below
  std::string input_name = "Mic/Aux";
  std::array<AudioSample, kRing> samples{};
  std::size_t next_index = 0;
  std::size_t sample_count = 0;
  std::int64_t baseline_window_ms = 60000;
  std::int64_t current_window_ms = 2000;
  std::int64_t cooldown_ms = 30000;
  std::int64_t last_spike_ms = 0;
  float spike_threshold = 2.5f;
  float min_energy = 0.05f;
  float current_energy = 0;
  float baseline_energy = 0;
  float spike_ratio = 0;
  bool enabled = true;
  // The ticket of the settings applied last (see clip/engine.hpp).
  std::uint64_t applied_ticket = 0;
};

// One meter event at wall-clock `now` (the caller holds the mutex and checked
// `enabled`): adds the chosen input's sample, recomputes the energies and
// reports whether this is a spike.
bool add_levels_and_detect(AudioSpikeAnalyzer& a, const std::vector<InputLevel>& levels, std::int64_t now);

AudioEnergy audio_energy(const AudioSpikeAnalyzer& a);

// The first audio rule's input, thresholds, windows and enabled flag, each
// at its floor (clip/rule_values.hpp): a ratio of at least 1.5, a baseline
// window of at least 1 s, a cooldown of at least 1 s. The samples and the last
// spike stay.
void apply_audio_rule(AudioSpikeAnalyzer& a, const model::AudioRule& r);

}  // namespace vantorel
