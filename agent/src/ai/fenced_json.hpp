#pragma once
// A model's JSON reply: the text inside its code fences (strip_code_fences)
// read as one JSON value, at most 128 deep with nothing after it but white
// space (model::parse_json).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model/json_members.hpp"

namespace vantorel::ai {

// The value of the reply; none when it does not parse.
std::optional<nlohmann::json> read_fenced_json(std::string_view reply);
// The value of the reply when it is an object; none otherwise.
std::optional<nlohmann::json> read_fenced_object(std::string_view reply);
// The same with the members in the reply's order.
std::optional<nlohmann::ordered_json> read_fenced_ordered_object(std::string_view reply);

// The text member of a reply object (model/json_members.hpp).
using model::string_member;

}  // namespace vantorel::ai
