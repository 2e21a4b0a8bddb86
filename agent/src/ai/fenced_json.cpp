/*
 * Strips a model reply's code fences and parses the rest, reporting any failure as an empty
 * optional without a reason.
 */
#include "ai/fenced_json.hpp"

#include "ai/text.hpp"
#include "model/json.hpp"

namespace vantorel::ai {

std::optional<nlohmann::json> read_fenced_json(std::string_view reply) {
  auto parsed = model::parse_json(text::strip_code_fences(reply));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<nlohmann::json> read_fenced_object(std::string_view reply) {
  auto value = read_fenced_json(reply);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

// Needs its own parse: nlohmann::json sorts members by key, so the reply's order could not be
// recovered from read_fenced_object's result.
std::optional<nlohmann::ordered_json> read_fenced_ordered_object(std::string_view reply) {
  auto value = model::parse_ordered_json(text::strip_code_fences(reply));
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace vantorel::ai
