#pragma once
// Text helpers with one rule each, shared by the agent and the aligner.
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vantorel::text {

// ---------------------------------------------------------------------------
// UTF-8

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed part replaced by U+FFFD: the longest prefix of a
// sequence that could still have become valid counts as one part ("\xE2\x82"
// is one replacement), any other bad byte as a part of its own.
std::string utf8_lossy(std::string_view s);

// The longest prefix of at most `max_bytes` bytes that does not cut a
// character in two.
std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes);

// The first `count` characters (code points) of `s`: the whole text when it
// has fewer.
std::string_view utf8_first_chars(std::string_view s, std::size_t count);

// Appends code point `cp` (at most U+10FFFF) in UTF-8.
void append_utf8(std::string& out, std::uint32_t cp);

// ---------------------------------------------------------------------------
// White space (the ASCII blanks: space, tab, line feed, vertical tab, form
// feed, carriage return)

bool is_blank(char c);
// `s` without leading and trailing blanks.
std::string_view trim(std::string_view s);

// The byte length of the Unicode white-space character that `text` starts with, or 0.
std::size_t white_space_length(std::string_view text);
// Unicode white space trimmed at both ends.
std::string_view trim_unicode(std::string_view text);

// A model's reply trimmed; a leading ``` (with a directly following "json"
// and the newlines after it) and a trailing ``` removed; trimmed again.
std::string_view strip_code_fences(std::string_view text);

// Equal when ASCII letters are compared without case (header names, tokens).
bool iequals_ascii(std::string_view a, std::string_view b);
// `s` with the ASCII letters A-Z made lower-case and every other byte kept.
std::string lower_ascii(std::string_view s);

// The parts with `sep` between each two.
std::string join(const std::vector<std::string_view>& parts, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// The pieces of `s` between runs of blanks; no empty pieces.
std::vector<std::string_view> split_blanks(std::string_view s);

// ---------------------------------------------------------------------------
// JSON

// Appends `s` as one JSON string literal: the two-character escapes for
// " \ \b \f \n \r \t, \u00XX for the other control characters, everything
// else as it stands; ill-formed UTF-8 goes out repaired as utf8_lossy says.
void append_json_string(std::string& out, std::string_view s);

// ---------------------------------------------------------------------------
// Decimal integers

enum class IntError { Empty, InvalidDigit, TooLarge, TooSmall };

// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view describe(IntError e);

// A decimal integer of type I: an optional sign ('+', or '-' for a signed I)
// and at least one digit, nothing else (no blanks, no "0x").
template <class I>
requires(std::is_integral_v<I> &&
         !std::is_same_v<I, bool>) std::expected<I, IntError> parse_decimal(std::string_view s) {
  if (s.empty()) return std::unexpected(IntError::Empty);
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::unexpected(IntError::InvalidDigit);
  }
  if (negative && std::is_unsigned_v<I>) return std::unexpected(IntError::InvalidDigit);
  for (char c : s)
    if (c < '0' || c > '9') return std::unexpected(IntError::InvalidDigit);
  I value = 0;
  for (char c : s) {
    const I d = static_cast<I>(c - '0');
    if (negative) {
      if (value < (std::numeric_limits<I>::min() + d) / 10) return std::unexpected(IntError::TooSmall);
      value = static_cast<I>(value * 10 - d);
    } else {
      if (value > (std::numeric_limits<I>::max() - d) / 10) return std::unexpected(IntError::TooLarge);
      value = static_cast<I>(value * 10 + d);
    }
  }
  return value;
}

}  // namespace vantorel::text
