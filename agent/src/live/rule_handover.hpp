#pragma once
// Rule and detector settings handed to the running detectors when the rule
// routes change them (or all of them, when a restore replaced the tables),
// so that an edit counts from the next chat line or meter reading without a
// restart.
//
// Each read runs under the shared database connection right after the write
// (the caller holds it) and draws a ticket there; the hand-over runs after
// the connection is released and takes only the detector's own lock. A
// detector takes settings only with a newer ticket than the last it took, so
// two writes racing to it leave the settings of the later write.
#include <cstdint>
#include <optional>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel {

struct AppState;
struct ClipEngine;

template <class T>
struct Handover {
  T settings;
  std::uint64_t ticket = 0;
};

// The four values of the chat-spike settings that reach its detector.
struct ChatSpikeLimits {
  double spike_threshold = 0;
  std::int64_t baseline_window_s = 0;
  std::int64_t cooldown_s = 0;
  std::int64_t min_baseline_messages = 0;
};

using KeywordRulesHandover = Handover<std::vector<model::KeywordRule>>;
using AudioRuleHandover = Handover<model::AudioRule>;
using ChatAnalysisHandover = Handover<model::ChatAnalysisConfig>;
using HighlightRuleHandover = Handover<model::HighlightRule>;
using ChatSpikeHandover = Handover<ChatSpikeLimits>;
// The whole chat-spike row, its on switch included.
using ChatSpikeConfigHandover = Handover<model::ChatSpikeConfig>;

// Every rule and detector setting the running detectors keep, for tables
// that changed behind the rule routes (a restored database): what the
// start-up loads, read again.
struct AllRulesHandover {
  std::optional<KeywordRulesHandover> keywords;
  std::optional<AudioRuleHandover> audio;
  std::optional<ChatAnalysisHandover> chat_analysis;
  std::optional<HighlightRuleHandover> highlight;
  std::optional<ChatSpikeConfigHandover> chat_spike;
};

// The current rows, read on `conn`: every keyword rule (the matcher keeps
// the enabled ones), the first audio rule, the chat analysis settings, the
// highlight rule. None when the read fails (logged; the detector keeps what
// it has) or, for a single row, when there is none.
std::optional<KeywordRulesHandover> read_keyword_rules_handover(db::Db& conn, ClipEngine& engine);
std::optional<AudioRuleHandover> read_audio_rule_handover(db::Db& conn, ClipEngine& engine);
std::optional<ChatAnalysisHandover> read_chat_analysis_handover(db::Db& conn, ClipEngine& engine);
std::optional<HighlightRuleHandover> read_highlight_rule_handover(db::Db& conn, ClipEngine& engine);
// The values as given, with a ticket.
ChatSpikeHandover chat_spike_handover(const ChatSpikeLimits& limits, ClipEngine& engine);
// Each of the above, and the chat-spike row; a part that cannot be read is
// left out (the detector keeps what it has).
AllRulesHandover read_all_rules_handover(db::Db& conn, ClipEngine& engine);

// Into the keyword matcher, the audio spike analyzer, the chat hype
// analyzer, the highlight correlation and the chat spike detector of `state`.
void hand_over(AppState& state, const KeywordRulesHandover& h);
void hand_over(AppState& state, const AudioRuleHandover& h);
void hand_over(AppState& state, const ChatAnalysisHandover& h);
void hand_over(AppState& state, const HighlightRuleHandover& h);
void hand_over(AppState& state, const ChatSpikeHandover& h);
void hand_over(AppState& state, const ChatSpikeConfigHandover& h);
void hand_over(AppState& state, const AllRulesHandover& h);

}  // namespace vantorel
