// Social publishing: the generated texts of a reel.
#include "server/social_content.hpp"

#include <fmt/format.h>

#include <variant>

#include "ai/llm.hpp"
#include "ai/services.hpp"
#include "ai/social_content.hpp"
#include "core/app_state.hpp"
#include "core/config.hpp"
#include "core/shared_db.hpp"
#include "db/clips.hpp"
#include "db/reels.hpp"
#include "db/social_content.hpp"
#include "infra/log.hpp"
#include "model/json.hpp"
#include "model/request_bodies.hpp"
#include "social/transcript_text.hpp"

namespace vantorel::server {

namespace {

// What the second read under the lock brings out: the reel, its clip and the
// clip's context, or the error the request ends with.
struct ReelClipFacts {
  // The members are owned values, because they are used after the read has ended and the
  // connection has been given back.
  model::SocialReel reel;
  model::Clip clip;
  ai::SocialClipFacts facts;
};

// Cached and fresh content are both answered through this function, so a client sees the same form
// either way.
Reply content_reply(const ai::GeneratedContent& content) { return json_reply(model::dump(model::to_json(content))); }

}  // namespace

awaitable<Reply> generate_social_content(RequestContext& ctx) {
  auto body = ctx.json_body([](std::string_view t) { return model::read_json<model::GenerateContentRequest>(t); });
  if (!body) co_return std::move(body.error());
  // Refused before any read, as there would be nothing to ask the model for.
  if (body->platforms.empty()) co_return ApiError::bad_request("platforms list is empty");
  AppState& state = ctx.state();
  const std::int64_t reel_id = ctx.id();
  // Built once up front because both reads of the reel may need it.
  const std::string reel_missing = fmt::format("reel {} not found", reel_id);

  // The cache is tried first, and "force" skips it. A reel without stored content, or with content
  // that no longer deserializes, falls through to a new generation.
  if (!body->force) {
    auto reel = co_await with_shared_db(state, [&](db::Db& c) { return db::get_social_reel(c, reel_id); });
    // A failed read and an unknown id get the same answer here.
    if (!reel || !*reel) co_return ApiError::not_found(reel_missing);
    if (const auto& stored = (*reel)->generated_content_json)
      if (auto cached = model::deserialize_platform_generated_content(*stored)) co_return content_reply(*cached);
  }

  // The chat of the clip's window is found by scanning the stream's
  // messages: a read of the read side, stopped if the client leaves.
  const std::shared_ptr<const Config> settings = current_config(state);
  // The callback returns a variant, so its own refusals come back as ordinary values and are kept
  // apart from a failure of the read itself.
  auto read = co_await with_read_db(state, db::ReadLane::scans, ctx.client_gone(),
                                    [&](db::Db& c) -> std::variant<ReelClipFacts, ApiError> {
                                      // The reel is read again: with "force" it has not been read
                                      // yet, and otherwise the connection was released in between.
                                      auto reel = db::get_social_reel(c, reel_id);
                                      if (!reel || !*reel) return ApiError::not_found(reel_missing);
                                      auto clip = db::get_clip(c, (*reel)->clip_id);
                                      if (!clip) return ApiError::database(clip.error());
                                      if (!*clip) return ApiError::not_found("parent clip not found");
                                      // The facts must be gathered before the next statement moves
                                      // the clip out.
                                      ai::SocialClipFacts facts = ai::gather_social_clip_facts(c, *settings, **clip);
                                      return ReelClipFacts{std::move(**reel), std::move(**clip), std::move(facts)};
                                    });
  if (!read) co_return ApiError::database(read.error());
  // Nobody waits for the answer any more: the model is not asked.
  if (ctx.client_gone()->load()) co_return ApiError::database_busy();
  auto& gathered = *read;
  // An error found inside the read ends the request here; past this line the variant holds the
  // facts.
  if (auto* refused = std::get_if<ApiError>(&gathered)) co_return *refused;
  auto& found = std::get<ReelClipFacts>(gathered);
  // Puts together what the prompt needs. The transcript comes from the reel's edited subtitles,
  // the title and length from its clip: a clip from 12.5 to 40 seconds has a duration of 27.5.
  ai::SocialClipContext clip_context{
      .facts = std::move(found.facts),
      .transcript = social::transcript_from_aligned_words(found.reel.subtitle_edits_json),
      .title = ai::social_clip_title(found.clip),
      .duration_seconds = found.clip.end_seconds - found.clip.start_seconds,
  };

  ai::AiContext ai_ctx = ai::ai_context(state);
  const Config config = ai::effective_config(ai_ctx);

  // The model is called with no database connection held, so a slow reply does not block other
  // requests from it.
  auto reply =
      co_await ai::call_llm(ai_ctx.llm(), config, std::string(ai::social_content_system_prompt()),
                            ai::social_content_user_message(body->platforms, clip_context), ai::kFeatureAiTokens);
  // The log gets the reel and the detailed cause, while the client gets a fixed text.
  if (!reply) {
    log::warn("AI content generation failed", {{"reel_id", reel_id}, {"error", reply.error().message}});
    co_return ApiError::internal("AI content generation failed");
  }
  auto content = ai::read_generated_content_reply(reply->text);
  // A reply that does not parse is not stored, so it cannot replace content that an earlier
  // request saved.
  if (!content) {
    log::warn("AI content response did not read", {{"reel_id", reel_id}, {"error", content.error().message}});
    co_return ApiError::internal(ai::content_parse_failure(reply->text));
  }

  // The same JSON form is stored and answered, and the cache check above reads it back on a later
  // request.
  const std::string stored = model::dump(model::to_json(*content));
  auto written =
      co_await with_shared_db(state, [&](db::Db& c) { return db::store_generated_content(c, reel_id, stored); });
  // A failed store is just logged. The texts already exist, so the client still gets them; a later
  // request cannot count on finding them in the cache.
  if (!written)
    log::warn("storing the generated content failed", {{"reel_id", reel_id}, {"error", written.error().message}});
  co_return content_reply(*content);
}

}  // namespace vantorel::server
