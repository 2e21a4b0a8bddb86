/*
 * Makes one model call about a stream, keeps the answer and announces it. The context is read in
 * one database job, the model is called outside any job, and a second job stores the raw reply
 * with its topics. The event is then built from the stored row, whose raw text is parsed again for
 * the structured members. Failures travel up as results until run_stream_end_summary logs them.
 */
#include "ai/summary.hpp"

#include <type_traits>

#include "ai/fenced_json.hpp"
#include "ai/prompt.hpp"
#include "ai/text.hpp"
#include "db/ai.hpp"
#include "db/analytics.hpp"
#include "db/door.hpp"
#include "db/schema.hpp"
#include "infra/log.hpp"
#include "model/event_payloads.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

using nlohmann::json;

namespace {

// Fractions, strings and null give 0, as does a missing key. The parser holds non-negative
// integers as unsigned, so 9223372036854775808 would pass the integer test and turn negative in
// the conversion; it gives 0 instead.
std::int64_t whole_or_zero(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return 0;
  return it->get<std::int64_t>();
}

}  // namespace

// Gives one row per element, in order. An element that is no object still yields a row, labelled
// "Unknown".
std::vector<db::TopicRow> summary_topic_rows(const json& topics) {
  std::vector<db::TopicRow> rows;
  for (const auto& t : topics) {
    db::TopicRow r;
    r.label = "Unknown";
    if (t.is_object()) {
      r.start_ms = whole_or_zero(t, "start_ms");
      r.end_ms = whole_or_zero(t, "end_ms");
      if (auto it = t.find("label"); it != t.end() && it->is_string()) r.label = it->get<std::string>();
      if (auto it = t.find("description"); it != t.end() && it->is_string()) r.description = it->get<std::string>();
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// The managed switch wins over a configured provider, but only when it is exactly "true".
std::string provider_label(const Config& config) {
  if (config.ai_use_managed && *config.ai_use_managed == "true") return "managed";
  if (config.ai_provider && !config.ai_provider->empty()) return *config.ai_provider;
  return "unknown";
}

// The insert comes first and its failure ends the job, so topics are replaced only once their
// summary is stored.
Result<std::optional<model::StreamSummary>> store_stream_summary(const std::string& db_path, std::int64_t stream_id,
                                                                 const std::string& provider, const LlmReply& reply) {
  return db::run_in_job_db(db_path, [&](db::Db& conn) -> Result<std::optional<model::StreamSummary>> {
    auto id = db::insert_stream_summary(conn, stream_id, provider, reply.model, reply.prompt_tokens,
                                        reply.completion_tokens, reply.text);
    if (!id) return fail(id.error());
    // The raw text is already stored, so an unreadable reply still counts as a summary. Without a
    // topics array the earlier topics stay; an empty array replaces them with no rows.
    if (auto parsed = read_fenced_object(reply.text)) {
      auto it = parsed->find("topics");
      if (it != parsed->end() && it->is_array()) {
        // A topic replacement that fails leaves the earlier topics; the summary stands.
        if (auto st = db::replace_stream_topics(conn, stream_id, summary_topic_rows(*it)); !st)
          log::debug("failed to replace stream topics", {{"stream_id", stream_id}, {"error", st.error().message}});
      }
    }
    // Read back from the database so the caller gets the row as stored, including its creation
    // time.
    return db::get_latest_stream_summary(conn, stream_id);
  });
}

std::string stream_summary_event_json(std::int64_t stream_id, const model::StreamSummary& s) {
  model::StreamSummaryEventPayload out;
  out.completion_tokens = s.completion_tokens;
  out.generated_at = s.created_at;
  out.model = s.model;
  out.prompt_tokens = s.prompt_tokens;
  out.provider = s.provider;
  out.stream_id = stream_id;
  // The JSON members are the reply's: each takes the reply's member of its key.
  if (auto reply = read_fenced_ordered_object(s.raw_response))
    model::for_each_field(out, [&](std::string_view key, auto& member) {
      // Only members of the JSON type are taken from the reply, so a "model" or "provider" key in
      // the answer can't overwrite the stored values set above. The test is at compile time
      // because the lambda is instantiated for each field type. A key the reply lacks leaves the
      // member at its default.
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, model::ojson>) {
        auto it = reply->find(key);
        if (it != reply->end()) member = *it;
      }
    });
  return model::dump(model::to_json(out));
}

awaitable<Status> auto_summarize_stream(AiContext ctx, std::int64_t stream_id, bool include_raid_suggestions) {
  const Config config = effective_config(ctx);
  // Taken from the same config copy as the call below, so a settings change during the call can't
  // put another provider in the row.
  const std::string provider = provider_label(config);
  auto context = co_await db::with_job_db(*ctx.pool, ctx.db_path, [&](db::Db& conn) {
    return build_stream_context(conn, stream_id, include_raid_suggestions);
  });
  if (!context) co_return fail(context.error());
  auto reply = co_await call_llm(ctx.llm(), config, context->system_text, context->user_text, kFeatureAiTokens);
  if (!reply)
    co_return fail(reply.error().context("auto-summary LLM call failed for stream " + std::to_string(stream_id)));
  auto stored =
      co_await blocking(*ctx.pool, [&] { return store_stream_summary(ctx.db_path, stream_id, provider, *reply); });
  if (!stored) co_return fail(stored.error());
  if (*stored) ctx.publish(SseKind::StreamSummary, stream_summary_event_json(stream_id, **stored));
  co_return Status{};
}

// Being a task without a result, it turns any failure into a warning. An unset switch counts as
// off.
awaitable<void> run_stream_end_summary(std::shared_ptr<AppState> state, std::int64_t stream_id) {
  AiContext ctx = ai_context(*state);
  const std::optional<std::string> setting = current_config(*state)->ai_auto_summary;
  if (!setting || *setting != "true") co_return;
  auto r = co_await auto_summarize_stream(ctx, stream_id, true);
  if (r)
    log::info("auto-generated AI summary", {{"stream_id", stream_id}});
  else
    log::warn("failed to auto-generate summary", {{"stream_id", stream_id}, {"error", r.error().message}});
}

}  // namespace vantorel::ai
