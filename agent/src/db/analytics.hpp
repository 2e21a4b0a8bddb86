#pragma once
// Stream analytics: sentiment samples, chat velocity, topics, AI summaries,
// viewer peaks, and the aggregates over many streams.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

Result<std::int64_t> insert_chat_sentiment(Db& db, std::int64_t stream_id, std::int64_t timestamp_ms, double score,
                                           std::int64_t sample_size, std::string_view source,
                                           const std::optional<std::string>& mood);
Result<std::int64_t> insert_stream_summary(Db& db, std::int64_t stream_id, std::string_view provider,
                                           std::string_view model, std::optional<std::int64_t> prompt_tokens,
                                           std::optional<std::int64_t> completion_tokens,
                                           std::string_view raw_response);

// One chat_velocity row; its id.
Result<std::int64_t> insert_chat_velocity(Db& db, std::int64_t stream_id, std::int64_t timestamp_ms,
                                          double messages_per_sec, std::int64_t unique_chatters);

// The live analyzer's writes and reads: an event marked shouted out by "ai";
// the labels of the stream's `limit` newest "ai" notes, newest first.
Status mark_event_shouted_out_by_ai(Db& db, std::int64_t event_id);
Result<std::vector<std::string>> recent_ai_note_labels(Db& db, std::int64_t stream_id, std::int64_t limit);

// The series of a stream, each also as its bound statement alone for a
// caller that steps it itself.
Result<std::vector<model::ChatSentiment>> list_chat_sentiment(Db& db, std::int64_t stream_id);  // by timestamp
Result<std::vector<model::ChatVelocity>> list_chat_velocity(Db& db, std::int64_t stream_id);    // by timestamp
Result<std::vector<model::StreamTopic>> list_stream_topics(Db& db, std::int64_t stream_id);     // by start_ms
Result<Statement> chat_sentiment_statement(Db& db, std::int64_t stream_id);
Result<Statement> chat_velocity_statement(Db& db, std::int64_t stream_id);
Result<Statement> stream_topics_statement(Db& db, std::int64_t stream_id);
Result<std::optional<model::StreamSummary>> get_latest_stream_summary(Db& db, std::int64_t stream_id);

// Platform text to the highest viewer count of the stream's snapshots.
using ViewerPeaks = std::map<std::string, std::uint32_t>;
Result<ViewerPeaks> get_peak_viewers(Db& db, std::int64_t stream_id);

Result<std::vector<model::StreamSummary>> list_recent_stream_summaries(Db& db, std::int64_t limit);  // newest id first
Result<std::vector<model::StreamTrendRow>> list_stream_trend_rows(Db& db, std::int64_t limit);  // newest stream first
// Ended streams with an id below `before_id`, newest first.
Result<std::vector<model::StreamStatsRow>> list_stream_stats_rows(Db& db, std::int64_t before_id, std::int64_t limit);

// The stored replies of every summary of these streams, newest first; a
// value that does not read as text is left out.
Result<std::vector<std::string>> list_summary_replies_of_streams(Db& db, const std::vector<std::int64_t>& stream_ids);

// One stored coaching answer: the recommendations of a stream carry its id,
// the coaching tips across streams none.
struct PerformanceTipRow {
  std::int64_t id = 0;
  std::string generated_at;
  std::string raw_response;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> prompt_tokens;
  std::optional<std::int64_t> completion_tokens;
};
Result<std::int64_t> insert_performance_tip(Db& db, std::optional<std::int64_t> stream_id,
                                            std::string_view raw_response, std::string_view provider,
                                            std::string_view model, std::optional<std::int64_t> prompt_tokens,
                                            std::optional<std::int64_t> completion_tokens);
// The newest row of the stream; without a stream, the newest row that has none.
Result<std::optional<PerformanceTipRow>> get_latest_performance_tip(Db& db, std::optional<std::int64_t> stream_id);

}  // namespace vantorel::db
