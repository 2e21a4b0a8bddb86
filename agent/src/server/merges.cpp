// Clip library: merge suggestions and merges.
#include <nlohmann/json.hpp>

#include <set>

#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "core/task_spawner.hpp"
#include "db/ai.hpp"
#include "db/clips.hpp"
#include "db/sqlite.hpp"
#include "infra/log.hpp"
#include "library/merge.hpp"
#include "model/json.hpp"
#include "model/json_read.hpp"
#include "model/request_bodies.hpp"
#include "server/routes.hpp"

namespace vantorel::server {

namespace {

// Turns the clips of one stream into stored merge suggestions: it groups them into clusters, drops
// the clusters already known, asks the model for a title and reasoning per remaining cluster, and
// stores each result before it goes on to the next.
awaitable<Reply> suggest_merges(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  auto clips = co_await with_shared_db(state, [&](db::Db& conn) { return db::list_clips_for_stream(conn, stream_id); });
  if (!clips) co_return ApiError::database(clips.error());
  const auto kept = library::mergeable_clips(*clips);
  // A merge needs two clips, so this case answers with an empty list and a message, not with an
  // error.
  if (kept.size() < 2) co_return json_reply(R"({"message":"Not enough clips to suggest merges","suggestions":[]})");
  const auto clusters = library::cluster_clips(kept);
  if (clusters.empty()) co_return json_reply(R"({"message":"No nearby clips found to merge","suggestions":[]})");

  // Gathers the clip_ids texts of listed and of accepted suggestions. A cluster counts as known
  // when its text is equal, so clip_ids_text must keep the form that is stored; a cluster that
  // gained a clip has another text and is suggested anew.
  auto known = co_await with_shared_db(state, [&](db::Db& conn) -> Result<std::set<std::string>> {
    auto rows = db::list_merge_suggestions(conn, stream_id);
    if (!rows) return fail(rows.error());
    std::set<std::string> ids;
    for (const auto& r : *rows) ids.insert(r.clip_ids);
    auto accepted = db::accepted_merge_clip_ids(conn, stream_id);
    if (!accepted) return fail(accepted.error());
    for (auto& a : *accepted) ids.insert(std::move(a));
    return ids;
  });
  if (!known) co_return ApiError::database(known.error());

  ai::AiContext ai_ctx = ai::ai_context(state);
  const Config config = ai::effective_config(ai_ctx);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& cluster : clusters) {
    const std::string ids = library::clip_ids_text(cluster);
    // Skipped before the model call, so a repeated request spends no tokens on clusters it already
    // has.
    if (known->count(ids)) continue;
    const auto range = library::cluster_range(cluster);
    const double start = range.first, end = range.second;
    library::MergeAnswer answer;
    Result<ai::LlmReply> reply = co_await ai::call_llm(ai_ctx.llm(), config, std::string(library::kMergeSystemPrompt),
                                                       library::merge_user_text(cluster), "ai_tokens");
    if (reply) {
      answer = library::read_merge_answer(reply->text);
    } else {
      // A failed model call does not fail the request: the suggestion is stored with the default
      // title, and its reasoning carries the error.
      log::warn("AI merge suggestion failed, using defaults", {{"error", reply.error().message}});
      answer = {std::string(library::kDefaultMergeTitle), "AI unavailable: " + reply.error().message};
    }
    auto id = co_await with_shared_db(state, [&](db::Db& conn) {
      return db::insert_merge_suggestion(conn, stream_id, ids, start, end, answer.title, answer.reasoning);
    });
    // Suggestions stored in earlier rounds stay when this one fails; a later request finds them in
    // known and goes on with the rest.
    if (!id) co_return ApiError::database(id.error());
    nlohmann::json ids_json = nlohmann::json::array();
    for (const auto& c : cluster) ids_json.push_back(c.id);
    out.push_back({{"clip_ids", ids_json},
                   {"id", *id},
                   {"reasoning", answer.reasoning},
                   {"status", "pending"},
                   {"stream_id", stream_id},
                   {"suggested_end", end},
                   {"suggested_start", start},
                   {"title", answer.title}});
  }
  // The list holds only what this request added, so it is empty when each cluster was already
  // known.
  co_return json_reply(model::dump(nlohmann::json{{"suggestions", out}}));
}

awaitable<Reply> get_merge_suggestions(RequestContext& ctx) {
  AppState& state = ctx.state();
  const std::int64_t stream_id = ctx.id();
  auto rows = co_await with_shared_db(state, [&](db::Db& conn) { return db::list_merge_suggestions(conn, stream_id); });
  if (!rows) co_return ApiError::database(rows.error());
  co_return json_reply(model::serialize_merge_suggestions(*rows));
}

awaitable<Reply> update_merge_suggestion(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view text) { return model::read_json<model::UpdateSuggestionBody>(text); });
  if (!body) co_return std::move(body.error());
  AppState& state = ctx.state();
  const std::int64_t id = ctx.id();
  const std::string status_json = "{\"ok\":true,\"status\":" + json_quote(body->status) + "}";

  // Everything is checked before anything changes; "accepted" moves only a
  // pending suggestion, so a second acceptance starts no second merge.
  struct Accepted {
    // Set when the request is already answered; when empty, job is filled and the merge has to be
    // started.
    std::optional<Reply> answer;
    library::MergeJob job;
  };
  auto outcome = co_await with_shared_db(state, [&](db::Db& conn) -> Accepted {
    Accepted a;
    auto s = db::get_merge_suggestion(conn, id);
    if (!s) {
      a.answer = ApiError::database(s.error());
      return a;
    }
    if (!*s) {
      a.answer = ApiError::not_found("Merge suggestion not found");
      return a;
    }
    const model::ClipMergeSuggestion& sug = **s;
    // Other statuses are just stored and start no job.
    if (body->status != "accepted") {
      if (auto u = db::set_merge_suggestion_status(conn, id, body->status); !u)
        a.answer = ApiError::database(u.error());
      else
        a.answer = json_reply(status_json);
      return a;
    }
    if (sug.status != "pending") {
      a.answer = ApiError::conflict("Merge suggestion is " + sug.status + ", not pending");
      return a;
    }
    // Text that cannot be parsed counts as no clips: the loop is skipped, recording stays empty
    // and the request ends as a bad request.
    const auto ids = db::parse_clip_ids(sug.clip_ids).value_or(std::vector<std::int64_t>{});
    std::optional<std::string> recording;
    for (std::int64_t clip_id : ids) {
      auto c = db::get_clip(conn, clip_id);
      if (!c) {
        a.answer = ApiError::database(c.error());
        return a;
      }
      if (!*c || (*c)->recording_path.empty()) {
        a.answer = ApiError::bad_request("No recording path found for clips");
        return a;
      }
      // The first clip sets the recording and later ones must match it, since the job carries a
      // single recording path: paths a, a, b fail at the third clip.
      if (recording && *recording != (*c)->recording_path) {
        a.answer = ApiError::bad_request("Clips come from different recordings");
        return a;
      }
      recording = (*c)->recording_path;
    }
    if (!recording) {
      a.answer = ApiError::bad_request("No recording path found for clips");
      return a;
    }
    auto claimed = db::claim_merge_suggestion(conn, id, "accepted");
    if (!claimed) {
      a.answer = ApiError::database(claimed.error());
      return a;
    }
    // The claim has the last word: only a successful one leads to a job, even if the status read
    // above said pending.
    if (!*claimed) {
      a.answer = ApiError::conflict("Merge suggestion is not pending");
      return a;
    }
    // The merged clip is stored by the merge once its file is cut.
    a.job = library::MergeJob{id,        sug.stream_id,       *recording,
                              ids,       sug.suggested_start, sug.suggested_end,
                              sug.title, sug.reasoning,       current_config(state)->clips_dir};
    return a;
  });
  if (outcome.answer) co_return std::move(*outcome.answer);
  // The job can outlive this request, so it gets the shared pointer to the state and its own copy
  // of the data, not ctx. The reply goes out without waiting for the merge, so it says nothing
  // about its success.
  spawn_job(state, "merge", library::execute_merge(ctx.state_ptr(), std::move(outcome.job)));
  co_return json_reply(status_json);
}

}  // namespace

// suggest-merges is a POST whose handler reads no body, hence BodyUse::none in its row.
RouteGroup merge_routes() {
  static constexpr RouteRow rows[] = {
      {"POST", "/api/streams/{id}/suggest-merges", suggest_merges, BodyUse::none},
      {"GET", "/api/streams/{id}/merge-suggestions", get_merge_suggestions},
      {"PUT", "/api/merge-suggestions/{id}", update_merge_suggestion},
  };
  return {RouteOwner::clip_library, rows};
}

}  // namespace vantorel::server
