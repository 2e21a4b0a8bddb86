#pragma once
// URL query strings: percent-decoding, the decoded (key, value) pairs of a
// form-encoded query, and the typed values read from its texts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "infra/result.hpp"

namespace vantorel::url {

// Percent-decodes `text` ("+" stays unless `plus_as_space`). Invalid escapes
// are kept as they are.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The decoded (key, value) pairs of a query string, a leading "?" skipped:
// '+' is a space, %XX a byte, and a decoded text that is not UTF-8 has its
// ill-formed bytes replaced. Empty pairs are skipped; a pair without "="
// has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query);

// A decimal integer of a query value: an optional sign, digits only. A "+"
// written as it stands in a query decodes as a blank, so one blank before the
// digits reads as that sign ("?id=+150" and "?id=%2B150" are both 150).
template <class I>
std::expected<I, text::IntError> parse_query_integer(std::string_view text) {
  if (text.size() > 1 && text.front() == ' ' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
  return text::parse_decimal<I>(text);
}

// A query value's text as a typed value.
Status parse_query_value(std::string_view text, std::string& out);
Status parse_query_value(std::string_view text, std::int64_t& out);
Status parse_query_value(std::string_view text, std::uint32_t& out);
Status parse_query_value(std::string_view text, double& out);
Status parse_query_value(std::string_view text, bool& out);
template <class T>
Status parse_query_value(std::string_view text, std::optional<T>& out) {
  T value{};
  if (auto st = parse_query_value(text, value); !st) return st;
  out = std::move(value);
  return {};
}

}  // namespace vantorel::url
