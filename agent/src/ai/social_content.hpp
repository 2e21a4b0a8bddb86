#pragma once
// Generated social texts for a reel: what is known of its clip (title,
// streamer, game, duration, spoken words, the chat during the clip), the
// fixed system prompt and the user message that ask the model for one
// record of texts per requested platform, and the strict reader of the
// model's answer.
//
//   auto facts = gather_social_clip_facts(conn, config, clip);  // under the lock
//   SocialClipContext c{...};                                    // + transcript, title, duration
//   call_llm(env, config, std::string(social_content_system_prompt()),
//            social_content_user_message(platforms, c), kFeatureAiTokens);
//   auto map = read_generated_content_reply(reply.text);         // none: content_parse_failure(reply.text)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "model/json_read.hpp"
#include "model/records.hpp"
#include "model/request_bodies.hpp"

namespace vantorel::db {
class Db;
}

namespace vantorel::ai {

// Platform key to its texts; the stored and answered shape.
using GeneratedContent = model::JsonMap<model::PlatformGeneratedContent>;

// The part of a clip's context that comes from the database.
struct SocialClipFacts {
  std::optional<std::string> game;      // the clip's stream's game
  std::vector<std::string> chat_lines;  // "user: message", in time order
  std::optional<std::string> streamer;  // config "channel_name"
};

// Everything the user message says about the clip.
struct SocialClipContext {
  SocialClipFacts facts;
  std::string transcript;  // empty: no transcript section
  std::string title;
  double duration_seconds = 0;
};

// The chat window of a clip in epoch milliseconds, both ends inclusive: the
// start of its recording as the file name gives it (0 when it gives none)
// plus its start and end seconds.
struct ChatWindowMs {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
};
ChatWindowMs clip_chat_window(const model::Clip& clip);

// Reads the game and the chat lines of the clip's window; the streamer name
// is `config`'s channel_name. The caller holds the connection's lock.
// Nothing here fails: a missing or unreadable part is left out.
SocialClipFacts gather_social_clip_facts(db::Db& conn, const Config& config, const model::Clip& clip);

// The clip's AI title, else its label, else "Untitled Clip".
std::string social_clip_title(const model::Clip& clip);

std::string_view social_content_system_prompt();

// The user message for the requested platforms, in request order.
std::string social_content_user_message(const std::vector<std::string>& platforms, const SocialClipContext& clip);

// The model's reply without its code fences, read as one JSON object of
// platform records with nothing but white space after it. A platform key
// given twice is refused like any other wrong shape.
model::ReadResult<GeneratedContent> read_generated_content_reply(std::string_view reply);

// The error text of an unreadable reply: the prefix and at most the first
// 500 bytes of the raw reply, cut back to a whole character.
std::string content_parse_failure(std::string_view raw_reply);

}  // namespace vantorel::ai
