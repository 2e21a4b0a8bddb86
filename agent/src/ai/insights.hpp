#pragma once
// The insights the dashboard asks for over stored streams: the prompts of the
// per-stream recommendations and of the coaching tips across streams, and the
// stream trends worked out from the stored rows (no model call).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/records.hpp"

namespace vantorel::ai {

// The system texts of the recommendations and of the coaching tips.
extern const std::string_view kRecommendationsSystem;
extern const std::string_view kCoachingTipsSystem;

// The streams a recommendation is compared with.
inline constexpr std::int64_t kRecommendationHistory = 10;
// The summaries the coaching tips read, and the fewest they need.
inline constexpr std::int64_t kCoachingSummaries = 10;
inline constexpr std::size_t kCoachingMinSummaries = 5;

// (mood, how many summaries name it), most named first.
using MoodCounts = std::vector<std::pair<std::string, std::int64_t>>;

// The text `mood` of a stored summary reply (fences allowed); none otherwise.
std::optional<std::string> summary_mood(std::string_view raw_response);
// The moods of the given stored replies, counted and ordered.
MoodCounts count_moods(const std::vector<std::string>& raw_responses);

// The user text of a recommendation: the stream's own context text, the
// comparison with the earlier streams, the stream's newest summary (fences
// removed) when it has one, and the answer format.
std::string recommendations_user_text(std::string_view context_user_text,
                                      const std::vector<model::StreamStatsRow>& history, const MoodCounts& moods,
                                      const std::optional<std::string>& latest_summary);

// The user text of the coaching tips over the summaries, newest first.
std::string coaching_tips_user_text(const std::vector<model::StreamSummary>& summaries);

// The count of streams a trends request covers: `last` kept within 1..100, 30 without it.
std::int64_t trend_stream_count(std::optional<std::int64_t> last);
// Whole seconds from start to end, each "%Y-%m-%dT%H:%M:%SZ" or "%Y-%m-%d %H:%M:%S";
// 0 for a running stream, an unreadable time or an end before the start.
std::int64_t trend_duration_seconds(std::string_view started_at, const std::optional<std::string>& ended_at);
// The trends answer over the rows, newest stream first.
nlohmann::json stream_trends(const std::vector<model::StreamTrendRow>& rows);

}  // namespace vantorel::ai
