#pragma once
// The statements of the AI features: the token ledger, the review columns of
// a clip, the re-cut, the stream topics and the reads of the AI clip loop and
// the stream context.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "model/records.hpp"

namespace vantorel::db {

// One ai_credit_log row; provider stays NULL.
Status insert_ai_credit(Db& db, std::string_view feature, std::string_view model,
                        std::optional<std::int64_t> prompt_tokens, std::optional<std::int64_t> completion_tokens);

Status set_clip_verdict(Db& db, std::int64_t clip_id, std::string_view verdict, std::string_view reasoning);
// Only the reasoning, for an answer that carries no verdict.
Status set_clip_reasoning(Db& db, std::int64_t clip_id, std::string_view reasoning);
Status set_clip_ai_title(Db& db, std::int64_t clip_id, std::string_view title);
Status set_clip_ai_description(Db& db, std::int64_t clip_id, std::string_view description);
// Both trim columns at once; none writes NULL.
Status set_clip_trim(Db& db, std::int64_t clip_id, std::optional<double> trim_start, std::optional<double> trim_end);
// Sets the clip's status; "approved" also clears its cloud deletion mark.
Status set_clip_status(Db& db, std::int64_t clip_id, std::string_view status);
Status set_clip_cloud_url(Db& db, std::int64_t clip_id, std::string_view cloud_url);
// The re-cut: the new file and span, the trim suggestion cleared and the
// subtitle file (made for the old span) forgotten.
Status set_clip_recut(Db& db, std::int64_t clip_id, std::string_view clip_path, double start_seconds,
                      double end_seconds);

// Replaces the topics of the stream in one transaction.
struct TopicRow {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string label;
  std::optional<std::string> description;
};
Status replace_stream_topics(Db& db, std::int64_t stream_id, const std::vector<TopicRow>& topics);

// The AI clip loop's reads over one window (from_ms: the window start).
Result<std::optional<model::SentimentMark>> latest_chat_sentiment(Db& db, std::int64_t stream_id);
Result<model::AudioLevels> audio_levels_since(Db& db, std::int64_t stream_id, std::int64_t from_ms);
// Distinct audio_events_json texts other than "[]".
Result<std::vector<std::string>> audio_event_texts_since(Db& db, std::int64_t stream_id, std::int64_t from_ms);
// Events created at or after `from` ("%Y-%m-%d %H:%M:%S"), newest first, at most 20.
Result<std::vector<model::EventLine>> recent_event_lines(Db& db, std::int64_t stream_id, std::string_view from);

// (start ms, text) of every transcription of the stream, by id.
Result<std::vector<model::IdText>> transcript_pairs(Db& db, std::int64_t stream_id);
// (stream_seconds, label) of the stream's notes, by time.
Result<std::vector<model::NoteMark>> note_marks(Db& db, std::int64_t stream_id);

}  // namespace vantorel::db
