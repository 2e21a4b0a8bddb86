/*
 * Asks the model whether a window of stream signals deserves a clip and turns its answer into
 * bounded numbers. evaluate_clip_signals drives the path: the signals become prompt text, the
 * reply is parsed strictly, and the verdict is clamped before it is returned. A failed call or an
 * unreadable reply ends the path with an error instead of a default verdict.
 */
#include "ai/clip_evaluator.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ai/text.hpp"

namespace vantorel::ai {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// The keys asked for here must match ClipVerdict's json_fields, since each one is required when
// the reply is read. That is why the "nothing notable" answer also spells out all five. The lower
// duration of 45 is the floor clamp_verdict applies too.
const std::string_view kClipEvaluatorSystem =
    "You are a stream clip detector for a live stream. Analyze the signals below and decide if something "
    "clip-worthy happened in this window.\n"
    "\n"
    "Respond ONLY with JSON (no markdown, no explanation):\n"
    "{\"clip\": bool, \"confidence\": 0.0-1.0, \"reason\": \"brief explanation\", \"start_seconds_ago\": number, "
    "\"duration_seconds\": number}\n"
    "\n"
    "Guidelines:\n"
    "- duration_seconds must be between 45 and 120\n"
    "- start_seconds_ago is how far back from NOW the clip should start\n"
    "- Clip-worthy moments include: funny/memorable quotes, storytelling peaks, emotional reactions, big plays, "
    "crowd/chat reactions, surprise events, donations/raids, heated debates, genuine laughter, rage moments, "
    "wholesome interactions\n"
    "- Do NOT clip: pure silence, dead air with no speech, AFK/BRB screens\n"
    "- USE THE FULL CONFIDENCE RANGE \u2014 do not default to 0. Examples:\n"
    "  - 0.1\u20130.3: mildly interesting, streamer said something slightly funny or unusual\n"
    "  - 0.3\u20130.5: notable moment, good quote or reaction worth considering\n"
    "  - 0.5\u20130.7: strong moment, entertaining content with clear highlight potential\n"
    "  - 0.7\u20130.9: excellent moment, multiple signals align (great quote + chat reaction + energy)\n"
    "  - 0.9\u20131.0: unmissable, peak stream moment everyone would want to see\n"
    "- The transcription is the PRIMARY signal \u2014 if the streamer says something funny, interesting, emotional, or "
    "memorable, that alone can justify a clip (confidence 0.3\u20130.6)\n"
    "- Chat signals and audio events BOOST confidence when they align with transcription content\n"
    "- If nothing interesting happened, return {\"clip\": false, \"confidence\": 0, \"reason\": \"nothing notable\", "
    "\"start_seconds_ago\": 0, \"duration_seconds\": 0}";

std::string build_clip_signals_prompt(const ClipSignals& s, std::uint32_t lookback_s) {
  std::string out = "## Transcription (last " + std::to_string(lookback_s) + "s)\n" + s.transcript + "\n";
  // Audio events and recent events lose their heading when empty. Chat signals and audio metrics
  // are written regardless, so without measurements the model sees the defaults of ClipSignals,
  // such as -60.0dB.
  if (!s.audio_events.empty()) out += "\n## Audio Events\n" + joined(s.audio_events, ", ") + "\n";
  out += fmt::format(
      "\n## Chat Signals\nHype: {:.2f} | Top emote: {} | Unique users: {} | Velocity: {:.1f} msg/s\nSentiment: {:.2f} "
      "({}) \n",
      s.hype, s.top_emote, s.unique_users, s.velocity, s.sentiment, s.mood);
  out += fmt::format("\n## Audio Metrics\nRMS: {:.1f}dB | Peak: {:.1f}dB | Crest: {:.1f}dB\n", s.rms_db, s.peak_db,
                     s.crest_factor);
  if (!s.recent_events.empty()) out += "\n## Recent Events\n" + joined(s.recent_events, "\n") + "\n";
  return out;
}

Result<ClipVerdict> parse_clip_verdict(std::string_view reply) {
  auto r = model::read_json<ClipVerdict>(text::strip_code_fences(reply));
  if (!r) return fail("Failed to parse AI clip verdict: " + r.error().message + " \u2014 raw: " + std::string(reply));
  return *r;
}

ClipVerdict clamp_verdict(ClipVerdict v, double max_duration_s) {
  // std::clamp needs its lower bound not above its upper one, so a maximum of 30 is raised to 45
  // and each duration then becomes 45.
  const double max = std::isnan(max_duration_s) || max_duration_s < 45.0 ? 45.0 : max_duration_s;
  // std::clamp would let a NaN through, hence the separate test. A "no clip" reply with duration 0
  // also leaves here with 45, so callers must look at `clip` before using the duration.
  v.duration_seconds = std::isnan(v.duration_seconds) ? 45.0 : std::clamp(v.duration_seconds, 45.0, max);
  v.confidence = std::isnan(v.confidence) ? 0.0 : std::clamp(v.confidence, 0.0, 1.0);
  // Written as a negated comparison so that NaN, which fails every comparison, is set to 0 along
  // with negative values.
  if (!(v.start_seconds_ago >= 0)) v.start_seconds_ago = 0;
  return v;
}

// `config` and `signals` are references, so the caller must keep both alive until the awaited
// result arrives.
awaitable<Result<ClipVerdict>> evaluate_clip_signals(LlmEnv env, const Config& config, const ClipSignals& signals,
                                                     std::uint32_t lookback_s, double max_duration_s) {
  auto reply = co_await call_llm(env, config, std::string(kClipEvaluatorSystem),
                                 build_clip_signals_prompt(signals, lookback_s), kFeatureAiClip);
  if (!reply) co_return fail(reply.error());
  auto verdict = parse_clip_verdict(reply->text);
  if (!verdict) co_return fail(verdict.error());
  co_return clamp_verdict(*verdict, max_duration_s);
}

}  // namespace vantorel::ai
