// Stream insights: AI summaries, per-stream recommendations, coaching tips
// across streams, and stream trends.
//
// The model routes read what they need under the database lock, release it,
// ask the model, and lock again to store the reply exactly as it came (code
// fence included). A reply that is not JSON is stored all the same and
// answered with nulls. The objects answered here keep their keys in
// ascending order.
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/fenced_json.hpp"
#include "ai/insights.hpp"
#include "ai/llm.hpp"
#include "ai/prompt.hpp"
#include "ai/summary.hpp"
#include "common/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "db/ai.hpp"
#include "db/analytics.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

using nlohmann::json;

// The query of GET /api/analytics/stream-trends.
struct StreamTrendsQuery {
  // Optional, so a request without `last` is valid; trend_stream_count turns the missing value
  // into a number of streams.
  model::OptI64 last;
  VANTOREL_RECORD(StreamTrendsQuery, VF(last))
};

// The summary keys a summary answer carries (thumbnail_suggestion stays in the stored reply).
constexpr std::string_view kAnalyticsSummaryKeys[] = {"title_suggestion", "summary",         "mood",         "chapters",
                                                      "topics",           "top_moments",     "social_posts", "hashtags",
                                                      "stats_highlight",  "raid_suggestions"};
// This list and the two beside it decide which parts of a model reply reach the client. None of
// their names may equal a field the handlers set themselves, such as `id` or `model`, because
// analytics_copy_keys would overwrite it.
constexpr std::string_view kAnalyticsRecommendationKeys[] = {"recommendations", "future_stream_ideas", "overall_score",
                                                             "comparison_note"};
// Tips and recommendations are stored in the same table, so the handler has to pick the list that
// fits the kind of row it asked for.
constexpr std::string_view kAnalyticsTipKeys[] = {"tips", "overall_trend"};

// Keeps the key in the answer with an explicit null, so clients see the same set of keys whether
// or not the value is known.
template <class T>
json analytics_or_null(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

// Copies each key's value from the reply object into `out`; null where the
// reply is not an object or lacks the key.
template <std::size_t N>
void analytics_copy_keys(json& out, const std::optional<json>& reply, const std::string_view (&keys)[N]) {
  for (std::string_view key : keys) {
    // Set anew for each key, so a missing key gives null and not the value of the key before it. A
    // reply of {"tips": []} gives `tips` as an empty array and `overall_trend` as null.
    json value = nullptr;
    if (reply && reply->is_object())
      if (auto it = reply->find(key); it != reply->end()) value = *it;
    out[std::string(key)] = std::move(value);
  }
}

// The part of an answer that comes from the model call just made. The three generate handlers
// start from it and add their own ids and reply keys.
json analytics_call_fields(const ai::LlmReply& reply) {
  json out = json::object();
  out["model"] = reply.model;
  out["prompt_tokens"] = analytics_or_null(reply.prompt_tokens);
  out["completion_tokens"] = analytics_or_null(reply.completion_tokens);
  return out;
}

// The counterpart of analytics_call_fields for a row read back from the database. It also carries
// the time and the provider, and here the model may be null as well.
json analytics_stored_tip(const db::PerformanceTipRow& row) {
  json out = json::object();
  out["id"] = row.id;
  out["generated_at"] = row.generated_at;
  out["provider"] = analytics_or_null(row.provider);
  out["model"] = analytics_or_null(row.model);
  out["prompt_tokens"] = analytics_or_null(row.prompt_tokens);
  out["completion_tokens"] = analytics_or_null(row.completion_tokens);
  return out;
}

// ---------------------------------------------------------------------------
// Summaries

awaitable<Reply> analytics_generate_summary(RequestContext& ctx) {
  // The body is read for its shape only: the model is always the configured one.
  auto body =
      ctx.json_body([](std::string_view text) { return model::read_json<std::optional<model::GenerateParams>>(text); });
  // Returns before any database or model work, so a malformed body costs neither.
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  // A copy, not a reference: the handler suspends several times, and the model call and the
  // provider label stored with its reply must come from the same settings even if the user changes
  // them meanwhile.
  const Config config = *current_config(state);

  // The context reads the whole stream (its clips, speech, events and
  // notes): a scan on the read side, stopped if the client leaves.
  auto context = co_await with_read_db(state, db::ReadLane::scans, ctx.client_gone(), [&](db::Db& conn) {
    return ai::build_stream_context(conn, stream_id, /*include_raid_suggestions=*/true);
  });
  // The read is finished by now, so no connection is held during the model call, which can take
  // long.
  if (!context) co_return ApiError::internal(context.error());

  auto reply = co_await ai::call_llm(ai::llm_env(state), config, std::move(context->system_text),
                                     std::move(context->user_text), ai::kFeatureAiTokens);
  if (!reply) co_return ApiError::internal(reply.error());
  // Parsing decides only what is answered and whether topics are replaced. The insert below stores
  // reply->text whatever the outcome.
  const std::optional<json> parsed = ai::read_fenced_json(reply->text);
  const std::string provider = ai::provider_label(config);

  // The lock is taken again only for this insert. The lambda may capture by reference because the
  // coroutine's frame keeps the locals alive until the co_await returns.
  auto stored = co_await with_shared_db(state, [&](db::Db& conn) {
    return db::insert_stream_summary(conn, stream_id, provider, reply->model, reply->prompt_tokens,
                                     reply->completion_tokens, reply->text);
  });
  // The client gets an error although the model has answered; the reply is then neither stored nor
  // returned, and the topics stay as they were.
  if (!stored) co_return ApiError::database(stored.error());

  if (parsed && parsed->is_object()) {
    // A reply without `topics`, or with something other than an array there, leaves the stream's
    // earlier topics in place. An empty array does go on to the replacement.
    if (auto it = parsed->find("topics"); it != parsed->end() && it->is_array()) {
      // Converted before the lock is taken, so the database is held only for the write.
      const std::vector<db::TopicRow> rows = ai::summary_topic_rows(*it);
      // One transaction: a failure keeps the earlier topics, and the summary stands.
      auto replaced = co_await with_shared_db(
          state, [&](db::Db& conn) { return db::replace_stream_topics(conn, stream_id, rows); });
      (void)replaced;
    }
  }

  json out = analytics_call_fields(*reply);
  out["stream_id"] = stream_id;
  // Uses the reply parsed earlier, so answer and topics come from the same reading. If it was not
  // JSON, the ten summary keys are null while the model and token counts are still filled in.
  analytics_copy_keys(out, parsed, kAnalyticsSummaryKeys);
  co_return json_reply(model::dump(out));
}

// Rebuilds the answer from the stored raw reply on each request, so a change to the key list
// applies to old summaries too. No model is called.
awaitable<Reply> analytics_latest_summary(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  auto row =
      co_await with_shared_db(state, [&](db::Db& conn) { return db::get_latest_stream_summary(conn, stream_id); });
  if (!row) co_return ApiError::database(row.error());
  // The query worked but the stream has no summary yet: the answer is a JSON null, not an error.
  if (!*row) co_return json_reply("null");
  const model::StreamSummary& s = **row;
  json out = json::object();
  out["id"] = s.id;
  out["stream_id"] = s.stream_id;
  out["provider"] = s.provider;
  out["model"] = s.model;
  out["prompt_tokens"] = analytics_or_null(s.prompt_tokens);
  out["completion_tokens"] = analytics_or_null(s.completion_tokens);
  // The row's created_at goes out as generated_at, the name the stored tips use as well.
  out["generated_at"] = s.created_at;
  analytics_copy_keys(out, ai::read_fenced_json(s.raw_response), kAnalyticsSummaryKeys);
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// Recommendations

// The user text of a recommendation, read under one hold of the lock.
std::expected<std::string, ApiError> analytics_recommendation_prompt(db::Db& conn, std::int64_t stream_id) {
  // `history` supplies the stats rows, and its ids select the summaries whose moods are counted
  // below.
  auto history = db::list_stream_stats_rows(conn, stream_id, ai::kRecommendationHistory);
  if (!history) return std::unexpected(ApiError::database(history.error()));
  ai::MoodCounts moods;
  // Without history there are no ids to ask for, so the query is skipped and the mood counts stay
  // at their initial values.
  if (!history->empty()) {
    std::vector<std::int64_t> ids;
    for (const auto& h : *history) ids.push_back(h.id);
    auto replies = db::list_summary_replies_of_streams(conn, ids);
    if (!replies) return std::unexpected(ApiError::database(replies.error()));
    moods = ai::count_moods(*replies);
  }
  auto latest = db::get_latest_stream_summary(conn, stream_id);
  if (!latest) return std::unexpected(ApiError::database(latest.error()));
  std::optional<std::string> summary_text;
  // The text goes into the prompt without its code fence but is not parsed, so an earlier reply
  // that was not JSON still serves as context. The std::string makes a copy that `summary_text`
  // owns.
  if (*latest) summary_text = std::string(text::strip_code_fences((*latest)->raw_response));
  // Raid suggestions are left out here, unlike in the summary's context.
  auto context = ai::build_stream_context(conn, stream_id, /*include_raid_suggestions=*/false);
  // A failure to build the context is reported as internal, the failed queries above as database
  // errors; the caller passes either on unchanged.
  if (!context) return std::unexpected(ApiError::internal(context.error()));
  return ai::recommendations_user_text(context->user_text, *history, moods, summary_text);
}

// Gathers the prompt on the read side, asks the model, then stores the reply under the shared
// lock. Each step ends the request on failure, so a row is written only for a model call that
// succeeded.
awaitable<Reply> analytics_generate_recommendations(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  const Config config = *current_config(state);

  auto user = co_await with_read_db(state, db::ReadLane::scans, ctx.client_gone(),
                                    [&](db::Db& conn) { return analytics_recommendation_prompt(conn, stream_id); });
  // Two results are nested here. The outer one fails when the read itself could not be carried
  // out; the inner one holds the ApiError that the prompt builder chose.
  if (!user) co_return ApiError::database(user.error());
  if (!*user) co_return std::move(user->error());

  auto reply = co_await ai::call_llm(ai::llm_env(state), config, std::string(ai::kRecommendationsSystem),
                                     std::move(**user), ai::kFeatureAiTokens);
  if (!reply) co_return ApiError::internal(reply.error());
  const std::string provider = ai::provider_label(config);

  // Storing the stream id with the row is what marks it as a recommendation: coaching tips go
  // through the same insert without one.
  auto id = co_await with_shared_db(state, [&](db::Db& conn) {
    return db::insert_performance_tip(conn, stream_id, reply->text, provider, reply->model, reply->prompt_tokens,
                                      reply->completion_tokens);
  });
  if (!id) co_return ApiError::database(id.error());

  json out = analytics_call_fields(*reply);
  out["id"] = *id;
  analytics_copy_keys(out, ai::read_fenced_json(reply->text), kAnalyticsRecommendationKeys);
  co_return json_reply(model::dump(out));
}

awaitable<Reply> analytics_latest_recommendations(RequestContext& ctx) {
  AppState& state = ctx.state();
  // Typed as an optional to match the query's parameter: a value asks for that stream's newest
  // row, whereas analytics_latest_tips passes nullopt for the rows across streams.
  const std::optional<std::int64_t> stream_id = ctx.id();
  auto row =
      co_await with_shared_db(state, [&](db::Db& conn) { return db::get_latest_performance_tip(conn, stream_id); });
  if (!row) co_return ApiError::database(row.error());
  if (!*row) co_return json_reply("null");
  json out = analytics_stored_tip(**row);
  // The raw reply is parsed again here; if it was not JSON, the row's own fields are still
  // answered and the four recommendation keys are null.
  analytics_copy_keys(out, ai::read_fenced_json((*row)->raw_response), kAnalyticsRecommendationKeys);
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// Coaching tips

awaitable<Reply> analytics_generate_tips(RequestContext& ctx) {
  AppState& state = ctx.state();
  const Config config = *current_config(state);

  // The summaries are copied out under the lock, which is released before the model is asked.
  auto summaries = co_await with_shared_db(
      state, [](db::Db& conn) { return db::list_recent_stream_summaries(conn, ai::kCoachingSummaries); });
  if (!summaries) co_return ApiError::database(summaries.error());
  // Checked before the model call, so too few summaries cost no tokens. With 3 of them the message
  // ends its count with "(found 3)". The 5 in the text is written by hand and has to follow
  // kCoachingMinSummaries.
  if (summaries->size() < ai::kCoachingMinSummaries)
    co_return ApiError::bad_request("Need at least 5 stream summaries to generate tips (found " +
                                    std::to_string(summaries->size()) + "). Generate more stream summaries first.");

  auto reply = co_await ai::call_llm(ai::llm_env(state), config, std::string(ai::kCoachingTipsSystem),
                                     ai::coaching_tips_user_text(*summaries), ai::kFeatureAiTokens);
  if (!reply) co_return ApiError::internal(reply.error());
  const std::string provider = ai::provider_label(config);

  auto id = co_await with_shared_db(state, [&](db::Db& conn) {
    // nullopt in place of a stream id files the row as advice across streams, which is how
    // analytics_latest_tips finds it.
    return db::insert_performance_tip(conn, std::nullopt, reply->text, provider, reply->model, reply->prompt_tokens,
                                      reply->completion_tokens);
  });
  if (!id) co_return ApiError::database(id.error());

  // Only the new row's id and the call's fields are added; the time and provider appear when the
  // tips are read back.
  json out = analytics_call_fields(*reply);
  out["id"] = *id;
  analytics_copy_keys(out, ai::read_fenced_json(reply->text), kAnalyticsTipKeys);
  co_return json_reply(model::dump(out));
}

// The newest coaching answer across streams: a recommendations row (which
// carries its stream) never hides it.
awaitable<Reply> analytics_latest_tips(RequestContext& ctx) {
  AppState& state = ctx.state();
  auto row =
      co_await with_shared_db(state, [](db::Db& conn) { return db::get_latest_performance_tip(conn, std::nullopt); });
  if (!row) co_return ApiError::database(row.error());
  if (!*row) co_return json_reply("null");
  json out = analytics_stored_tip(**row);
  analytics_copy_keys(out, ai::read_fenced_json((*row)->raw_response), kAnalyticsTipKeys);
  co_return json_reply(model::dump(out));
}

// ---------------------------------------------------------------------------
// Trends

awaitable<Reply> analytics_stream_trends(RequestContext& ctx) {
  // The raw query string is parsed into StreamTrendsQuery; one that cannot be read ends the
  // request before the database is touched.
  auto query = ctx.query_as([](std::string_view raw) { return model::read_query<StreamTrendsQuery>(raw); });
  if (!query) co_return std::move(query.error());
  AppState& state = ctx.state();
  const std::int64_t count = ai::trend_stream_count(query->last);
  // Takes the `pages` lane, unlike the whole-stream reads above, which go through `scans`. As
  // there, client_gone is passed along with the read.
  auto rows = co_await with_read_db(state, db::ReadLane::pages, ctx.client_gone(),
                                    [&](db::Db& conn) { return db::list_stream_trend_rows(conn, count); });
  if (!rows) co_return ApiError::database(rows.error());
  co_return json_reply(model::dump(ai::stream_trends(*rows)));
}

}  // namespace

// Static storage keeps the rows alive after the return, so the group may refer to them instead of
// copying. The handlers that call ctx.id() need `{id}` in their path. The two POST routes marked
// BodyUse::none never read a body; the summary POST does, so it must not carry that mark.
RouteGroup analytics_routes() {
  static constexpr RouteRow rows[] = {
      {"GET", "/api/streams/{id}/summary", analytics_latest_summary},
      {"POST", "/api/streams/{id}/summary", analytics_generate_summary},
      {"GET", "/api/streams/{id}/recommendations", analytics_latest_recommendations},
      {"POST", "/api/streams/{id}/recommendations", analytics_generate_recommendations, BodyUse::none},
      {"GET", "/api/analytics/stream-trends", analytics_stream_trends},
      {"GET", "/api/analytics/tips", analytics_latest_tips},
      {"POST", "/api/analytics/tips", analytics_generate_tips, BodyUse::none},
  };
  return {RouteOwner::stream_insights, rows};
}

}  // namespace vantorel::server
