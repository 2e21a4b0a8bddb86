#pragma once
// The texts of one social post for one platform, as the publish and schedule
// request bodies carry them under "platforms", and what the stored post
// receives of them. The record and its strict reader are model::PlatformContent
// (model/request_bodies.hpp): an object with the members "title", "description",
// "text", "hashtags" (required, an array of strings) and "visibility", or an
// array of exactly those five values in that order; a member given twice is
// "duplicate field `x`", a missing "hashtags" is "missing field `hashtags`".
#include <optional>
#include <string>
#include <string_view>

#include "model/request_bodies.hpp"

namespace vantorel::ai {

// The post columns of one social_posts row.
struct PostContent {
  std::optional<std::string> title;
  std::optional<std::string> description;    // the description, else the free text
  std::optional<std::string> hashtags_json;  // compact JSON array; none for an empty list
  std::optional<std::string> visibility;
};

// One record read from JSON text (the whole text must be the record).
model::ReadResult<model::PlatformContent> read_platform_content(std::string_view json);

PostContent post_content(const model::PlatformContent& content);

}  // namespace vantorel::ai
