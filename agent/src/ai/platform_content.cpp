#include "ai/platform_content.hpp"

#include <nlohmann/json.hpp>

#include "db/json.hpp"

namespace vantorel::ai {

db::ReadResult<db::PlatformContent> read_platform_content(std::string_view json) {
  return db::read_json<db::PlatformContent>(json);
}

PostContent post_content(const db::PlatformContent& content) {
  PostContent out;
  out.title = content.title;
  out.description = content.description ? content.description : content.text;
  if (!content.hashtags.empty()) out.hashtags_json = db::dump(nlohmann::json(content.hashtags));
  out.visibility = content.visibility;
  return out;
}

}  // namespace vantorel::ai
