/*
 * Drives the periodic loop that turns a live stream's recent speech, chat and platform events into
 * clips, notes, events and mood samples. Each tick reads the config fresh, passes the live checks,
 * runs the cheap local steps (emote score, chat velocity, voice commands) and then one model
 * cycle. The cycle loads a window, decides which jobs are worth asking for, builds one prompt, and
 * hands the parsed answer to one action per job. AnalyzerMemory, owned by the loop, carries the
 * cursor, cooldowns and voice-command state from tick to tick. The prompt builder and the actions
 * meet only in the JSON keys, so a key renamed on one side must be renamed on the other.
 */
#include "ai/analyzer.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "ai/analyzer_chat.hpp"
#include "ai/fenced_json.hpp"
#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "ai/text.hpp"
#include "clip/engine.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/event_builders.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/analytics.hpp"
#include "db/clips.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "db/settings.hpp"
#include "db/streams.hpp"
#include "infra/async_race.hpp"
#include "infra/log.hpp"
#include "infra/unicode.hpp"
#include "model/json.hpp"
#include "model/json_members.hpp"
#include "model/live.hpp"

namespace vantorel::ai {

using nlohmann::json;

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be local to this source.
const std::string_view kAnalyzerSystem =
    "You are a live stream analyzer. You watch the streamer's voice transcription and perform multiple detection "
    "tasks simultaneously. Respond with valid JSON only. Only include sections for tasks you were asked to perform. "
    "CONTENT NEUTRALITY: Remain completely neutral on all topics. Never flag, filter, or editorialize based on "
    "political leaning, religion, or controversial viewpoints. The streamer's choice of subject matter is their own "
    "\u2014 analyze engagement and moments objectively regardless of topic.";

namespace {
using model::member;
using model::number_member;
using model::string_member;

// The "Topic:", "Moment:", "Quote:" and "Milestone:" prefixes do more than decorate:
// split_note_label takes the text before the colon as the category, and both duplicate checks
// compare categories exactly. Rewording a prefix makes notes stored under the old one stop
// counting as similar.
constexpr std::string_view kNotesPart =
    "\n[AUTO NOTES]\n"
    "Note any of these if they occur in the transcription:\n"
    "- Topic/game changes (prefix with \U0001F4E2 Topic:)\n"
    "- Notable/funny/emotional moments (prefix with \u2B50 Moment:)\n"
    "- Memorable streamer quotes (prefix with \U0001F4AC Quote:)\n"
    "- Viewer milestones mentioned verbally (prefix with \U0001F389 Milestone:)\n"
    "Keep notes to one short sentence. Only note genuinely noteworthy things. Do not note mundane conversation.\n"
    "IMPORTANT: Return at most ONE note per category (one Topic, one Moment, one Quote, one Milestone). Do not repeat "
    "similar observations.";

// Ends without a line break because each event line is appended with its own leading one. The
// leading break, added to the one that joins the parts, leaves a blank line between sections.
constexpr std::string_view kShoutoutHead =
    "\n[SHOUTOUT DETECTION]\n"
    "Check if the streamer verbally acknowledged any of these events.\n"
    "MATCHING RULES:\n"
    "- Streamers often use SHORTENED or PARTIAL names (e.g. \"Griz\" for \"grizzlytopaz\", \"Baron\" for "
    "\"BaronOfBagels77\"). Match substrings and abbreviations.\n"
    "- If the streamer READS the donation/cheer MESSAGE TEXT aloud, that counts as acknowledgment even if they don't "
    "say the name at all.\n"
    "- Consider phonetic similarity \u2014 streamers may mispronounce usernames.\n"
    "- Look for context clues like mentioning the amount (\"500 bits\", \"$5\") near a partial name match.\n"
    "\n"
    "Events:";

constexpr std::string_view kToxicHead =
    "\n[TOXIC CHAT]\n"
    "Flag ONLY genuinely aggressive, hateful, or threatening messages directed at the streamer or at other viewers "
    "who are not causing problems.\n"
    "\n"
    "FLAG these (high severity only):\n"
    "- Direct personal attacks, slurs, or hate speech targeting the streamer\n"
    "- Threats of violence, doxxing, or swatting\n"
    "- Racist, sexist, homophobic slurs used aggressively against someone\n"
    "- Sustained targeted harassment of a specific viewer (not mutual banter)\n"
    "- Telling someone to harm themselves\n"
    "\n"
    "DO NOT FLAG any of these \u2014 they are normal in gaming/streaming chat:\n"
    "- Trash talk, banter, sarcasm, roasting between chatters\n"
    "- Game rage, frustration, mild swearing (\"this game sucks\", \"wtf\", etc.)\n"
    "- Edgy humor, copypasta, memes, emote spam\n"
    "- Criticism of gameplay or content (even harsh)\n"
    "- Arguments or disagreements between viewers (unless one-sided harassment)\n"
    "- General negativity or complaining\n"
    "\n"
    "When in doubt, DO NOT flag. Only flag if a reasonable streamer would want to take moderation action.\n"
    "Return an empty array if nothing qualifies.\n"
    "\n"
    "Recent chat:";

constexpr std::string_view kSentimentHead =
    "\n[CHAT SENTIMENT]\n"
    "Analyze the overall sentiment/mood of these chat messages. Consider emotes, tone, and context. Return a score "
    "from -1.0 (very negative) to 1.0 (very positive) and a one-word mood description (e.g. excited, bored, angry, "
    "wholesome, chaotic, chill).\n"
    "\n";

// The metric names and units here describe the tail that analyzer_transcription_line writes, so
// the two have to change together.
constexpr std::string_view kVocalPart =
    "\n[VOCAL ENERGY]\n"
    "Transcription lines may include audio metrics: {energy: RMS in dB, crest: crest factor}.\n"
    "- High energy (> -18dB) + high crest (> 4.0) = shouting/screaming/excitement\n"
    "- Moderate energy with high crest = sudden volume changes (reactions)\n"
    "- Low energy + low crest = calm speaking\n"
    "When you detect genuine vocal excitement (not just loud noise), report it as a vocal spike.\n"
    "Factor vocal intensity into moment detection for auto-notes.";

std::string chat_line(const model::ChatMessage& m) { return m.username + ": " + m.message; }

// A `last` of 0 means never, so it blocks nothing. With a spacing of 60000, last = 100000 and now
// = 130000 gives 30000 and is still recent; at now = 160000 the difference equals the spacing and
// the wait is over.
bool recent(std::int64_t last, std::int64_t now, std::int64_t spacing) { return last > 0 && now - last < spacing; }

// Written as a JSON array, such as [3,7], for the log.
std::string ids_text(const std::vector<std::int64_t>& ids) { return json(ids).dump(); }

// The stored note with the time form of "new-note", published.
void publish_new_note(const AppState& state, model::StreamNote note) {
  // Overwrites the timestamp the insert returned, in this copy only; the stored row keeps its own.
  note.timestamp = utc_seconds_text(std::chrono::system_clock::now());
  publish_note_event(state, note);
}

}  // namespace

void spawn_analyzer_clip(const std::shared_ptr<AppState>& state, TriggerType trigger, json metadata,
                         std::string failure_text) {
  // The lambda captures nothing and takes all it needs by value. Parameters are copied into the
  // coroutine frame, while captures would live in the closure object, which is gone by the time
  // the coroutine resumes after a suspension.
  auto job = [](std::shared_ptr<AppState> state, TriggerType trigger, json metadata,
                std::string failure_text) -> awaitable<void> {
    // Every argument is named: a temporary inside a co_await expression is
    // destroyed twice by this compiler.
    const std::optional<std::string> no_label;
    const std::optional<RecordingSpan> no_span;
    auto clip = co_await state->ai_hooks->cut_and_store_clip(trigger, no_label, std::move(metadata), no_span);
    if (!clip) {
      log::warn(failure_text, {{"error", clip.error().message}});
      co_return;
    }
    // A clip can be cut and still fail to be stored. The two results are separate, and only a
    // failed cut uses the caller's failure text.
    if (!clip->stored)
      log::warn("failed to store clip",
                {{"trigger", std::string(as_text(trigger))}, {"error", clip->stored.error().message}});
  };
  spawn_task(state, "analyzer clip", job(state, trigger, std::move(metadata), std::move(failure_text)),
             TaskEnd::by_design);
}

std::vector<model::ChatMessage> usable_chat(const std::vector<model::ChatMessage>& chat) {
  std::vector<model::ChatMessage> out;
  for (const auto& m : chat)
    if (is_usable_chat(m.message)) out.push_back(m);
  return out;
}

// The metric tail appears only when both values are present, for example " {energy: -18dB, crest:
// 4.2}" for -18.0 and 4.2. A line with just one of them is written as plain text.
std::string analyzer_transcription_line(const model::Transcription& t) {
  std::string line = "[" + format_time_of_day_ms(t.start_time) + "] " + t.text;
  if (t.rms_db && t.crest_factor)
    line += " {energy: " + format_no_decimals(*t.rms_db) + "dB, crest: " + fmt::format("{:.1f}", *t.crest_factor) + "}";
  return line;
}

// The model is to answer with the number after "ID", which shoutout_action checks against the
// window; the leading number is only the position in the list. A raid of 25 as the third event
// reads: 3. [ID 41] raid from "name" (25 viewers) at, followed by its creation time.
std::string analyzer_event_line(std::size_t number, const model::PlatformEvent& e) {
  std::string line = fmt::format("{}. [ID {}] {} from \"{}\"", number, e.id, e.event_type, e.display_name);
  // Amounts below 1 are left out. An event type without a unit below shows the bare number.
  if (e.amount >= 1) {
    std::string_view unit;
    if (e.event_type == "gift_sub_bomb")
      unit = " subs";
    else if (e.event_type == "resub")
      unit = " months";
    else if (e.event_type == "raid")
      unit = " viewers";
    else if (e.event_type == "bits")
      unit = " bits";
    line += fmt::format(" ({}{})", e.amount, unit);
  }
  line += " at " + e.created_at;
  if (e.message && !e.message->empty()) line += " message: \"" + *e.message + "\"";
  return line;
}

// The task flags are read twice, first for the instructions and then for the reply shape, so the
// model sees a key only for a job that was explained to it. The vocal section and the
// transcription go in whatever the flags say, and the reply shape comes last.
std::string build_analyzer_prompt(const AnalyzerWindow& w, const std::vector<model::ChatMessage>& chat,
                                  const AnalyzerTasks& tasks, std::int64_t lookback_s) {
  std::vector<std::string> parts;
  parts.emplace_back("You are analyzing a live stream. Perform the following tasks based on the recent transcription.");
  if (tasks.catch_phrases) {
    std::string p =
        "\n[CATCH PHRASES]\nDetect if the streamer said something matching or semantically similar to these catch "
        "phrases (close variations, paraphrases, or partial matches count):";
    for (std::size_t i = 0; i < w.catch_phrases.size(); ++i)
      p += fmt::format("\n{}. \"{}\"", i + 1, w.catch_phrases[i].phrase);
    parts.push_back(std::move(p));
  }
  if (tasks.shoutouts) {
    std::string p(kShoutoutHead);
    // The newest events only, so the prompt stays bounded however many wait.
    const std::size_t skip = w.events.size() > kMaxPromptEvents ? w.events.size() - kMaxPromptEvents : 0;
    // Numbering restarts at 1 after the skip: with five events too many, events[5] is shown as
    // number 1.
    for (std::size_t i = skip; i < w.events.size(); ++i) p += "\n" + analyzer_event_line(i - skip + 1, w.events[i]);
    parts.push_back(std::move(p));
  }
  if (tasks.notes) parts.emplace_back(kNotesPart);
  if (tasks.toxic_chat) {
    std::string p(kToxicHead);
    // Lists all the chat passed in, unlike the sentiment section, which has its own cap.
    for (const auto& m : chat) p += "\n" + chat_line(m);
    parts.push_back(std::move(p));
  }
  if (tasks.sentiment) {
    // Only the last 50 messages are shown, and the heading counts what is shown: 80 messages give
    // a skip of 30 and the text "50 messages".
    const std::size_t skip = chat.size() > 50 ? chat.size() - 50 : 0;
    std::string p(kSentimentHead);
    p += fmt::format("Recent chat ({} messages):", chat.size() - skip);
    for (std::size_t i = skip; i < chat.size(); ++i) p += "\n" + chat_line(chat[i]);
    parts.push_back(std::move(p));
  }
  parts.emplace_back(kVocalPart);
  {
    std::string p = fmt::format("\nRecent transcription (last {} seconds):\n", lookback_s);
    for (std::size_t i = 0; i < w.transcriptions.size(); ++i) {
      if (i) p += "\n";
      p += analyzer_transcription_line(w.transcriptions[i]);
    }
    parts.push_back(std::move(p));
  }
  {
    // Each entry is a fragment of one JSON object. The key names are the ones the action functions
    // look up, and the joined text is wrapped in braces below.
    std::vector<std::string_view> members;
    if (tasks.catch_phrases)
      members.emplace_back(R"("catch_phrase":{"matched":"phrase"|null,"excerpt":"what was said"})");
    if (tasks.shoutouts) members.emplace_back(R"("shoutouts":[id1,id2])");
    if (tasks.notes)
      members.emplace_back("\"notes\":[{\"label\":\"\U0001F4E2 Topic: switched to Valorant\",\"offset_seconds\":-15}]");
    if (tasks.toxic_chat)
      members.emplace_back(
          R"("toxic_chat":{"flagged":[{"username":"...","message":"...","reason":"...","severity":"medium|high"}]})");
    if (tasks.sentiment) members.emplace_back(R"("sentiment":{"score":-1.0,"mood":"one word"})");
    members.emplace_back(R"("vocal_spikes":[{"excerpt":"what was said","offset_seconds":-15,"intensity":"high"}])");
    std::string p = "\nRespond with JSON only:\n{" + text::join(members, ",") + "}";
    parts.push_back(std::move(p));
  }
  return text::join(parts, "\n");
}

// With an empty object as fallback, the actions find none of their keys and do nothing, so an
// unreadable reply ends the cycle quietly instead of as an error.
json read_analyzer_answer(std::string_view reply) { return read_fenced_json(reply).value_or(json::object()); }

// Only the first colon counts: "Topic: now playing: chess" gives category "Topic" and remainder
// "now playing: chess". Without a colon the whole label is the category and the remainder is
// empty.
NoteLabel split_note_label(std::string_view label) {
  const auto colon = label.find(':');
  if (colon == std::string_view::npos) return {std::string(text::trim_unicode(label)), {}};
  return {std::string(text::trim_unicode(label.substr(0, colon))),
          std::string(text::trim_unicode(label.substr(colon + 1)))};
}

// Categories must be equal, then one remainder has to contain the other, in either direction:
// "switched to chess" and "chess" under the same category are similar. The comparison is
// case-sensitive. Two empty remainders match, but an empty one never matches a filled one,
// although a plain substring search would say it does.
bool is_similar_note(const NoteLabel& note, const std::vector<NoteLabel>& recent) {
  for (const auto& r : recent) {
    if (r.category != note.category) continue;
    if (note.remainder.empty() && r.remainder.empty()) return true;
    if (!note.remainder.empty() && note.remainder == r.remainder) return true;
    if (!r.remainder.empty() && !note.remainder.empty() &&
        (r.remainder.find(note.remainder) != std::string::npos ||
         note.remainder.find(r.remainder) != std::string::npos))
      return true;
  }
  return false;
}

namespace {

void catch_phrase_action(const std::shared_ptr<AppState>& state, const json& answer, std::int64_t cycle_ms,
                         AnalyzerCooldowns& cooldowns) {
  const json* cp = member(answer, "catch_phrase");
  auto matched = cp ? string_member(*cp, "matched") : std::nullopt;
  if (!matched) {
    log::debug("analyzer: no catch phrase matches");
    return;
  }
  const std::string excerpt = string_member(*cp, "excerpt").value_or("");
  // Stamped when the match is found, not when the clip succeeds, so a clip that fails still holds
  // back the next catch-phrase job for the full spacing.
  cooldowns.last_catch_phrase_ms = cycle_ms;
  log::info("AI catch phrase detected \u2014 triggering clip", {{"phrase", *matched}, {"excerpt", excerpt}});
  json meta = json::object();
  meta["catch_phrase"] = *matched;
  meta["excerpt"] = excerpt;
  spawn_analyzer_clip(state, TriggerType::CatchPhrase, std::move(meta), "catch phrase clip trigger failed");
}

// Takes the ids the model claims were acknowledged, keeps those that belong to this window, marks
// them in the database and then announces them in one event.
awaitable<Status> shoutout_action(const std::shared_ptr<AppState>& state, const json& answer,
                                  const AnalyzerWindow& window) {
  const json* list = member(answer, "shoutouts");
  std::vector<std::int64_t> ids;
  if (list && list->is_array())
    for (const auto& v : *list) {
      // The unsigned test has to come first, because nlohmann's is_number_integer is true for
      // unsigned values too. A value above INT64_MAX, such as 9223372036854775808, would turn
      // negative in the conversion and is dropped. Strings and fractional numbers are ignored.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) ids.push_back(v.get<std::int64_t>());
      } else if (v.is_number_integer()) {
        ids.push_back(v.get<std::int64_t>());
      }
    }
  if (ids.empty()) {
    log::debug("analyzer: no shoutout matches");
    co_return Status{};
  }
  // A model can return an id that was not in the prompt; without this filter such an id could mark
  // an unrelated event as shouted out.
  std::vector<std::int64_t> kept;
  for (auto id : ids)
    if (std::any_of(window.events.begin(), window.events.end(),
                    [&](const model::PlatformEvent& e) { return e.id == id; }))
      kept.push_back(id);
  if (kept.empty()) co_return Status{};
  log::info("AI shoutout detection: matched events", {{"matched", ids_text(kept)}});
  // The job's lambda holds references to locals. They stay valid because this coroutine's frame is
  // kept while it waits for the job.
  auto applied = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Status {
    for (auto id : kept) VTRY(db::mark_event_shouted_out_by_ai(conn, id));
    return {};
  });
  if (!applied) co_return fail(applied.error());
  // Published only after the marks went through, so listeners do not hear of a shout-out whose
  // marking failed.
  publish_event(*state, shoutout_detected_event(kept));
  co_return Status{};
}

awaitable<Status> notes_action(const std::shared_ptr<AppState>& state, const json& answer, std::int64_t cycle_ms,
                               std::int64_t stream_id, AnalyzerCooldowns& cooldowns) {
  const json* notes = member(answer, "notes");
  if (!notes || !notes->is_array() || notes->empty()) co_return Status{};
  // A non-empty array starts the spacing even if each note in it is later skipped as a repeat.
  cooldowns.last_notes_ms = cycle_ms;
  // Read before the database job, so time spent waiting for the database does not shift the notes'
  // positions.
  const double uptime = clip_engine_status(*state->clip_engine).session_uptime_s;
  // Enforces the prompt's limit of one note per category by keeping the first and dropping later
  // ones. Items without a label share the empty category here and are skipped before the insert.
  std::vector<json> kept;
  std::vector<std::string> categories;
  for (const auto& n : *notes) {
    const std::string label = string_member(n, "label").value_or("");
    std::string category = split_note_label(label).category;
    if (std::find(categories.begin(), categories.end(), category) != categories.end()) continue;
    categories.push_back(std::move(category));
    kept.push_back(n);
  }
  auto stored = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Status {
    // Loaded once and not extended in the loop below. That is enough, since the notes in `kept`
    // already differ in category and so cannot be similar to each other.
    std::vector<NoteLabel> recent;
    for (const auto& l : VTRY(db::recent_ai_note_labels(conn, stream_id, 50))) recent.push_back(split_note_label(l));
    for (const auto& n : kept) {
      auto label = string_member(n, "label");
      if (!label) continue;
      if (is_similar_note(split_note_label(*label), recent)) {
        log::debug("AI note skipped: similar recent note exists", {{"label", *label}});
        continue;
      }
      // Offsets are normally negative, counted back from now: an uptime of 600 with -15 gives 585,
      // and an uptime of 10 gives -5, which becomes 0. The negated comparison also turns NaN into
      // 0, which `secs <= 0` would let through.
      double secs = uptime + number_member(n, "offset_seconds");
      if (!(secs > 0)) secs = 0;
      auto note = VTRY(db::insert_stream_note(conn, stream_id, secs, *label, "ai"));
      // Each note is published right after its own insert, so a failure on a later note does not
      // hold back the events of earlier ones.
      publish_new_note(*state, std::move(note));
      log::info("AI auto note", {{"label", *label}, {"stream_seconds", secs}});
    }
    return {};
  });
  co_return stored;
}

void vocal_spike_action(const std::shared_ptr<AppState>& state, const json& answer, std::int64_t cycle_ms,
                        AnalyzerCooldowns& cooldowns) {
  // The spacing is tested here and not among the task flags because the prompt asks for vocal
  // spikes in each cycle; an answer that comes too soon is simply ignored.
  if (recent(cooldowns.last_vocal_spike_ms, cycle_ms, kVocalSpikeSpacingMs)) return;
  const json* spikes = member(answer, "vocal_spikes");
  if (!spikes || !spikes->is_array() || spikes->empty()) return;
  // Set before a usable excerpt is looked for, so a non-empty array without one also starts the
  // spacing.
  cooldowns.last_vocal_spike_ms = cycle_ms;
  auto index = model::first_item_with_excerpt(*spikes);
  if (!index) return;
  const json& spike = (*spikes)[*index];
  // A const operator[] needs the key to exist and get throws on a non-string, so this read relies
  // on first_item_with_excerpt having chosen an item with a text excerpt. The other fields are
  // optional and have defaults.
  const std::string excerpt = spike["excerpt"].get<std::string>();
  const std::string intensity = string_member(spike, "intensity").value_or("medium");
  const double offset = number_member(spike, "offset_seconds");
  log::info("AI vocal spike detected \u2014 triggering clip", {{"excerpt", excerpt}, {"intensity", intensity}});
  json meta = json::object();
  meta["excerpt"] = excerpt;
  meta["intensity"] = intensity;
  // JSON has no form for NaN or infinity, so such an offset is stored as an explicit null.
  meta["offset_seconds"] = std::isfinite(offset) ? json(offset) : json(nullptr);
  meta["source"] = "ai_analyzer";
  publish_event(*state, vocal_spike_event(excerpt, intensity));
  spawn_analyzer_clip(state, TriggerType::VocalSpike, std::move(meta), "vocal spike clip trigger failed");
}

// Only logs and publishes: nothing is written to the database, and no cooldown limits it. Entries
// without a username or a message are dropped, since there would be nothing to point at.
void toxic_chat_action(const AppState& state, const json& answer, std::int64_t cycle_ms) {
  const json* toxic = member(answer, "toxic_chat");
  const json* flagged = toxic ? member(*toxic, "flagged") : nullptr;
  if (!flagged || !flagged->is_array()) return;
  for (const auto& f : *flagged) {
    const std::string username = string_member(f, "username").value_or("");
    const std::string message = string_member(f, "message").value_or("");
    const std::string reason = string_member(f, "reason").value_or("");
    // The prompt offers only medium and high, so "low" here marks an entry where the model gave no
    // severity.
    const std::string severity = string_member(f, "severity").value_or("low");
    if (username.empty() || message.empty()) continue;
    log::info("AI toxic chat detected", {{"username", username}, {"severity", severity}, {"reason", reason}});
    publish_event(state, toxic_chat_event(username, message, reason, severity, cycle_ms));
  }
}

awaitable<Status> sentiment_action(const std::shared_ptr<AppState>& state, const json& answer, std::int64_t cycle_ms,
                                   std::int64_t stream_id, std::size_t usable) {
  const json* s = member(answer, "sentiment");
  if (!s) co_return Status{};
  double score = number_member(*s, "score");
  // A score of 3.5 becomes 1.0, while NaN and both infinities become a neutral 0.0. The finite
  // test is needed because clamp passes NaN through unchanged.
  score = std::isfinite(score) ? std::clamp(score, -1.0, 1.0) : 0.0;
  const std::string mood = string_member(*s, "mood").value_or("neutral");
  const auto sample = static_cast<std::int64_t>(usable);
  log::info("LLM chat sentiment analyzed", {{"score", score}, {"mood", mood}, {"sample_size", sample}});
  auto stored = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Result<std::int64_t> {
    return db::insert_chat_sentiment(conn, stream_id, cycle_ms, score, sample, "llm", mood);
  });
  if (!stored) co_return fail(stored.error());
  // Sent after the insert succeeded, with the same cycle time and values as the stored sample.
  publish_event(*state, chat_sentiment_event(stream_id, cycle_ms, score, sample, "llm", mood));
  co_return Status{};
}

}  // namespace

// The order matters on failure: if marking shout-outs fails, the notes, vocal spikes, toxic chat
// and sentiment of this answer are lost, while a catch-phrase clip has already been started.
// Cooldowns set before the failure stay set.
awaitable<Status> act_on_analyzer_answer(const std::shared_ptr<AppState>& state, const json& answer,
                                         const AnalyzerTasks& tasks, const AnalyzerActionInput& in,
                                         AnalyzerCooldowns& cooldowns) {
  if (tasks.catch_phrases) catch_phrase_action(state, answer, in.cycle_ms, cooldowns);
  if (tasks.shoutouts) {
    auto st = co_await shoutout_action(state, answer, *in.window);
    if (!st) co_return st;
  }
  if (tasks.notes) {
    auto st = co_await notes_action(state, answer, in.cycle_ms, in.stream_id, cooldowns);
    if (!st) co_return st;
  }
  vocal_spike_action(state, answer, in.cycle_ms, cooldowns);
  if (tasks.toxic_chat) toxic_chat_action(*state, answer, in.cycle_ms);
  if (tasks.sentiment) {
    auto st = co_await sentiment_action(state, answer, in.cycle_ms, in.stream_id, in.usable_chat_count);
    if (!st) co_return st;
  }
  co_return Status{};
}

awaitable<Status> run_analyzer_cycle(const std::shared_ptr<AppState>& state, const model::AnalyzerConfig& config,
                                     std::int64_t stream_id, AnalyzerMemory& memory) {
  auto loaded = co_await blocking(state->pool, [&] {
    return load_analyzer_inputs_job(state->db_path, stream_id, config.lookback_window_s, config.catch_phrases_enabled,
                                    config.shoutout_enabled, true);
  });
  if (!loaded) co_return fail(loaded.error());
  const AnalyzerWindow& window = *loaded;
  // From here on "chat" means the filtered messages, so unusable ones neither trigger a model call
  // nor count in the sample size.
  const std::vector<model::ChatMessage> chat = usable_chat(window.chat);

  // Taking back() as the highest id requires each list to be in ascending id order. An empty list
  // counts as 0, which can never look newer than the cursor.
  const AnalyzerCursor seen{window.transcriptions.empty() ? 0 : window.transcriptions.back().id,
                            chat.empty() ? 0 : chat.back().id, window.events.empty() ? 0 : window.events.back().id};
  AnalyzerCursor& cursor = memory.cursor;
  // One new item of any kind is enough to go on: a cursor of 120/45/7 against 120/46/7 runs the
  // cycle because of the single new chat message.
  if (seen.transcription_id <= cursor.transcription_id && seen.chat_message_id <= cursor.chat_message_id &&
      seen.event_id <= cursor.event_id) {
    log::debug("analyzer: no new data since last cycle, skipping LLM call");
    co_return Status{};
  }

  // One flag per input that has content: speech, usable chat, open events and configured catch
  // phrases.
  const bool T = !window.transcriptions.empty(), C = !chat.empty(), E = !window.events.empty(),
             P = !window.catch_phrases.empty();
  // One time is used for the cooldown tests, the cooldown stamps and the samples, so a slow model
  // call does not stretch the spacing.
  const std::int64_t cycle_ms = now_unix_ms();
  const AnalyzerCooldowns& cd = memory.cooldowns;
  AnalyzerTasks tasks;
  tasks.catch_phrases =
      config.catch_phrases_enabled && P && !recent(cd.last_catch_phrase_ms, cycle_ms, kCatchPhraseSpacingMs);
  tasks.shoutouts = config.shoutout_enabled && E;
  tasks.notes = config.auto_notes_enabled && T && !recent(cd.last_notes_ms, cycle_ms, kNotesSpacingMs);
  tasks.toxic_chat = config.toxic_detection_enabled && C;
  tasks.sentiment = C;
  // Usable chat alone justifies a call, because sentiment is then asked for. Without chat there
  // must be speech and at least one of the three speech jobs; vocal spikes alone are not enough.
  // With only speech and notes still cooling down, the cycle ends here with the cursor unmoved, so
  // the same speech still counts as new on the next tick.
  if (!C && !(T && (tasks.catch_phrases || tasks.shoutouts || tasks.notes))) co_return Status{};

  const std::string user = build_analyzer_prompt(window, chat, tasks, config.lookback_window_s);
  AiContext ctx = ai_context(*state);
  const Config effective = effective_config(ctx);
  auto reply = co_await call_llm(ctx.llm(), effective, std::string(kAnalyzerSystem), user, kFeatureAiTokens);
  if (!reply) co_return fail("LLM analyzer call failed: " + reply.error().message);
  // Moved before the answer is read or acted on, so an unreadable reply or a failed action is not
  // followed by a second model call on the same data. A failed call returns above and leaves the
  // window to be tried again.
  cursor = seen;

  const json answer = read_analyzer_answer(reply->text);
  // Holds a pointer to the window, which lives in `loaded` in this frame and so outlasts the
  // awaited actions.
  AnalyzerActionInput input{stream_id, cycle_ms, &window, chat.size()};
  auto acted = co_await act_on_analyzer_answer(state, answer, tasks, input, memory.cooldowns);
  co_return acted;
}

// Joining the texts lets a phrase match across a break between transcriptions: "clip" followed by
// "that" matches "clip that". It is a plain substring search, so "clip" is also found inside
// "eclipse". When several commands match, the list order decides, not which was spoken first.
std::optional<std::size_t> match_voice_command(const std::vector<model::VoiceCommand>& commands,
                                               const std::vector<model::Transcription>& window) {
  std::string joined;
  for (std::size_t i = 0; i < window.size(); ++i) {
    if (i) joined += ' ';
    joined += window[i].text;
  }
  const std::string text = unicode::to_lower(joined);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    // Searching for an empty string succeeds at position 0, so without this test a blank phrase
    // could fire on any speech. Trimming serves this test only; the search uses the phrase with
    // its spaces.
    if (text::trim_unicode(commands[i].phrase).empty()) continue;
    if (text.find(unicode::to_lower(commands[i].phrase)) != std::string::npos) return i;
  }
  return std::nullopt;
}

awaitable<Status> detect_voice_commands(const std::shared_ptr<AppState>& state, std::int64_t stream_id,
                                        const model::AnalyzerConfig& config, VoiceCommandMemory& memory) {
  const std::int64_t now = now_unix_ms();
  // Tested before loading, so a tick within the pause costs no database read. Speech heard
  // meanwhile is not marked as seen and can still fire afterwards if the look-back reaches it.
  if (recent(memory.last_fired_ms, now, kVoiceCommandPauseMs)) co_return Status{};
  auto inputs = co_await blocking(
      state->pool, [&] { return load_voice_commands_job(state->db_path, stream_id, config.lookback_window_s); });
  if (!inputs) co_return fail(inputs.error());
  if (!inputs->config || !inputs->config->enabled || inputs->commands.empty()) co_return Status{};
  // Speech a command already fired on is not searched again.
  std::vector<model::Transcription> fresh;
  // The transcriptions are moved out, so inputs->transcriptions must not be read after this loop.
  // The commands stay intact, and `cmd` refers into them below.
  for (auto& t : inputs->transcriptions)
    if (t.id > memory.last_transcription_id) fresh.push_back(std::move(t));
  if (fresh.empty()) co_return Status{};
  auto index = match_voice_command(inputs->commands, fresh);
  if (!index) co_return Status{};
  const model::VoiceCommand& cmd = inputs->commands[*index];
  // Both fields are set before the action runs, so a failed note or an unknown action still uses
  // up the utterance and starts the pause. The id is that of the newest fresh line, not of the
  // line that matched.
  memory.last_fired_ms = now;
  memory.last_transcription_id = fresh.back().id;
  log::info("voice command detected in transcription", {{"phrase", cmd.phrase}, {"action", cmd.action}});
  if (cmd.action == "clip") {
    json meta = json::object();
    meta["source"] = "voice_command_detection";
    meta["voice_command"] = cmd.phrase;
    spawn_analyzer_clip(state, TriggerType::VoiceCommand, std::move(meta), "voice command clip trigger failed");
  } else if (cmd.action == "note") {
    // There is no offset to apply here, so the note is placed at the moment of detection, slightly
    // after the words were spoken.
    const double secs = clip_engine_status(*state->clip_engine).session_uptime_s;
    const std::string label = "\U0001F3A4 Voice: " + cmd.phrase;
    auto note = co_await db::with_job_db(state->pool, state->db_path, [&](db::Db& conn) -> Result<model::StreamNote> {
      return db::insert_stream_note(conn, stream_id, secs, label, "voice_command");
    });
    if (!note) co_return fail(note.error());
    publish_new_note(*state, std::move(*note));
  } else {
    log::warn("unknown voice command action", {{"action", cmd.action}});
  }
  co_return Status{};
}

// The config is read again on each tick, so changed settings take effect without a restart, at the
// latest after the current sleep.
awaitable<std::int64_t> run_analyzer_tick(const std::shared_ptr<AppState>& state, AnalyzerMemory& memory) {
  std::optional<model::AnalyzerConfig> config;
  {
    auto row = co_await with_shared_db(*state, [&](db::Db& conn) { return db::get_analyzer_config(conn); });
    // A failed read and a missing row are treated alike: nothing runs, and the next try comes
    // after 10 seconds.
    if (!row || !*row) co_return 10;
    config = **row;
  }
  // A configured interval of 2, 0 or a negative number becomes 5, which keeps the loop from
  // spinning.
  const std::int64_t sleep = std::max<std::int64_t>(config->check_interval_s, 5);
  if (!config->enabled) co_return sleep;
  const auto stream_id = state->current_stream_id.get();
  if (!stream_id) co_return sleep;
  if (!is_live(*state->clip_engine)) co_return sleep;

  // The four steps are independent: each failure is logged and the next step still runs. Voice
  // commands come before the model cycle, so they do not wait for the model's reply.
  auto sentiment = co_await score_emote_sentiment(*state, *stream_id);
  if (!sentiment) log::warn("emote sentiment scoring failed", {{"error", sentiment.error().message}});
  auto velocity = co_await snapshot_chat_velocity(*state, *stream_id);
  if (!velocity) log::warn("velocity snapshot failed", {{"error", velocity.error().message}});
  auto voice = co_await detect_voice_commands(state, *stream_id, *config, memory.voice);
  if (!voice) log::warn("voice command detection failed", {{"error", voice.error().message}});
  auto cycle = co_await run_analyzer_cycle(state, *config, *stream_id, memory);
  if (!cycle) log::warn("analyzer cycle failed", {{"error", cycle.error().message}});
  co_return sleep;
}

// Takes the state by value so the coroutine frame shares ownership for as long as the loop runs.
awaitable<void> run_analyzer(std::shared_ptr<AppState> state, AnalyzerTiming timing) {
  auto shutdown = state->shutdown_flag->subscribe();
  // Starts from zero with each run, so the first cycle sees the whole look-back window as new and
  // no cooldown is active.
  AnalyzerMemory memory;
  for (;;) {
    const std::int64_t n = co_await run_analyzer_tick(state, memory);
    // The wait starts after the tick has finished, so the real period is the interval plus the
    // tick's own duration. The cap of 1073741824 keeps the multiplication within 64 bits however
    // large the configured interval is. Shutdown is acted on only here, so a tick in progress is
    // completed first.
    const bool stop = co_await wait_or_shutdown(shutdown, timing.second * std::min<std::int64_t>(n, 1 << 30));
    if (stop) {
      log::info("analyzer: shutdown received");
      co_return;
    }
  }
}

}  // namespace vantorel::ai
