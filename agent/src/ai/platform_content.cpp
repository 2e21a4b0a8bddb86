/*
 * Parses one platform's post record and flattens it into optional column values, with the hashtag
 * list turned into JSON text.
 */
#include "ai/platform_content.hpp"

#include <nlohmann/json.hpp>

#include "model/json.hpp"

namespace vantorel::ai {

model::ReadResult<model::PlatformContent> read_platform_content(std::string_view json) {
  return model::read_json<model::PlatformContent>(json);
}

PostContent post_content(const model::PlatformContent& content) {
  PostContent out;
  out.title = content.title;
  // A description that is present but empty still wins over the text.
  out.description = content.description ? content.description : content.text;
  if (!content.hashtags.empty()) out.hashtags_json = model::dump(nlohmann::json(content.hashtags));
  out.visibility = content.visibility;
  return out;
}

}  // namespace vantorel::ai
