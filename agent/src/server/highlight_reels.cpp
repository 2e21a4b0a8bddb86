// Reel production: highlight reels.
#include <fmt/format.h>

#include <cmath>

#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "ai/text.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "db/clips.hpp"
#include "db/highlight_reels.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

using json = nlohmann::json;
using model::ojson;

// The keys demanded here are a contract with make_highlight_reel, which looks up "clips" and
// "total_duration" by name. "pacing_notes" is not read on its own and survives only inside the
// stored raw text.
constexpr const char* kHighlightSystemPrompt =
    "You are a professional video editor specializing in stream highlights. Given a list of approved clips from a "
    "stream, rank and order them into an optimal highlight reel sequence. Consider pacing, emotional flow, and viewer "
    "engagement. Open strong, build tension in the middle, and end with a memorable moment. Respond ONLY in JSON "
    "with this exact structure: {\"clips\": [{\"clip_id\": <number>, \"position\": <number>, \"transition_note\": "
    "\"<string>\"}], \"total_duration\": <number>, \"pacing_notes\": \"<string>\"}";

std::string highlight_user_text(const std::vector<model::Clip>& clips) {
  std::string out = "Here are the approved clips to arrange into a highlight reel:\n\n";
  double total = 0;
  int n = 0;
  for (const auto& c : clips) {
    const double duration = c.end_seconds - c.start_seconds;
    total += duration;
    out += fmt::format("Clip {} (ID {}): {:.1f}s - {:.1f}s (duration: {:.1f}s), trigger: {}", ++n, c.id,
                       c.start_seconds, c.end_seconds, duration, c.trigger_type);
    // Optional details are left out when absent, so the model sees no empty labels.
    if (c.label) out += fmt::format(", label: \"{}\"", *c.label);
    if (c.ai_title) out += fmt::format(", ai_title: \"{}\"", *c.ai_title);
    if (c.ai_description) out += fmt::format(", ai_description: \"{}\"", *c.ai_description);
    if (c.ai_verdict) out += fmt::format(", ai_verdict: \"{}\"", *c.ai_verdict);
    out += "\n";
  }
  out += fmt::format("\nTotal clip duration: {:.1f}s ({} clips)\n", total, clips.size());
  out += "\nArrange these into the best highlight reel order. Include ALL clips.\n";
  return out;
}

// Turns JSON kept as text back into a value, so that the reply nests it as an array or object and
// not as a quoted string. Text that does not parse becomes null.
ojson parsed_or_null(const std::string& text) {
  auto parsed = model::parse_ordered_json(text);
  return parsed ? std::move(*parsed) : ojson(nullptr);
}

// JSON has no notation for NaN or infinity, so those become null like a missing value.
ojson finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? ojson(*v) : ojson(nullptr); }

// The database is used in two separate steps, one to read the clips and one to store the reel. The
// model call lies between them, so the shared connection is not held while waiting for the answer.
awaitable<Reply> make_highlight_reel(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  ai::AiContext ai_ctx = ai::ai_context(state);
  const Config config = ai::effective_config(ai_ctx);

  auto clips = co_await with_shared_db(state, [&](db::Db& conn) { return db::list_clips_for_stream(conn, stream_id); });
  if (!clips) co_return ApiError::database(clips.error());
  std::vector<model::Clip> approved;
  // Approved clips are moved out of the list, so clips must not be read after this loop.
  for (auto& c : *clips)
    if (c.status == "approved") approved.push_back(std::move(c));
  // With nothing to arrange, the request ends here: no model call is made and no row is stored.
  if (approved.empty()) co_return json_reply(R"({"message":"No approved clips found for this stream","reel":null})");

  Result<ai::LlmReply> reply = co_await ai::call_llm(ai_ctx.llm(), config, kHighlightSystemPrompt,
                                                     highlight_user_text(approved), ai::kFeatureAiTokens);
  if (!reply) {
    log::warn("AI highlight reel generation failed", {{"error", reply.error().message}});
    co_return ApiError::internal("AI highlight reel generation failed: " + reply.error().message);
  }
  const std::string& raw = reply->text;
  // The model may wrap its JSON in code fences, which would break parsing. Only the parsed copy is
  // stripped; raw keeps the answer as it came.
  auto parsed = model::parse_ordered_json(text::strip_code_fences(raw));
  // An answer that is not JSON does not fail the request. It is replaced by an empty clip list and
  // a total of 0.0, and the reel is still stored.
  ojson answer =
      parsed ? std::move(*parsed) : ojson{{"clips", ojson::array()}, {"total_duration", 0.0}, {"pacing_notes", raw}};
  std::optional<double> total;
  std::string clip_order = "[]";
  // Valid JSON can still have the wrong shape. A bare array leaves the order at "[]" and the total
  // empty, and a total given as the string "90" is ignored because it is not a number.
  if (answer.is_object()) {
    if (auto t = answer.find("total_duration"); t != answer.end() && t->is_number()) total = t->get<double>();
    if (auto c = answer.find("clips"); c != answer.end()) clip_order = model::dump(*c);
  }

  auto id = co_await with_shared_db(
      state, [&](db::Db& conn) { return db::insert_highlight_reel(conn, stream_id, clip_order, total, raw); });
  if (!id) co_return ApiError::database(id.error());
  ojson out = ojson::object();
  out["id"] = *id;
  out["stream_id"] = stream_id;
  out["clip_order"] = parsed_or_null(clip_order);
  out["total_duration"] = finite_or_null(total);
  out["raw_response"] = raw;
  co_return json_reply(model::dump(out));
}

// The lookup has three outcomes: a database error, no reel for this stream, or a record. Hence the
// double dereference below, which is valid only after both checks.
awaitable<Reply> latest_highlight_reel(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  auto plan = co_await with_shared_db(state, [&](db::Db& conn) { return db::latest_highlight_reel(conn, stream_id); });
  if (!plan) co_return ApiError::database(plan.error());
  if (!*plan) co_return json_reply(R"({"reel":null})");
  const auto& p = **plan;
  ojson out = ojson::object();
  out["id"] = p.id;
  out["stream_id"] = p.stream_id;
  // The order is stored as text and goes through the same helper as in make_highlight_reel, so
  // both replies show it in the same form.
  out["clip_order"] = parsed_or_null(p.clip_order);
  out["total_duration"] = finite_or_null(p.total_duration);
  out["raw_response"] = p.raw_response;
  out["created_at"] = p.created_at;
  co_return json_reply(model::dump(out));
}

}  // namespace

RouteGroup highlight_reel_routes() {
  // The POST handler takes only the stream id from the path, hence BodyUse::none.
  static constexpr RouteRow rows[] = {
      {"GET", "/api/streams/{id}/highlight-reel", latest_highlight_reel},
      {"POST", "/api/streams/{id}/highlight-reel", make_highlight_reel, BodyUse::none},
  };
  return {RouteOwner::reel_production, rows};
}

}  // namespace vantorel::server
