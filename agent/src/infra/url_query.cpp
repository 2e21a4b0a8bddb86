/*
 * Splits a query string into decoded key/value pairs and turns single value texts into strings,
 * integers, floats or booleans. Splitting works on the raw text and decoding follows for each
 * half, so an escaped separator stays part of its key or value. The typed readers are overloads
 * that report a bad text as a failed status and write their output only on success.
 */
#include "infra/url_query.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "common/text.hpp"

namespace vantorel::url {

namespace {
// The value of one hex digit in either case, or -1, which tells the decoder to leave the escape
// alone.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text, so "%4" at the end is copied as it stands. "%41" gives
    // 4 * 16 + 1 = 65, the letter A.
    if (c == '%' && i + 2 < text.size()) {
      int h = hexval(text[i + 1]), l = hexval(text[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    // Only a literal plus gets here. One written as %2B was appended above and stays a plus.
    if (c == '+' && plus_as_space) c = ' ';
    out.push_back(c);
  }
  return out;
}

// "?a=1&&b&c=x=y" gives (a, 1), (b, empty) and (c, "x=y"): the empty piece is dropped and only the
// first "=" splits. Repeated keys are kept in their order.
std::vector<std::pair<std::string, std::string>> parse_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!query.empty() && query.front() == '?') query.remove_prefix(1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.emplace_back(text::utf8_lossy(percent_decode(k, true)), text::utf8_lossy(percent_decode(v, true)));
  }
  return out;
}

Status parse_query_value(std::string_view text, std::string& out) {
  out.assign(text);
  return {};
}

namespace {
// Shared by the integer overloads. The parser's error becomes the status text.
template <class I>
Status parse_integer_text(std::string_view text, I& out) {
  auto v = parse_query_integer<I>(text);
  if (!v) return fail(std::string(text::describe(v.error())));
  out = *v;
  return {};
}
}  // namespace

Status parse_query_value(std::string_view text, std::int64_t& out) { return parse_integer_text(text, out); }
Status parse_query_value(std::string_view text, std::uint32_t& out) { return parse_integer_text(text, out); }

// Checks the whole grammar by hand before converting, because strtod alone would also take hex
// floats, leading blanks or a valid prefix. "0x10" stops at the x and is refused.
Status parse_query_value(std::string_view text, double& out) {
  if (text.empty()) return fail("cannot parse float from empty string");
  std::string_view t = text;
  bool negative = false;
  if (t.front() == '+' || t.front() == '-') {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  std::string lower;
  for (char c : t) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // The words for infinity and NaN are matched in any letter case, after the sign has been taken
  // off.
  if (lower == "inf" || lower == "infinity") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  if (lower == "nan") {
    out = std::nan("");
    return {};
  }
  // Digits with an optional point and exponent; ".5" and "5." are accepted.
  bool any_digit = false;
  std::size_t i = 0;
  while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, any_digit = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, any_digit = true;
  }
  // A lone "." or an empty rest after the sign has no digit and ends here.
  if (!any_digit) return fail("invalid float literal");
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" fail.
    if (i >= t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return fail("invalid float literal");
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
  }
  if (i != t.size()) return fail("invalid float literal");
  // strtod needs a terminated string, which a view does not promise. A magnitude too large, such
  // as "1e999", comes back as infinity and is accepted.
  std::string tmp(t);
  double v = std::strtod(tmp.c_str(), nullptr);
  out = negative ? -v : v;
  return {};
}

// Matches exactly: "True", "1" and the empty text are refused.
Status parse_query_value(std::string_view text, bool& out) {
  if (text == "true") {
    out = true;
    return {};
  }
  if (text == "false") {
    out = false;
    return {};
  }
  return fail("provided string was not `true` or `false`");
}

}  // namespace vantorel::url
