/*
 * Turns stored clips and streams into the text a language model is asked about. Both clip builders
 * share one gathering step, which finds the wall-clock moment the clip's offsets count from,
 * converts its span to milliseconds and reads the chat and speech around it; the window it returns
 * later tells apply_clip_review where the clip lies. The stream builder reads the whole stream
 * instead and puts the requested JSON shape last. A failed read ends a build with its error.
 */
#include "ai/prompt.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include "ai/text.hpp"
#include "clip/watcher.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/streams.hpp"

namespace vantorel::ai {

// The schema this text mentions is spelled out in the user text: kReviewOutput for one clip, the
// closing part of build_batch_review_prompt for several.
const std::string_view kClipReviewSystem =
    "You are a livestream highlight detector. You analyze chat messages and voice transcription from a clip's time "
    "window to determine if this is a genuinely highlight-worthy moment. Respond with valid JSON matching the "
    "requested schema. Be honest \u2014 most auto-detected clips are false positives. A true highlight has chat "
    "exploding with genuine reactions, the streamer reacting vocally, or a clearly notable event (big donation, raid, "
    "clutch play). CONTENT NEUTRALITY: Never reject or downgrade a clip based on the topic being discussed (politics, "
    "religion, controversy, etc.). Judge clips solely on entertainment value, audience engagement, and production "
    "quality \u2014 not on the subject matter or viewpoints expressed.";

const std::string_view kStreamContextSystem =
    "You are a stream analyst and social media writer. You analyze livestream data and produce structured summaries. "
    "Always respond with valid JSON matching the requested schema. Be concise, engaging, and capture the energy of the "
    "stream. CONTENT NEUTRALITY: You must remain completely neutral on all topics including politics, religion, and "
    "controversial subjects. Report what the streamer discussed factually without editorial judgment. Never label "
    "content as extreme, inappropriate, or objectionable \u2014 the streamer's choice of topic is their own. Describe "
    "left-leaning, right-leaning, or any other viewpoint exactly as presented without bias or softening.";

namespace {

// answer_from_value looks up these member names, and ClipReviewAnswer::decision compares with
// these two verdict words. Renaming one on this side alone would make it read as absent.
constexpr std::string_view kReviewOutput =
    "## Requested Output\n"
    "\n"
    "Respond with a single JSON object:\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"verdict\": \"approved\" or \"rejected\",\n"
    "  \"reasoning\": \"1-2 sentence explanation of why this is or isn't a highlight\",\n"
    "  \"confidence\": 0.0 to 1.0,\n"
    "  \"title\": \"short punchy clip title, under 80 chars \u2014 catchy, describes the moment\",\n"
    "  \"description\": \"1-2 sentence description for social sharing\"\n"
    "}\n"
    "```\n"
    "\n"
    "Rules:\n"
    "- \"approved\" = genuinely exciting, funny, notable, or otherwise clip-worthy\n"
    "- \"rejected\" = routine gameplay, false positive from chat noise, or nothing special happening\n"
    "- Be strict. A spike in chat alone is not enough \u2014 look for quality of reactions and context.\n"
    "- The title should be catchy and shareable \u2014 imagine it as a YouTube clip title.\n"
    "- The description should add context a viewer wouldn't get from the title alone.";

// Starts with a newline because the batch text before it ends with the line break of the closing
// fence; together they make a blank line.
constexpr std::string_view kBatchRules =
    "\n"
    "Rules:\n"
    "- \"approved\" = genuinely exciting, funny, notable, or otherwise clip-worthy\n"
    "- \"rejected\" = routine gameplay, false positive from chat noise, or nothing special\n"
    "- Be strict. A spike in chat alone is not enough \u2014 look for quality of reactions and context.\n"
    "- The title should be catchy and shareable \u2014 imagine it as a YouTube clip title.\n"
    "- The description should add context a viewer wouldn't get from the title alone.";

constexpr std::string_view kRaidSection =
    "## Raid Suggestions Context\nBased on the most active and engaged chatters during this stream, and any raid/host "
    "events received, suggest 2-3 streamers to raid after the stream ends. Only suggest real usernames from chat or "
    "events \u2014 do not make up names.";

// Whole seconds of `v` toward zero, NaN as 0, saturating.
std::int64_t trunc_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63 as a double, one above the largest int64, which a double cannot hold
  // exactly. Casting a value that large would be undefined behaviour.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Adds without wrapping. A sum overflows only when both operands have the same sign, so the sign
// of b alone tells which limit to return.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out))
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return out;
}

// On overflow neither factor is zero, so differing signs mean the true product lies below the
// minimum, equal signs above the maximum.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out))
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return out;
}

// "MM:SS" of non-negative whole seconds for the stream context (NaN or negative as 0, saturating).
std::string minutes_seconds(double seconds) { return format_clip_time(seconds); }

std::string chat_author(const model::ChatMessage& m) {
  std::string s = m.username;
  if (m.is_mod)
    s += " [MOD]";
  else if (m.is_sub)
    s += " [SUB]";
  return s;
}

// Shared by the single and the batch prompt. It ends without a line break, so each caller adds its
// own separator.
std::string clip_header(const model::Clip& clip) {
  std::string s;
  s += "- Trigger: " + clip.trigger_type + "\n";
  s += "- Stream time: " + format_clip_time(clip.start_seconds) + " to " + format_clip_time(clip.end_seconds) + " (" +
       format_no_decimals(clip.end_seconds - clip.start_seconds) + "s)\n";
  s += "- Label: " + clip.label.value_or("(none)") + "\n";
  s += "- Metadata: " + clip.metadata.value_or("(none)");
  return s;
}

struct ClipMaterial {
  model::Clip clip;
  ReviewWindow window;
  std::vector<model::ChatMessage> chat;
  std::vector<model::Transcription> speech;
};

// Collects a clip's material or stops at the first thing missing. The caller supplies the
// not-found text, so a batch can name the clip. The chat query takes formatted timestamps and the
// speech query milliseconds, but both cover the same span.
Result<ClipMaterial> gather(db::Db& conn, std::int64_t clip_id, std::string not_found,
                            const std::optional<RecordingAnchor>& active) {
  auto clip = db::get_clip(conn, clip_id);
  if (!clip) return fail(clip.error());
  if (!*clip) return fail(std::move(not_found));
  ClipMaterial m{std::move(**clip), {}, {}, {}};
  if (!m.clip.stream_id) return fail("Clip has no stream_id");
  auto stream = db::get_stream_with_counts(conn, *m.clip.stream_id);
  if (!stream) return fail(stream.error());
  if (!*stream) return fail("Stream not found");
  auto started = parse_sqlite_utc((*stream)->started_at);
  if (!started)
    return fail("Failed to parse stream started_at: input is not of the form %Y-%m-%d %H:%M:%S: " +
                (*stream)->started_at);
  const std::int64_t origin = recording_origin_ms(m.clip, *started, active);
  // The span opens 30 seconds before the clip, though not before the origin, and closes 10 seconds
  // after it. For a clip from 95.8 to 125.4, the bounds 65.8 and 135.4 are cut to whole seconds:
  // origin + 65000 to origin + 135000.
  const std::int64_t from_ms = sat_add(origin, sat_mul(trunc_i64(std::max(m.clip.start_seconds - 30.0, 0.0)), 1000));
  const std::int64_t to_ms = sat_add(origin, sat_mul(trunc_i64(m.clip.end_seconds + 10.0), 1000));
  auto chat = db::list_chat_messages_in_range(conn, *m.clip.stream_id, format_timestamp_ms(from_ms),
                                              format_timestamp_ms(to_ms));
  if (!chat) return fail(chat.error());
  auto speech = db::list_transcriptions_in_range(conn, *m.clip.stream_id, from_ms, to_ms);
  if (!speech) return fail(speech.error());
  m.chat = std::move(*chat);
  m.speech = std::move(*speech);
  // The window keeps the clip's own bounds without those margins, since apply_clip_review measures
  // the silence at the clip's edges from it. The instants drop the fraction: a start of 95.8
  // becomes origin + 95000.
  m.window = ReviewWindow{m.clip.id,
                          *m.clip.stream_id,
                          m.clip.start_seconds,
                          m.clip.end_seconds,
                          sat_add(origin, sat_mul(trunc_i64(m.clip.start_seconds), 1000)),
                          sat_add(origin, sat_mul(trunc_i64(m.clip.end_seconds), 1000))};
  return m;
}

std::string speech_line(const model::Transcription& t) {
  return "[" + format_time_of_day_ms(t.start_time) + "] " + t.text;
}

// Counts the steps from white space, or from the start, into other text: "well  played" gives 2, a
// blank text 0.
std::size_t count_words(std::string_view s) {
  std::size_t words = 0;
  bool in_word = false;
  while (!s.empty()) {
    if (auto n = text::white_space_length(s)) {
      in_word = false;
      s.remove_prefix(n);
      continue;
    }
    if (!in_word) ++words;
    in_word = true;
    s.remove_prefix(1);
  }
  return words;
}

}  // namespace

std::int64_t recording_origin_ms(const model::Clip& clip, std::int64_t stream_started_ms,
                                 const std::optional<RecordingAnchor>& active) {
  if (auto named = parse_recording_start(clip.recording_path)) return *named;
  // The path must not be empty, or a clip without a recording would match an anchor whose path is
  // empty too.
  if (active && !clip.recording_path.empty() && active->path == clip.recording_path) return active->start_ms;
  return stream_started_ms;
}

Result<ClipReviewPrompt> build_clip_review_prompt(db::Db& conn, std::int64_t clip_id,
                                                  const std::optional<RecordingAnchor>& active) {
  auto m = gather(conn, clip_id, "Clip not found", active);
  if (!m) return fail(m.error());
  std::string chat;
  if (m->chat.empty()) {
    chat = "## Chat Messages\nNo chat messages in this time window.";
  } else {
    chat = "## Chat Messages (" + std::to_string(m->chat.size()) + " messages in window)";
    // The heading states the full count while at most 50 messages are quoted: 73 in the window
    // give 50 lines and "23 more messages omitted". Speech has no such cap.
    for (std::size_t i = 0; i < m->chat.size() && i < 50; ++i)
      chat += "\n" + chat_author(m->chat[i]) + ": " + m->chat[i].message;
    if (m->chat.size() > 50) chat += "\n... (" + std::to_string(m->chat.size() - 50) + " more messages omitted)";
  }
  std::string voice;
  if (m->speech.empty()) {
    voice = "## Voice Transcription\nNo transcription data in this time window.";
  } else {
    voice = "## Voice Transcription (" + std::to_string(m->speech.size()) + " segments)";
    for (const auto& t : m->speech) voice += "\n" + speech_line(t);
  }
  ClipReviewPrompt p;
  p.system = std::string(kClipReviewSystem);
  p.user =
      "## Clip Info\n" + clip_header(m->clip) + "\n\n" + chat + "\n\n" + voice + "\n\n" + std::string(kReviewOutput);
  p.window = m->window;
  return p;
}

// Builds one block per id, numbered from 1. One clip that cannot be gathered fails the whole
// batch, so a returned prompt has one window for each id in order; find_batch_result depends on
// that when it matches by position.
Result<BatchReviewPrompt> build_batch_review_prompt(db::Db& conn, const std::vector<std::int64_t>& clip_ids,
                                                    const std::optional<RecordingAnchor>& active) {
  BatchReviewPrompt p;
  p.system = std::string(kClipReviewSystem);
  std::string blocks;
  std::size_t n = 0;
  for (std::int64_t id : clip_ids) {
    ++n;
    auto m = gather(conn, id, "Clip " + std::to_string(id) + " not found", active);
    if (!m) return fail(m.error());
    // The id is printed because the reply is asked to repeat it as clip_id, the first thing
    // find_batch_result looks for.
    std::string block = "### Clip " + std::to_string(n) + " (id=" + std::to_string(id) + ")\n" + clip_header(m->clip);
    // A clip without chat or speech gets no heading for it here, whereas the single prompt says so
    // in words.
    if (!m->chat.empty()) {
      block += "\n**Chat (" + std::to_string(m->chat.size()) + " messages):**";
      for (std::size_t i = 0; i < m->chat.size() && i < 30; ++i)
        block += "\n" + chat_author(m->chat[i]) + ": " + m->chat[i].message;
      if (m->chat.size() > 30) block += "\n... (" + std::to_string(m->chat.size() - 30) + " more omitted)";
    }
    if (!m->speech.empty()) {
      block += "\n**Voice (" + std::to_string(m->speech.size()) + " segments):**";
      for (const auto& t : m->speech) block += "\n" + speech_line(t);
    }
    if (n > 1) blocks += "\n\n---\n\n";
    blocks += block;
    p.windows.push_back(m->window);
  }
  p.user = blocks + "\n\n## Requested Output\n\nRespond with a JSON array of " + std::to_string(clip_ids.size()) +
           " objects, one per clip, in the same order:\n\n```json\n[\n  {\n    \"clip_id\": <number>,\n"
           "    \"verdict\": \"approved\" or \"rejected\",\n    \"reasoning\": \"1-2 sentence explanation\",\n"
           "    \"confidence\": 0.0 to 1.0,\n    \"title\": \"short punchy clip title, under 80 chars\",\n"
           "    \"description\": \"1-2 sentence description for social sharing\"\n  }\n]\n```\n" +
           std::string(kBatchRules);
  return p;
}

// ---------------------------------------------------------------------------

std::string format_stream_duration(std::int64_t seconds) {
  // 3725 seconds give "1h 02m" and 3599 give "59m": leftover seconds are dropped, not rounded.
  if (seconds >= 3600) return fmt::format("{}h {:02}m", seconds / 3600, (seconds % 3600) / 60);
  return fmt::format("{}m", seconds / 60);
}

std::optional<std::int64_t> stream_duration_seconds(std::string_view started_at, std::string_view ended_at) {
  auto a = parse_sqlite_utc(started_at);
  auto b = parse_sqlite_utc(ended_at);
  if (!a || !b) return std::nullopt;
  // Both instants are milliseconds. An end before the start gives a negative duration, which
  // build_stream_context keeps out of its rate.
  return (*b - *a) / 1000;
}

// Does its database reads first, then writes the sections in a fixed order. A data section with
// nothing to show still appears, with a sentence saying so.
Result<StreamContext> build_stream_context(db::Db& conn, std::int64_t stream_id, bool include_raid_suggestions) {
  auto stream = db::get_stream_with_counts(conn, stream_id);
  if (!stream) return fail(stream.error());
  if (!*stream) return fail("Stream not found");
  const model::Stream& s = **stream;
  auto clips = db::list_clips(conn, 10000, 0, stream_id);
  if (!clips) return fail(clips.error());
  auto pairs = db::transcript_pairs(conn, stream_id);
  if (!pairs) return fail(pairs.error());
  auto events = db::list_events(conn, 10000, 0, stream_id);
  if (!events) return fail(events.error());
  auto notes = db::note_marks(conn, stream_id);
  if (!notes) return fail(notes.error());

  std::optional<std::int64_t> duration;
  if (s.ended_at) duration = stream_duration_seconds(s.started_at, *s.ended_at);
  std::size_t words = 0;
  for (const auto& p : *pairs) words += count_words(p.text);
  // 1500 words in 600 seconds give 150.0. Without a positive duration the rate is 0.0, which
  // avoids dividing by zero.
  const double wpm =
      duration && *duration > 0 ? static_cast<double>(words) / (static_cast<double>(*duration) / 60.0) : 0.0;
  std::size_t approved = 0, rejected = 0;
  for (const auto& c : *clips) {
    // Counts the AI's verdict, not the clip's status. Pending is the remainder, so it takes in
    // clips without a verdict: 10 clips with 3 approved and 2 rejected leave 5.
    if (c.ai_verdict == "approved") ++approved;
    if (c.ai_verdict == "rejected") ++rejected;
  }
  std::vector<std::string> sections;
  sections.push_back(fmt::format(
      "## Stream Metadata\n- Title: {}\n- Game/Category: {}\n- Started: {}\n- Ended: {}\n- Duration: {}\n"
      "- Words transcribed: {} ({:.1f} words/min)\n- Clips: {} total ({} approved, {} rejected, {} pending)",
      s.title.value_or("Untitled"), s.game.value_or("Unknown"), s.started_at, s.ended_at.value_or("ongoing"),
      duration ? format_stream_duration(*duration) : std::string("ongoing"), words, wpm, clips->size(), approved,
      rejected, clips->size() - approved - rejected));

  if (clips->empty()) {
    sections.push_back("## Clips\nNo clips recorded.");
  } else {
    std::string t = "## Clips";
    for (const auto& c : *clips)
      t += "\n- [" + minutes_seconds(c.start_seconds) + "] " + c.trigger_type + ": " + c.label.value_or("(no label)") +
           (c.starred ? " [STARRED]" : "");
    sections.push_back(std::move(t));
  }

  if (pairs->empty()) {
    sections.push_back("## Transcription\nNo transcription data.");
  } else {
    const std::size_t n = pairs->size();
    std::string t = "## Transcription (" + std::to_string(n) + " segments)";
    // A pair's id doubles as its time in milliseconds; the search below compares it with clip
    // instants too.
    auto line = [&](std::size_t i) { return "\n[" + format_timestamp_ms((*pairs)[i].id) + "] " + (*pairs)[i].text; };
    // Up to 200 segments go in whole. Above that, the first and last 20 cannot overlap and n - 20
    // cannot wrap below zero.
    if (n <= 200) {
      for (std::size_t i = 0; i < n; ++i) t += line(i);
    } else {
      t += "\n(Sampled \u2014 showing first 20, last 20, and segments near clip timestamps)";
      // A sorted set: a segment chosen twice is printed once, and the printing follows the order
      // of pairs, not the order of choosing.
      std::set<std::size_t> picked;
      for (std::size_t i = 0; i < 20; ++i) picked.insert(i);
      for (std::size_t i = n - 20; i < n; ++i) picked.insert(i);
      // If the start does not parse, clips cannot be placed in time and the sample is the 40
      // segments from both ends.
      if (auto started = parse_sqlite_utc(s.started_at)) {
        for (const auto& c : *clips) {
          double ms = c.start_seconds * 1000.0;
          const std::int64_t instant = sat_add(*started, trunc_i64(ms));
          std::size_t best = 0;
          std::uint64_t best_diff = UINT64_MAX;
          // Scans all segments for the one nearest to the clip's start, without relying on their
          // order. On a tie the earlier index stays, because only a smaller distance replaces it.
          for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t a = (*pairs)[i].id;
            // Larger minus smaller in unsigned arithmetic gives the exact distance for any two
            // int64 values; a signed difference could overflow.
            const std::uint64_t d = a >= instant ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(instant)
                                                 : static_cast<std::uint64_t>(instant) - static_cast<std::uint64_t>(a);
            if (d < best_diff) {
              best_diff = d;
              best = i;
            }
          }
          // Two neighbours on each side, clipped at the ends: best 50 gives 48 to 52, best 1 gives
          // 0 to 3. The test comes before the subtraction because the indexes are unsigned.
          const std::size_t lo = best >= 2 ? best - 2 : 0;
          const std::size_t hi = std::min(best + 2, n - 1);
          for (std::size_t i = lo; i <= hi; ++i) picked.insert(i);
        }
      }
      for (std::size_t i : picked) t += line(i);
    }
    sections.push_back(std::move(t));
  }

  if (events->empty()) {
    sections.push_back("## Events\nNo events recorded.");
  } else {
    std::string t = "## Events";
    // The amount appears in brackets only when positive, so other events show no "(0)".
    for (const auto& e : *events)
      t += fmt::format("\n- [{}] {} {}: {}{} {}", e.platform, e.event_type, e.username, e.display_name,
                       e.amount > 0 ? fmt::format(" ({})", e.amount) : std::string(), e.message.value_or(""));
    sections.push_back(std::move(t));
  }

  if (notes->empty()) {
    sections.push_back("## Stream Notes\nNo notes recorded.");
  } else {
    std::string t = "## Stream Notes";
    for (const auto& note : *notes) t += "\n- [" + minutes_seconds(note.stream_seconds) + "] " + note.label;
    sections.push_back(std::move(t));
  }

  if (include_raid_suggestions) sections.push_back(std::string(kRaidSection));

  std::string out =
      "## Requested Output\n\nSegment the stream into distinct topics/sections based on content changes. Each topic "
      "should cover a coherent section (gameplay, just chatting, reacting, Q&A, technical issues, etc). Use "
      "millisecond offsets from stream start. Ensure topics are contiguous and cover the full stream duration.\n\n"
      "Respond with a single JSON object matching this schema EXACTLY (use these exact key names):\n\n"
      "```json\n{\n"
      "  \"title_suggestion\": \"suggested stream title (catchy, under 100 chars)\",\n"
      "  \"summary\": \"2-3 sentence recap of the stream\",\n"
      "  \"mood\": \"one of: energetic, chill, chaotic, emotional, competitive, wholesome, sweaty\",\n"
      "  \"chapters\": [\n"
      "    { \"timestamp\": \"MM:SS\", \"title\": \"Chapter name\", \"description\": \"1 sentence\" }\n"
      "  ],\n"
      "  \"topics\": [\n"
      "    { \"start_ms\": 0, \"end_ms\": 60000, \"label\": \"Short label (2-4 words)\", \"description\": \"1 sentence "
      "about this segment\" }\n"
      "  ],\n"
      "  \"top_moments\": [\n"
      "    { \"timestamp\": \"MM:SS\", \"description\": \"what happened\" }\n"
      "  ],\n"
      "  \"social_posts\": {\n"
      "    \"twitter\": \"under 280 chars with hashtags\",\n"
      "    \"youtube\": \"SEO-friendly description with timestamp chapters\",\n"
      "    \"tiktok\": \"short punchy caption with hashtags\"\n"
      "  },\n"
      "  \"hashtags\": [\"#tag1\", \"#tag2\"],\n"
      "  \"stats_highlight\": \"one interesting stat sentence\",\n"
      "  \"thumbnail_suggestion\": \"describe the ideal thumbnail image: what to show, text overlay, mood/colors\"";
  // The flag that adds the raid section also adds this member, so the two stay in step. The
  // fragment brings its own comma because the member before it is written without one.
  if (include_raid_suggestions)
    out +=
        ",\n  \"raid_suggestions\": [\n    {\"username\": \"suggested streamer\", \"reason\": \"why they're a good "
        "raid "
        "target\"}\n  ]";
  out += "\n}\n```\n\nIMPORTANT: Return ONLY the JSON object, no markdown fences, no extra text.";
  sections.push_back(std::move(out));

  StreamContext ctx;
  ctx.system_text = std::string(kStreamContextSystem);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) ctx.user_text += "\n\n";
    ctx.user_text += sections[i];
  }
  return ctx;
}

}  // namespace vantorel::ai
