/*
 * Builds the prompts for stream recommendations and coaching tips, and computes the trend figures
 * for a list of streams. Stored model replies are the shared source: summary_mood reads the mood
 * from one, and both the mood ranking and the trends rely on it, so they skip the same unusable
 * replies. Bad stored data does not stop a result: times that can't be read count as zero
 * duration, and replies that can't be parsed are quoted or passed over. The functions keep no
 * state between calls.
 */
#include "ai/insights.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "ai/fenced_json.hpp"
#include "ai/prompt.hpp"
#include "common/text.hpp"
#include "infra/utc_time.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

using nlohmann::json;

// Sets the coach's role and tone only. The schema it mentions is kRecommendationsFormat, which
// recommendations_user_text puts at the end of the user text, so the two belong together.
const std::string_view kRecommendationsSystem =
    "You are a livestream coach. You analyze stream data and compare it with the streamer's history to give "
    "specific, actionable improvement tips. Be encouraging but honest. Reference specific moments by timestamp when "
    "possible. Always respond with valid JSON matching the requested schema. CONTENT NEUTRALITY: You must remain "
    "completely neutral on all topics including politics, religion, and controversial subjects. Report what the "
    "streamer discussed factually without editorial judgment.";

// Here the reply's structure is part of the system text, so coaching_tips_user_text adds no schema
// of its own.
const std::string_view kCoachingTipsSystem =
    "You are an expert streaming coach who analyzes stream performance data to provide actionable tips. You look at "
    "patterns across multiple streams to identify what works well and what could be improved. Be specific and "
    "evidence-based in your recommendations. Respond ONLY in JSON with this exact structure: "
    R"({"tips": [{"category": "<engagement|timing|content|growth|consistency>", "tip": "<actionable tip>", )"
    R"("evidence": "<data-backed reasoning>"}], "overall_trend": "<1-2 sentence overall assessment>"})";

namespace {

// The FORMAT delimiter is needed: the text holds a closing parenthesis directly followed by a
// quote, as after "under 60 chars", and that pair would end a plain raw string.
constexpr std::string_view kRecommendationsFormat = R"FORMAT(## Requested Output

Respond with a single JSON object matching this schema EXACTLY:

```json
{
  "recommendations": [
    {
      "category": "chat_engagement | pacing | content | community | technical",
      "title": "Short headline (under 60 chars)",
      "detail": "1-2 sentences explaining what happened and what to try differently",
      "timestamp": "MM:SS or null (reference a specific moment if applicable)",
      "trend": "improving | declining | new | null (based on historical comparison)"
    }
  ],
  "future_stream_ideas": [
    {
      "title": "Short idea title (under 60 chars)",
      "description": "1-2 sentences on why this would work, referencing stream data",
      "based_on": "content | chat_interest | trending | community_request"
    }
  ],
  "overall_score": 7,
  "comparison_note": "1 sentence comparing this stream to the streamer's recent history"
}
```

Rules:
- Provide 5-10 specific, actionable recommendations
- Categories: chat_engagement (interacting with chat), pacing (stream flow, dead air, breaks), content (what worked, what didn't), community (raids, subs, community building), technical (audio, video, setup)
- Use "trend" only when historical data supports it; use null if no clear trend
- overall_score: 1-10 where 10 is perfect
- Be encouraging but honest — specific > generic
- Reference timestamps from the stream data when possible
- Provide 3-5 future stream ideas based on what resonated with chat, topics that got the most engagement, community requests noticed in chat, and content gaps. Each idea should be specific and actionable, not generic. based_on categories: content (builds on what worked), chat_interest (topics chat was excited about), trending (timely/trending topics related to stream content), community_request (things chat explicitly asked for)
- IMPORTANT: Return ONLY the JSON object, no markdown fences, no extra text.)FORMAT";

// A figure with `decimals` digits after the point, an exact tie to the even digit.
std::string insights_fixed(double value, int decimals) {
  // With one decimal 0.25 becomes "0.2" and 0.75 becomes "0.8". snprintf never writes past the
  // buffer; a longer number would be cut.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// The first `count` characters of `text` (a character begins at every byte
// that is not a UTF-8 continuation byte).
// Milliseconds of "%Y-%m-%dT%H:%M:%SZ", the whole text matching.
std::optional<std::int64_t> insights_parse_iso_utc(std::string_view text) {
  // The full form with two-digit fields has exactly 20 characters. strptime alone would also take
  // shorter fields such as a one-digit month, so the length is tested first.
  if (text.size() != 20) return std::nullopt;
  // strptime needs a terminated string, which a string_view does not promise.
  std::string s(text);
  struct tm t {};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%SZ", &t);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  return static_cast<std::int64_t>(timegm(&t)) * 1000;
}

// Tries the ISO form first, then the SQLite form, so the two ends of a stream may be written
// differently and still be subtracted.
std::optional<std::int64_t> insights_parse_trend_time(std::string_view text) {
  if (auto t = insights_parse_iso_utc(text)) return t;
  return parse_sqlite_utc(text);
}

}  // namespace

// Gives none when the reply is not a JSON object, has no "mood", or holds something other than
// text there. The text is returned unchanged, so "Hype" and "hype" are different moods to the
// callers.
std::optional<std::string> summary_mood(std::string_view raw_response) {
  auto reply = read_fenced_object(raw_response);
  if (!reply) return std::nullopt;
  auto it = reply->find("mood");
  if (it == reply->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

MoodCounts count_moods(const std::vector<std::string>& raw_responses) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& raw : raw_responses)
    if (auto mood = summary_mood(raw)) ++counts[*mood];
  MoodCounts out(counts.begin(), counts.end());
  // The map delivers moods in name order and the stable sort keeps that order among equal counts:
  // calm 2, hype 3, tense 2 becomes hype, calm, tense. The output is thus the same whatever order
  // the replies came in.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// The parts follow a fixed order: the stream's own context, the history, the existing summary if
// there is one, and last the output format. Moods are shown only when there is history to compare
// with.
std::string recommendations_user_text(std::string_view context_user_text,
                                      const std::vector<model::StreamStatsRow>& history, const MoodCounts& moods,
                                      const std::optional<std::string>& latest_summary) {
  std::string out(context_user_text);
  out += fmt::format("\n\n## Historical Comparison (Last {} streams)\n", history.size());
  if (history.empty()) {
    out += "No previous streams available for comparison.\n";
  } else {
    std::int64_t seconds = 0, chats = 0, clips = 0, approved = 0, words = 0, raids = 0, subs = 0, bits = 0;
    for (const auto& s : history) {
      std::int64_t d = 0;
      auto a = parse_sqlite_utc(s.started_at);
      auto b = parse_sqlite_utc(s.ended_at);
      // A stream with an unreadable time, or one that ends before it starts, adds 0 seconds, while
      // its chats, clips and other counts are still added.
      if (a && b) d = std::max<std::int64_t>(0, (*b - *a) / 1000);
      seconds += d;
      chats += s.chat_count;
      clips += s.clip_count;
      approved += s.approved_count;
      words += s.word_count;
      raids += s.raid_count;
      subs += s.sub_count;
      bits += s.bits_total;
    }
    // Not zero here, because the empty history was handled above.
    const double n = static_cast<double>(history.size());
    // The rate is taken over all streams together, so long streams weigh more than short ones: 600
    // messages in 7200 s give 5.0 per minute. A total of 0 seconds gives 0 instead of a division
    // by zero.
    const double per_min = seconds > 0 ? static_cast<double>(chats) / static_cast<double>(seconds) * 60.0 : 0.0;
    const double avg_seconds = static_cast<double>(seconds) / n;
    out += "- Avg chat messages/min: " + insights_fixed(per_min, 1) + "\n";
    out += "- Avg clips/stream: " + insights_fixed(static_cast<double>(clips) / n, 1) + "\n";
    out += "- Avg AI-approved clips/stream: " + insights_fixed(static_cast<double>(approved) / n, 1) + "\n";
    out += "- Avg words transcribed/stream: " + insights_fixed(static_cast<double>(words) / n, 0) + "\n";
    out += "- Avg duration: " + format_stream_duration(static_cast<std::int64_t>(avg_seconds)) + "\n";
    out += fmt::format("- Total raids: {}\n- Total subs: {}\n- Total bits: {}\n", raids, subs, bits);
    if (!moods.empty()) {
      out += "- Mood distribution: ";
      for (std::size_t i = 0; i < moods.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}({})", moods[i].first, moods[i].second);
      }
      out += "\n";
    }
  }
  if (latest_summary) out += "\n## Existing AI Summary for This Stream\n" + *latest_summary + "\n";
  out += "\n\n";
  out += kRecommendationsFormat;
  return out;
}

std::string coaching_tips_user_text(const std::vector<model::StreamSummary>& summaries) {
  std::string out = "Analyze these recent stream summaries and provide performance tips.\n\n";
  std::size_t n = 0;
  for (const auto& s : summaries) {
    out += fmt::format("--- Stream {} (ID: {}, Date: {}) ---\n", ++n, s.stream_id, s.created_at);
    auto parsed = read_fenced_json(s.raw_response);
    // Three cases: an unparsable reply is quoted up to 500 characters, which keeps the prompt
    // short; an object contributes the fields known below; any other JSON value leaves just the
    // heading line.
    if (!parsed) {
      out += "Raw: ";
      out += text::utf8_first_chars(s.raw_response, 500);
      out += "\n";
    } else if (parsed->is_object()) {
      const json& o = *parsed;
      if (auto it = o.find("mood"); it != o.end() && it->is_string()) out += "Mood: " + it->get<std::string>() + "\n";
      if (auto it = o.find("summary"); it != o.end() && it->is_string())
        out += "Summary: " + it->get<std::string>() + "\n";
      // Top moments and stats are written as JSON whatever their type, while mood, summary and
      // title must be text to be used.
      if (auto it = o.find("top_moments"); it != o.end()) out += "Top Moments: " + model::dump(*it) + "\n";
      if (auto it = o.find("stats_highlight"); it != o.end()) out += "Stats: " + model::dump(*it) + "\n";
      if (auto it = o.find("chapters"); it != o.end() && it->is_array()) {
        // The number is the array's full size. Entries without a text title are skipped below, so
        // five chapters with one untitled give "5 segments" and four lines.
        out += fmt::format("Chapters: {} segments\n", it->size());
        for (const auto& ch : *it) {
          if (!ch.is_object()) continue;
          auto title = ch.find("title");
          if (title == ch.end() || !title->is_string()) continue;
          auto game = ch.find("game");
          out += "  - " + title->get<std::string>() + " (" +
                 (game != ch.end() && game->is_string() ? game->get<std::string>() : std::string("unknown")) + ")\n";
        }
      }
      if (auto it = o.find("title_suggestion"); it != o.end() && it->is_string())
        out += "Title: " + it->get<std::string>() + "\n";
    }
    out += "\n";
  }
  out += fmt::format("Based on these {} streams, identify patterns and provide 3-7 specific, actionable tips.\n",
                     summaries.size());
  out +=
      "Focus on: engagement patterns, optimal stream duration, content that works best, consistency patterns, and "
      "growth opportunities.\n";
  return out;
}

// No request means 30 streams; others are brought into 1 to 100, so 0 becomes 1 and 500 becomes
// 100.
std::int64_t trend_stream_count(std::optional<std::int64_t> last) {
  if (!last) return 30;
  return std::clamp<std::int64_t>(*last, 1, 100);
}

std::int64_t trend_duration_seconds(std::string_view started_at, const std::optional<std::string>& ended_at) {
  // A stream without an end time has no duration yet and counts as 0, as do unreadable times and
  // an end before the start.
  if (!ended_at) return 0;
  auto a = insights_parse_trend_time(started_at);
  auto b = insights_parse_trend_time(*ended_at);
  if (!a || !b) return 0;
  return std::max<std::int64_t>(0, (*b - *a) / 1000);
}

json stream_trends(const std::vector<model::StreamTrendRow>& rows) {
  json streams = json::array();
  json moods = json::object();
  std::int64_t total_clips = 0, total_seconds = 0;
  for (const auto& r : rows) {
    const std::int64_t seconds = trend_duration_seconds(r.started_at, r.ended_at);
    std::optional<std::string> mood;
    if (r.raw_response) mood = summary_mood(*r.raw_response);
    total_clips += r.clip_count;
    total_seconds += seconds;
    json s = json::object();
    s["id"] = r.id;
    // Absent values are written as null rather than left out, so each stream entry has the same
    // keys.
    s["title"] = r.title ? json(*r.title) : json(nullptr);
    s["started_at"] = r.started_at;
    s["duration_seconds"] = seconds;
    s["clip_count"] = r.clip_count;
    s["mood"] = mood ? json(*mood) : json(nullptr);
    s["game"] = r.game ? json(*r.game) : json(nullptr);
    streams.push_back(std::move(s));
    if (mood) {
      // Indexing creates a null member the first time a mood is seen, which is read as 0 before
      // adding 1. Streams without a mood are not in the distribution, so its counts can add up to
      // less than total_streams.
      auto& count = moods[*mood];
      count = (count.is_null() ? 0 : count.get<std::int64_t>()) + 1;
    }
  }
  const auto n = static_cast<std::int64_t>(rows.size());
  json out = json::object();
  out["streams"] = std::move(streams);
  out["mood_distribution"] = std::move(moods);
  out["total_clips"] = total_clips;
  out["total_streams"] = n;
  // Whole seconds, fraction dropped: 100 s over 3 streams gives 33. Streams with duration 0 are
  // part of the divisor. The test on `n` covers an empty list, which gives 0 for both averages.
  out["avg_duration_seconds"] = n ? total_seconds / n : 0;
  out["avg_clips_per_stream"] = n ? static_cast<double>(total_clips) / static_cast<double>(n) : 0.0;
  return out;
}

}  // namespace vantorel::ai
