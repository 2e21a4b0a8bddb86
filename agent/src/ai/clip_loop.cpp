/*
 * Periodically collects a live stream's recent signals, has the model judge them, and cuts a clip
 * when the verdict is confident enough. Each round runs through a chain of cheap checks (enabled,
 * live, cooldown, current stream, signs of activity) before it pays for a model call. A failed
 * check or step ends only that round; shutdown is what ends the loop. The start of the last
 * accepted decision is kept in the coroutine, so the cooldown begins afresh when the loop is
 * restarted.
 */
#include "ai/clip_loop.hpp"

#include <charconv>
#include <set>

#include "ai/services.hpp"
#include "ai/text.hpp"
#include "common/text.hpp"
#include "core/shared_db.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/settings.hpp"
#include "infra/async_race.hpp"
#include "infra/clock.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

namespace {

double read_f64_setting(const Config& config, const std::string& key, double fallback) {
  auto v = setting_text(config, key);
  if (!v || v->empty()) return fallback;
  double out = 0;
  auto [ptr, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // The whole text has to be a number: "0.5x" gives the fallback, not 0.5. from_chars accepts
  // neither a leading plus sign nor leading white space.
  if (ec != std::errc() || ptr != v->data() + v->size()) return fallback;
  return out;
}

}  // namespace

std::uint64_t read_u64_setting(const Config& config, const std::string& key, std::uint64_t fallback) {
  auto v = setting_text(config, key);
  if (!v) return fallback;
  auto parsed = text::parse_decimal<std::uint64_t>(*v);
  return parsed ? *parsed : fallback;
}

ClipLoopSettings read_clip_loop_settings(const Config& config) {
  ClipLoopSettings s;
  s.enabled = setting_on(config, "ai_clip_enabled");
  s.interval_s = read_u64_setting(config, "ai_clip_interval_s", 120);
  s.confidence_threshold = read_f64_setting(config, "ai_clip_confidence_threshold", 0.4);
  s.cooldown_s = read_u64_setting(config, "ai_clip_cooldown_s", 60);
  s.max_duration_s = read_f64_setting(config, "ai_clip_max_duration_s", 120.0);
  const std::uint64_t lookback = read_u64_setting(config, "ai_clip_lookback_s", 60);
  // A plain cast would wrap, turning 4294967296 into a window of 0 s, so values too large for 32
  // bits get the default.
  s.lookback_s = lookback > UINT32_MAX ? 60 : static_cast<std::uint32_t>(lookback);
  return s;
}

std::string event_signal_line(std::string_view type, std::string_view name, std::int64_t amount,
                              const std::optional<std::string>& message) {
  std::string line;
  // The amount is left out for subscriptions; a type without its own wording falls through to the
  // generic form, "type: name (amount)".
  if (type == "sub" || type == "resub")
    line = fmt::format("{} subscribed", name);
  else if (type == "bits")
    line = fmt::format("{} cheered {} bits", name, amount);
  else if (type == "raid")
    line = fmt::format("{} raided with {} viewers", name, amount);
  else if (type == "gift_sub_bomb")
    line = fmt::format("{} gifted {} subs", name, amount);
  else
    line = fmt::format("{}: {} ({})", type, name, amount);
  if (message) line += " \u2014 \"" + *message + "\"";
  return line;
}

ClipSignals gather_clip_signals(db::Db& conn, std::int64_t stream_id, std::int64_t now_ms, std::uint32_t lookback_s,
                                const HypeMetrics& hype) {
  // Each read below stands alone: if one fails, its fields keep their defaults and the rest are
  // still filled, so the caller gets signals rather than an error.
  ClipSignals s;
  const std::int64_t from = now_ms - static_cast<std::int64_t>(lookback_s) * 1000;
  if (auto rows = db::list_transcriptions_in_range(conn, stream_id, from, now_ms)) {
    for (std::size_t i = 0; i < rows->size(); ++i) {
      if (i) s.transcript += ' ';
      s.transcript += (*rows)[i].text;
    }
  }
  s.hype = hype.hype_score;
  s.velocity = hype.velocity_factor;
  s.unique_users = hype.unique_users;
  s.top_emote = hype.top_emote;
  // No window start is passed here, so the mood may come from before the lookback window.
  if (auto m = db::latest_chat_sentiment(conn, stream_id); m && *m) {
    s.sentiment = (*m)->score;
    s.mood = (*m)->mood.value_or("neutral");
  }
  // The three levels are taken together or not at all, so measured values never mix with the
  // defaults.
  if (auto a = db::audio_levels_since(conn, stream_id, from); a && a->rms_db && a->peak_db && a->crest_factor) {
    s.rms_db = *a->rms_db;
    s.peak_db = *a->peak_db;
    s.crest_factor = *a->crest_factor;
  }
  if (auto texts = db::audio_event_texts_since(conn, stream_id, from)) {
    // The set drops repeated labels and sorts them, so a label heard ten times appears once in the
    // prompt.
    std::set<std::string> labels;
    for (const auto& t : *texts) {
      auto parsed = model::parse_json(t);
      if (!parsed || !parsed->is_array()) continue;
      bool all_text = true;
      for (const auto& e : *parsed) all_text = all_text && e.is_string();
      // One non-text element discards the whole array, because get<std::string> throws on any
      // other type.
      if (!all_text) continue;
      for (const auto& e : *parsed) labels.insert(e.get<std::string>());
    }
    s.audio_events.assign(labels.begin(), labels.end());
  }
  if (auto events = db::recent_event_lines(conn, stream_id, format_timestamp_ms(from)))
    for (const auto& e : *events)
      s.recent_events.push_back(event_signal_line(e.event_type, e.display_name, e.amount, e.message));
  return s;
}

ClipRange ai_clip_range(double offset, const ClipVerdict& v) {
  // At offset 600 with 45 s of duration and start_seconds_ago 0 the clip is 555 to 600. With
  // start_seconds_ago 90 it is 510 to 555. With 30 it would run from 570 to 615, but ends at 600,
  // since nothing is recorded past the decision.
  if (v.start_seconds_ago == 0) return ClipRange{std::max(0.0, offset - v.duration_seconds), offset};
  const double start = std::max(0.0, offset - v.start_seconds_ago);
  return ClipRange{start, std::min(start + v.duration_seconds, offset)};
}

awaitable<void> run_clip_loop(std::shared_ptr<AppState> state, ClipLoopTiming timing) {
  log::info("AI clip evaluator loop started");
  auto shutdown = state->shutdown_flag->subscribe();
  std::int64_t last_ai_clip_ms = 0;
  for (;;) {
    // Settings are read afresh each round but before the wait, so a change made during the wait
    // takes effect in the next round.
    const ClipLoopSettings settings = read_clip_loop_settings(*current_config(*state));
    const std::uint64_t wait_s = std::max(settings.interval_s, timing.min_interval_s);
    // The cap of 2^30 seconds keeps the multiplication into milliseconds far from overflow,
    // whatever interval is configured.
    const bool stop = co_await wait_or_shutdown(
        shutdown, timing.second * static_cast<std::int64_t>(std::min<std::uint64_t>(wait_s, 1u << 30)));
    if (stop) {
      log::info("AI clip evaluator: shutdown received");
      co_return;
    }
    if (!settings.enabled) continue;
    const auto& hooks = *state->ai_hooks;
    if (!hooks.is_live()) continue;
    // Taken before the model call and used for both the cooldown and the clip's position, so a
    // slow reply does not move the clip.
    const std::int64_t now = now_unix_ms();
    // The start value 0 lets the first round pass. With the default timing, rounds are at least
    // 120 s apart, so the default cooldown of 60 s has no effect until it is set longer than the
    // interval.
    if (now - last_ai_clip_ms < static_cast<std::int64_t>(settings.cooldown_s) * 1000) {
      log::debug("AI clip evaluator: cooldown active, skipping");
      continue;
    }
    const auto stream_id = state->current_stream_id.get();
    if (!stream_id) continue;

    ClipSignals signals;
    {
      // The analyzer's own lock is taken before the shared connection's, not under it.
      const HypeMetrics hype = hooks.hype_metrics();
      signals = co_await with_shared_db(*state, [&](db::Db& conn) {
        return gather_clip_signals(conn, *stream_id, now_unix_ms(), settings.lookback_s, hype);
      });
    }
    // Speech, hype of at least 0.1 or a recent event is each enough to go on. Audio events alone
    // are not.
    if (text::trim_unicode(signals.transcript).empty() && signals.hype < 0.1 && signals.recent_events.empty()) {
      log::debug("AI clip evaluator: no signals, skipping");
      continue;
    }
    AiContext ctx = ai_context(*state);
    const Config config = effective_config(ctx);
    log::info("AI clip evaluator: snapshot signals",
              {{"tx_len", signals.transcript.size()},
               {"tx_preview", std::string(text::utf8_first_chars(signals.transcript, 200))},
               {"hype", signals.hype},
               {"velocity", signals.velocity},
               {"sentiment", signals.sentiment},
               {"mood", signals.mood},
               {"rms_db", signals.rms_db},
               {"audio_events", signals.audio_events.size()},
               {"recent_events", signals.recent_events.size()}});
    auto verdict =
        co_await evaluate_clip_signals(ctx.llm(), config, signals, settings.lookback_s, settings.max_duration_s);
    if (!verdict) {
      log::warn("AI clip evaluation failed: " + verdict.error().message);
      continue;
    }
    log::info("AI clip evaluation result",
              {{"clip", verdict->clip}, {"confidence", verdict->confidence}, {"reason", verdict->reason}});
    // A confidence equal to the threshold passes.
    if (!verdict->clip || verdict->confidence < settings.confidence_threshold) continue;
    // Set before the cut is attempted, so a missing recording or a failed cut starts the cooldown
    // as well.
    last_ai_clip_ms = now;
    const auto anchor = hooks.recording_anchor_ms();
    // A recording that began after `now` would give a negative offset, so it is treated like no
    // recording.
    if (!anchor || now < *anchor) {
      log::warn("AI clip evaluator: no recording offset");
      continue;
    }
    const ClipRange range = ai_clip_range(static_cast<double>(now - *anchor) / 1000.0, *verdict);
    nlohmann::json meta = nlohmann::json::object();
    meta["ai_confidence"] = verdict->confidence;
    meta["ai_reason"] = verdict->reason;
    // Every argument is named: a temporary inside a co_await expression is
    // destroyed twice by this compiler.
    const std::optional<std::string> label = "ai_clip";
    const std::optional<RecordingSpan> span = RecordingSpan{range.start, range.end};
    auto cut = co_await hooks.cut_and_store_clip(TriggerType::AiDecision, label, std::move(meta), span);
    if (!cut) {
      log::warn("AI clip trigger_clip_range failed: " + cut.error().message);
      continue;
    }
    log::info("AI clip created: " + verdict->reason, {{"path", cut->file_path}, {"duration", cut->duration}});
  }
}

}  // namespace vantorel::ai
