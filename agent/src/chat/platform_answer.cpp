/*
 * Turns a failed web API answer into one line for an error message: the body is parsed, written
 * out again and quoted through the redactor.
 */
#include "chat/platform_answer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/json.hpp"

namespace vantorel {

namespace {
constexpr std::size_t kExcerptChars = 200;
}  // namespace

std::string answer_body_excerpt(std::string_view body, const Redactor& redactor) {
  auto parsed = model::parse_json(body);
  if (!parsed) return "null";
  // The limit counts characters of the re-dumped text, so spacing in the received body uses none
  // of it.
  return redactor.quote_chars(model::dump(*parsed), kExcerptChars);
}

std::string failed_answer_message(std::string_view what, const http::Response& answer, const Redactor& redactor) {
  return fmt::format("{} ({}): {}", what, http::status_text(answer.status), answer_body_excerpt(answer.body, redactor));
}

}  // namespace vantorel
