#pragma once
// Unicode character classes and case mapping (ICU) for UTF-8 texts.
#include <string>
#include <string_view>

namespace vantorel::unicode {

// The full Unicode lower-case mapping of `s` (locale-independent); ill-formed
// UTF-8 is repaired first (as text::utf8_lossy does). For ASCII texts see
// also text::lower_ascii.
std::string to_lower(std::string_view s);

// Whether every character of `s` is alphabetic or numeric in the Unicode
// sense (the Alphabetic property, or a number category) or one of
// `extra` (ASCII). False for ill-formed UTF-8. True for the empty text.
bool all_alnum_or(std::string_view s, std::string_view extra);

}  // namespace vantorel::unicode

namespace vantorel::unicode {

// `s` without the characters at its end (and, when `leading`, also at its
// start) that are neither alphabetic nor numeric in the sense of
// all_alnum_or. Ill-formed UTF-8 is repaired first.
std::string trim_non_alnum(std::string_view s, bool leading);

}  // namespace vantorel::unicode
