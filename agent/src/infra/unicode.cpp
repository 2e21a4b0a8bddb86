/*
 * Lower-cases, tests and trims UTF-8 text by Unicode character class, using ICU. The functions
 * that return text repair ill-formed input before working on it, while the yes/no test rejects
 * such input outright. No state is shared between calls.
 */
#include "infra/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "common/text.hpp"

namespace vantorel::unicode {

std::string to_lower(std::string_view s) {
  // Pure ASCII needs neither the UTF-8 check nor the round trip through ICU's UTF-16 string.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return text::lower_ascii(s);
  const std::string valid = text::is_valid_utf8(s) ? std::string(s) : text::utf8_lossy(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  // The root locale keeps the result independent of the process locale. The mapping may change the
  // length of the text.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool all_alnum_or(std::string_view s, std::string_view extra) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT moves `i` past the character and sets `c` negative for an ill-formed sequence.
    if (c < 0) return false;
    if (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos) continue;
    const auto type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!numeric && !u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return false;
  }
  return true;
}

}  // namespace vantorel::unicode

namespace vantorel::unicode {

namespace {
bool is_alnum_char(UChar32 c) {
  const auto type = u_charType(c);
  const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
  return numeric || u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}
}  // namespace

// Records the byte offset of the first alphanumeric character and the offset just past the last
// one. For "(ab)!" these are 1 and 3: the result is "ab" with `leading`, "(ab" without.
std::string trim_non_alnum(std::string_view s, bool leading) {
  const std::string valid = text::is_valid_utf8(s) ? std::string(s) : text::utf8_lossy(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(valid.data());
  const auto len = static_cast<std::int32_t>(valid.size());
  std::int32_t first = -1, end = 0;
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c >= 0 && is_alnum_char(c)) {
      if (first < 0) first = at;
      end = i;
    }
  }
  // With no alphanumeric character nothing is kept, even when `leading` is false.
  if (first < 0) return {};
  return valid.substr(leading ? first : 0, end - (leading ? first : 0));
}

}  // namespace vantorel::unicode
