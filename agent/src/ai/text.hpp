#pragma once
// Small text rules of the AI features: cleaning a model's reply and the clip
// and stream time forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "infra/utc_time.hpp"

namespace vantorel::ai {

// A model's title or description without the quotes it was wrapped in:
// trims, drops one leading \" then one trailing \", one leading " then one
// trailing ", turns every \" into ", trims again.
std::optional<std::string> unquote_llm_text(const std::optional<std::string>& text);

// "MM:SS" of whole seconds (negative or NaN count as 0); minutes never wrap into hours.
std::string format_clip_time(double seconds);

// A number with no decimals, to the nearest whole number (halves to even).
std::string format_no_decimals(double value);

}  // namespace vantorel::ai
