#include "chat/platform_answer.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "model/json.hpp"

namespace vantorel {

namespace {

// The first `count` characters of valid UTF-8 text (a continuation byte never starts one).
std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;
    if (seen == count) return text.substr(0, i);
    ++seen;
  }
  return text;
}

}  // namespace

std::string answer_body_excerpt(std::string_view body) {
  auto parsed = model::parse_json(body);
  if (!parsed) return "null";
  return std::string(first_characters(model::dump(*parsed), 200));
}

std::string failed_answer_message(std::string_view what, const http::Response& answer) {
  return fmt::format("{} ({}): {}", what, http::status_text(answer.status), answer_body_excerpt(answer.body));
}

}  // namespace vantorel
