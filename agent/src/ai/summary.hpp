#pragma once
// The AI summary of an ended stream: the stream context, one model call,
// one stream_summaries row, the stream's topics replaced by those of the
// answer, and the live event "stream-summary".
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "db/ai.hpp"
#include "model/records.hpp"

namespace vantorel::ai {

// "managed" with managed AI on, else the configured ai_provider, else "unknown".
std::string provider_label(const Config& config);

// The rows of a reply's `topics` array: integer offsets (else 0), a text
// label (else "Unknown") and a text description (else none).
std::vector<db::TopicRow> summary_topic_rows(const nlohmann::json& topics);

// Stores the answer and its topics (blocking); the stream's newest summary.
Result<std::optional<model::StreamSummary>> store_stream_summary(const std::string& db_path, std::int64_t stream_id,
                                                                 const std::string& provider, const LlmReply& reply);

// The data of "stream-summary".
std::string stream_summary_event_json(std::int64_t stream_id, const model::StreamSummary& summary);

awaitable<Status> auto_summarize_stream(AiContext ctx, std::int64_t stream_id, bool include_raid_suggestions);

// The task started when a stream ends: summarises it when ai_auto_summary
// (as set when the stream ends) is "true", and logs the outcome.
awaitable<void> run_stream_end_summary(std::shared_ptr<AppState> state, std::int64_t stream_id);

}  // namespace vantorel::ai
