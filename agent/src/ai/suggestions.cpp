/*
 * Turns live chat and speech figures into coaching suggestions, with one long-running loop driving
 * one run at a time. A run samples the analyzer, picks the first trigger that holds, gathers
 * context from the database, asks the model and publishes what it could read from the reply. The
 * trigger, prompt and reply functions are plain functions of their arguments; all state kept
 * between runs sits in the SuggestionsMemory owned by the loop. Runs are awaited one after
 * another, so that memory needs no lock.
 */
#include "ai/suggestions.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ai/fenced_json.hpp"
#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "ai/text.hpp"
#include "clip/chat_analyzer.hpp"
#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "db/analytics.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

using nlohmann::json;

const std::string_view kSuggestionsSystem =
    "You are a live stream coach. The streamer's engagement metrics indicate an opportunity to improve the stream. "
    "Based on the provided context (recent chat messages, transcription, and statistics), generate actionable "
    "suggestions. Respond with valid JSON only. IMPORTANT TONE: The streamer is likely busy (gaming, performing, "
    "creating). Keep suggestions casual and low-pressure. Never use urgent language like 'immediately', 'right now', "
    "or 'before it's too late'. Never guilt-trip about missed donations, subs, or events \u2014 the streamer may not "
    "have seen them yet. Suggest topics to naturally bring up when there's a lull, not demands to act on instantly. "
    "CONTENT NEUTRALITY: Remain completely neutral on all topics. Never filter or editorialize based on political "
    "leaning, religion, or controversial viewpoints. Focus purely on engagement and entertainment value.";

// The new sample goes in before the old ones are dropped, so at least one is left and the divisor
// is never zero. A sample exactly 120000 ms old still counts. With 1.0 at 0 ms, 0.4 at 60000 and
// 0.1 at 125000 the cutoff is 5000, the first is dropped and the mean is 0.25.
float VelocityHistory::update(std::int64_t now_ms, float velocity) {
  samples.push_back({now_ms, velocity});
  std::erase_if(samples, [&](const Sample& s) { return s.time_ms < now_ms - 120000; });
  float sum = 0;
  for (const auto& s : samples) sum += s.velocity;
  return sum / static_cast<float>(samples.size());
}

SuggestionTrigger manual_trigger() { return {"manual", "Manually triggered by user"}; }

// Fires below half the average: with an average of 0.8, a velocity of 0.3 fires and 0.4 does not.
// An average of 0.1 or less is too quiet to count as a drop. The average includes this run's
// sample, so the first sample of a history can't fire, being its own average.
std::optional<SuggestionTrigger> velocity_drop_trigger(const SuggestionFigures& f) {
  if (!(f.average > 0.1f && f.velocity < f.average * 0.5f)) return std::nullopt;
  return SuggestionTrigger{"velocity_drop",
                           fmt::format("Chat velocity dropped to {:.2f} (avg {:.2f})", f.velocity, f.average)};
}

// A score of exactly -0.3 does not fire, nor does a stream without any score yet.
std::optional<SuggestionTrigger> sentiment_dip_trigger(std::optional<double> newest_score) {
  if (!newest_score || !(*newest_score < -0.3)) return std::nullopt;
  return SuggestionTrigger{"sentiment_dip",
                           fmt::format("Chat sentiment dipped to {:.2f} (threshold {:.1f})", *newest_score, -0.3)};
}

// The 30 in the text is a literal, while the real window is the 30000 ms that generate_suggestions
// queries; change both together.
std::optional<SuggestionTrigger> dead_air_trigger(bool speech_in_last_30s, float velocity) {
  if (speech_in_last_30s || !(velocity < 0.05f)) return std::nullopt;
  return SuggestionTrigger{"dead_air",
                           fmt::format("No transcription for {}s and low chat velocity ({:.3f})", 30, velocity)};
}

// A last_clip_ms of 0 skips the recency test, so hype before the first clip can fire. A clip cut
// 59999 ms ago still holds the trigger back, one cut 60000 ms ago does not.
std::optional<SuggestionTrigger> hype_uncaptured_trigger(const SuggestionFigures& f) {
  if (!(f.hype > 0.7f)) return std::nullopt;
  if (f.last_clip_ms > 0 && f.now_ms - f.last_clip_ms < 60000) return std::nullopt;
  return SuggestionTrigger{"hype_uncaptured", fmt::format("Hype score {:.2f} sustained with no recent clip", f.hype)};
}

// Sections are separated by blank lines. Missing sentiment drops its section, whereas missing
// speech or chat is stated in words, so the model is told of the silence.
std::string build_suggestions_prompt(const SuggestionTrigger& trigger, const SuggestionFigures& f,
                                     const std::vector<model::ChatSentiment>& sentiment,
                                     const std::vector<model::Transcription>& transcriptions,
                                     const std::vector<model::ChatMessage>& chat) {
  std::vector<std::string> sections;
  sections.push_back(
      fmt::format("Trigger: {} \u2014 {}\nCurrent stats: velocity={:.2f} (2min avg={:.2f}), hype_score={:.2f}",
                  trigger.kind, trigger.reason, f.velocity, f.average, f.hype));
  if (!sentiment.empty()) {
    std::string s = "Recent sentiment:\n";
    for (std::size_t i = 0; i < sentiment.size() && i < 5; ++i) {
      if (i) s += "\n";
      s += fmt::format("  score={:.2f} source={} mood={}", sentiment[i].score, sentiment[i].source,
                       sentiment[i].mood.value_or("?"));
    }
    sections.push_back(std::move(s));
  }
  if (transcriptions.empty()) {
    sections.emplace_back("No recent transcription available.");
  } else {
    std::string s = "Recent transcription (last 2 min):\n";
    for (std::size_t i = 0; i < transcriptions.size(); ++i) {
      if (i) s += "\n";
      s += "[" + format_time_of_day_ms(transcriptions[i].start_time) + "] " + transcriptions[i].text;
    }
    sections.push_back(std::move(s));
  }
  if (chat.empty()) {
    sections.emplace_back("No recent chat messages.");
  } else {
    std::string s = fmt::format("Recent chat ({} messages):\n", chat.size());
    for (std::size_t i = 0; i < chat.size(); ++i) {
      if (i) s += "\n";
      s += fmt::format("[{}] {}: {}", chat[i].platform, chat[i].username, chat[i].message);
    }
    sections.push_back(std::move(s));
  }
  // The two keys asked for here are the ones read_suggestions looks up; renaming one side alone
  // would leave its list empty.
  sections.emplace_back(
      "\nBased on the trigger and context above, suggest ways the streamer can boost engagement right now.\n"
      "Respond with JSON only:\n"
      "{\n"
      "\"talking_points\": [\"topic or thing the streamer could talk about or react to\"],\n"
      "\"engagement_prompts\": [\"question or call-to-action the streamer could say to chat\"]\n"
      "}\n"
      "Return 1-3 items per array. Be specific and actionable based on what's actually happening in the stream.");
  return text::join(sections, "\n\n");
}

SuggestionLists read_suggestions(std::string_view reply) {
  SuggestionLists out;
  auto parsed = read_fenced_object(reply);
  if (!parsed) return out;
  // Each array is read on its own, so a missing or mistyped one does not cost the other. Items
  // that aren't strings are skipped: ["a", 3, "b"] gives two entries.
  auto strings = [&](const char* key, std::vector<std::string>& into) {
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_array()) return;
    for (const auto& v : *it)
      if (v.is_string()) into.push_back(v.get<std::string>());
  };
  strings("talking_points", out.talking_points);
  strings("engagement_prompts", out.engagement_prompts);
  return out;
}

namespace {

// The switch of the analyzer settings row; on when the row is missing or unreadable.
bool suggestions_switched_on(db::Db& conn) {
  auto row = db::get_analyzer_config(conn);
  if (!row || !*row) return true;
  return (*row)->suggestions_enabled;
}

// Rows that one database job collects for build_suggestions_prompt, in the orders that function
// expects.
struct SuggestionContext {
  std::vector<model::Transcription> transcriptions;  // oldest first
  std::vector<model::ChatMessage> chat;              // newest first
  std::vector<model::ChatSentiment> sentiment;       // newest first, at most 5
};

}  // namespace

// Every quiet exit returns a success status, so the monitor logs a warning only for real failures.
// The database lambdas capture locals by reference, which holds because each job is awaited before
// this coroutine goes on.
awaitable<Status> generate_suggestions(const std::shared_ptr<AppState>& state, SuggestionsMemory& memory, bool manual) {
  if (!is_live(*state->clip_engine)) co_return Status{};
  const auto stream = state->current_stream_id.get();
  if (!stream) co_return Status{};
  // One copy of the id serves all queries below, so a stream change during an await can't mix two
  // streams in one prompt.
  const std::int64_t stream_id = *stream;
  // The switch is read anew on each run, before the figures are taken, so runs while it is off add
  // nothing to the velocity history.
  auto on = co_await db::with_job_db(state->pool, state->db_path,
                                     [&](db::Db& conn) -> Result<bool> { return suggestions_switched_on(conn); });
  if (!on) co_return fail(on.error());
  if (!*on) {
    log::debug("AI suggestions are switched off");
    co_return Status{};
  }

  SuggestionFigures f;
  f.now_ms = now_unix_ms();
  {
    // Both figures are copied under one lock so they belong together; the lock is released before
    // the next co_await.
    std::lock_guard lk(state->chat_analyzer->mutex);
    f.hype = state->chat_analyzer->hype_score;
    f.velocity = state->chat_analyzer->velocity_factor;
  }
  // This comes before the cooldown test, so the average keeps following the chat during a
  // cooldown; manual runs add a sample too.
  f.average = memory.history.update(f.now_ms, f.velocity);

  std::optional<SuggestionTrigger> trigger;
  if (manual) {
    trigger = manual_trigger();
  } else {
    // Zero means no suggestion yet and lets the first run through. After one at 1000000 ms,
    // automatic runs stay quiet until 1120000.
    if (memory.last_suggestion_ms > 0 && f.now_ms - memory.last_suggestion_ms < kSuggestionCooldownMs)
      co_return Status{};
    // The first trigger that holds wins and the rest are not tested. The velocity test needs no
    // query, so it goes first; the sentiment and speech queries run only when what precedes them
    // did not fire.
    trigger = velocity_drop_trigger(f);
    if (!trigger) {
      auto newest =
          co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Result<std::optional<double>> {
            auto rows = VTRY(db::list_chat_sentiment(conn, stream_id));
            if (rows.empty()) return std::optional<double>{};
            // The list is oldest first, so its last row is the newest score.
            return std::optional<double>{rows.back().score};
          });
      if (!newest) co_return fail(newest.error());
      trigger = sentiment_dip_trigger(*newest);
    }
    if (!trigger) {
      auto speech = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Result<bool> {
        auto rows = VTRY(db::list_transcriptions_in_range(conn, stream_id, f.now_ms - 30000, f.now_ms));
        return !rows.empty();
      });
      if (!speech) co_return fail(speech.error());
      trigger = dead_air_trigger(*speech, f.velocity);
    }
    if (!trigger) {
      // Filled in only here, since no earlier trigger reads it.
      f.last_clip_ms = last_clip_time_ms(*state->clip_engine);
      trigger = hype_uncaptured_trigger(f);
    }
    if (!trigger) co_return Status{};
  }
  log::info("AI suggestions trigger fired", {{"trigger", trigger->kind}, {"reason", trigger->reason}});
  // Set before the model call, so a failed call or an empty answer also starts the cooldown
  // instead of being retried on the next tick. Manual runs start it as well.
  memory.last_suggestion_ms = f.now_ms;

  auto context = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Result<SuggestionContext> {
    SuggestionContext c;
    c.transcriptions = VTRY(db::list_transcriptions_in_range(conn, stream_id, f.now_ms - 120000, f.now_ms));
    c.chat = VTRY(db::list_recent_chat_messages(conn, stream_id, 100));
    std::reverse(c.chat.begin(), c.chat.end());
    auto all = VTRY(db::list_chat_sentiment(conn, stream_id));
    // Walks back from the newest row and stops at five, which gives the newest-first order of the
    // prompt.
    for (auto it = all.rbegin(); it != all.rend() && c.sentiment.size() < 5; ++it) c.sentiment.push_back(*it);
    return c;
  });
  if (!context) co_return fail(context.error());
  const std::string user =
      build_suggestions_prompt(*trigger, f, context->sentiment, context->transcriptions, context->chat);

  AiContext ctx = ai_context(*state);
  const Config effective = effective_config(ctx);
  auto reply = co_await call_llm(ctx.llm(), effective, std::string(kSuggestionsSystem), user, kFeatureAiTokens);
  if (!reply) co_return fail("AI suggestions LLM call failed: " + reply.error().message);

  SuggestionLists lists = read_suggestions(reply->text);
  // One filled list is enough to publish; only a reply with both empty is dropped.
  if (lists.talking_points.empty() && lists.engagement_prompts.empty()) {
    log::debug("AI suggestions: LLM returned empty suggestions, skipping broadcast");
    co_return Status{};
  }
  log::info("AI suggestions generated", {{"talking_points", lists.talking_points.size()},
                                         {"engagement_prompts", lists.engagement_prompts.size()},
                                         {"trigger", trigger->kind}});
  // The event carries the time of publishing, not f.now_ms, because the model call lies between
  // the two.
  publish_event(*state, ai_suggestions_event(lists.talking_points, lists.engagement_prompts, trigger->reason,
                                             trigger->kind, now_unix_ms()));
  co_return Status{};
}

namespace {

// Ends with the next raise of the manual trigger; a closed trigger raises
// nothing more. A wait that loses its race takes nothing: a raise that comes
// meanwhile stays in the signal for the try_take() at the top of the loop.
awaitable<void> next_raise(Signal& trigger) {
  // A closed trigger must not return: it would win the race at once and be taken for a manual
  // request on every pass of the loop.
  const bool raised = co_await trigger.wait();
  if (!raised) co_await wait_forever();
}

}  // namespace

awaitable<void> run_suggestions_monitor(std::shared_ptr<AppState> state, SuggestionsTiming timing) {
  auto shutdown = state->shutdown_flag->subscribe();
  auto ex = co_await asio::this_coro::executor;
  Signal& trigger = *state->suggestions_trigger;
  SuggestionsMemory memory;
  asio::steady_timer timer(ex);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    // The change has to be taken even when the flag still reads false, or it would stay pending
    // and end every later wait at once.
    if (change_pending(shutdown)) {
      take_change(shutdown);
      if (shutdown.borrow() || shutdown.is_closed()) break;
    }
    // Raises that come while a run is busy collapse into one.
    bool manual = trigger.try_take();
    if (!manual) {
      timer.expires_at(next_tick);
      // The index follows the order of the operands: 0 is the tick, 1 a raise, 2 a shutdown
      // change. Reordering them means changing the tests below.
      auto r = co_await (timer.async_wait(use_awaitable) || next_raise(trigger) || until_change(shutdown));
      if (r.index() == 2) continue;  // taken at the top of the loop
      manual = r.index() == 1;
    }
    if (manual) {
      log::info("manual AI suggestions trigger received");
      auto st = co_await generate_suggestions(state, memory, true);
      if (!st) log::warn("AI suggestions manual cycle failed", {{"error", st.error().message}});
      // Skips the tick advance below, so a manual run leaves the automatic schedule as it was.
      continue;
    }
    // Counted from the previous tick, not from now. With a 5 s period, a run from 0 to 12 s is
    // followed at once by the ticks due at 5 and 10, then by the one at 15.
    next_tick += timing.period;
    auto st = co_await generate_suggestions(state, memory, false);
    if (!st) log::warn("AI suggestions cycle failed", {{"error", st.error().message}});
  }
  log::info("suggestions monitor: shutdown received");
}

}  // namespace vantorel::ai
