/*
 * Pairs freshly read settings with a ticket and applies them to the running detectors. The read
 * functions log their own failures and return an empty optional, so a caller has nothing to hand
 * over and no error to treat. Three detectors are guarded by apply_if_newer here; the keyword
 * matcher and the highlight rule get the ticket passed to their own setters. The functions for all
 * rules are built from the single ones, so that a restore and a single edit take the same path.
 */
#include "live/rule_handover.hpp"

#include <mutex>
#include <shared_mutex>

#include "clip/engine.hpp"
#include "core/app_state.hpp"
#include "db/settings.hpp"
#include "infra/log.hpp"

namespace vantorel {

namespace {

void warn_not_handed(std::string_view what, const Error& e) {
  log::warn("rule settings not handed to the running detector", {{"what", what}, {"error", e.message}});
}

// The row is fetched before this call, so the ticket is drawn after the read. A failed read is
// logged, while a missing row is a normal case and passes silently; neither draws a ticket.
template <class T>
std::optional<Handover<T>> handover_of(Result<std::optional<T>> row, ClipEngine& engine, std::string_view what) {
  if (!row) {
    warn_not_handed(what, row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  return Handover<T>{std::move(**row), engine.next_settings_ticket()};
}

}  // namespace

// An empty list still gives a hand-over, unlike the audio rule below, so that deleting the last
// keyword rule reaches the matcher.
std::optional<KeywordRulesHandover> read_keyword_rules_handover(db::Db& conn, ClipEngine& engine) {
  auto rows = db::list_keyword_rules(conn);
  if (!rows) {
    warn_not_handed("keyword rules", rows.error());
    return std::nullopt;
  }
  return KeywordRulesHandover{std::move(*rows), engine.next_settings_ticket()};
}

std::optional<AudioRuleHandover> read_audio_rule_handover(db::Db& conn, ClipEngine& engine) {
  auto rows = db::list_audio_rules(conn);
  if (!rows) {
    warn_not_handed("audio rule", rows.error());
    return std::nullopt;
  }
  // The analyzer takes a single rule, so the rows after the first are ignored.
  if (rows->empty()) return std::nullopt;
  return AudioRuleHandover{std::move(rows->front()), engine.next_settings_ticket()};
}

std::optional<ChatAnalysisHandover> read_chat_analysis_handover(db::Db& conn, ClipEngine& engine) {
  return handover_of(db::get_chat_analysis_config(conn), engine, "chat analysis settings");
}

std::optional<HighlightRuleHandover> read_highlight_rule_handover(db::Db& conn, ClipEngine& engine) {
  return handover_of(db::get_highlight_rule(conn), engine, "highlight rule");
}

// Reads nothing from the database: the moment of this call sets the place of these limits in the
// ticket order.
ChatSpikeHandover chat_spike_handover(const ChatSpikeLimits& limits, ClipEngine& engine) {
  return ChatSpikeHandover{limits, engine.next_settings_ticket()};
}

// Parts are read independently and draw their own tickets, so one failed read does not hold back
// the others.
AllRulesHandover read_all_rules_handover(db::Db& conn, ClipEngine& engine) {
  AllRulesHandover all;
  all.keywords = read_keyword_rules_handover(conn, engine);
  all.audio = read_audio_rule_handover(conn, engine);
  all.chat_analysis = read_chat_analysis_handover(conn, engine);
  all.highlight = read_highlight_rule_handover(conn, engine);
  all.chat_spike = handover_of(db::get_chat_spike_config(conn), engine, "chat spike settings");
  return all;
}

// The ticket is compared inside the load function, which relies on the lock taken here.
void hand_over(AppState& state, const KeywordRulesHandover& h) {
  ClipEngine& engine = *state.clip_engine;
  std::lock_guard lk(engine.keywords_mutex);
  load_keyword_rules_if_newer(engine.keywords, h.settings, h.ticket);
}

// Under the detector's lock, `apply` runs only for a ticket newer than the
// last one applied: a hand-over that was overtaken changes nothing.
namespace {
// `apply` runs with the lock held, so it must not take the same mutex again. The guard locks
// exclusively, also when the mutex is a shared one.
template <class Detector, class Mutex, class Apply>
void apply_if_newer(Mutex& m, Detector& d, std::uint64_t ticket, Apply apply) {
  std::lock_guard lk(m);
  // If ticket 7 was applied and ticket 6 arrives late, 6 is dropped; handing over 7 again also
  // changes nothing.
  if (ticket <= d.applied_ticket) return;
  d.applied_ticket = ticket;
  apply(d);
}
}  // namespace

void hand_over(AppState& state, const AudioRuleHandover& h) {
  AudioSpikeAnalyzer& a = *state.audio_analyzer;
  apply_if_newer(a.mutex, a, h.ticket, [&](AudioSpikeAnalyzer& d) { apply_audio_rule(d, h.settings); });
}

void hand_over(AppState& state, const ChatAnalysisHandover& h) {
  ChatHypeAnalyzer& a = *state.chat_analyzer;
  apply_if_newer(a.mutex, a, h.ticket, [&](ChatHypeAnalyzer& d) { apply_chat_analysis_config(d, h.settings); });
}

// No lock is taken here; the ticket goes along for the engine's function to judge.
void hand_over(AppState& state, const HighlightRuleHandover& h) {
  set_highlight_rule(*state.clip_engine, h.settings.window_seconds, h.settings.cooldown_seconds, h.settings.enabled,
                     h.ticket);
}

void hand_over(AppState& state, const ChatSpikeHandover& h) {
  ClipEngine& engine = *state.clip_engine;
  const ChatSpikeLimits& l = h.settings;
  apply_if_newer(engine.chat_spike_mutex, engine.chat_spike, h.ticket, [&](ChatSpikeDetector& d) {
    set_chat_spike_limits(d, l.spike_threshold, l.baseline_window_s, l.cooldown_s, l.min_baseline_messages);
  });
}

// Shares the mutex and the applied ticket with the limits overload above, so edits of the limits
// and of the whole row are ordered against each other: limits with ticket 5 are dropped once a row
// with ticket 6 is in.
void hand_over(AppState& state, const ChatSpikeConfigHandover& h) {
  ClipEngine& engine = *state.clip_engine;
  apply_if_newer(engine.chat_spike_mutex, engine.chat_spike, h.ticket,
                 [&](ChatSpikeDetector& d) { apply_chat_spike_config(d, h.settings); });
}

// The locks are taken one after another, so a chat line handled in between can meet new keywords
// and old spike limits.
void hand_over(AppState& state, const AllRulesHandover& h) {
  if (h.keywords) hand_over(state, *h.keywords);
  if (h.audio) hand_over(state, *h.audio);
  if (h.chat_analysis) hand_over(state, *h.chat_analysis);
  if (h.highlight) hand_over(state, *h.highlight);
  if (h.chat_spike) hand_over(state, *h.chat_spike);
}

}  // namespace vantorel
