#include "common/text.hpp"

#include <bit>
#include <cstring>

namespace vantorel::text {

namespace {

// The length of the well-formed sequence at s[i], or 0; `part` gets the
// length of the ill-formed part to replace when it is 0.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& part) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char c = p[i];
  part = 1;
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  std::size_t k = 1;
  while (k < len && i + k < n) {
    const unsigned char cc = p[i + k];
    const bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc >= 0x80 && cc <= 0xBF);
    if (!ok) break;
    ++k;
  }
  if (k == len) return len;
  part = k;
  return 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends the sequence at s[i] (or U+FFFD for an ill-formed part) and moves past it.
void append_repaired(std::string& out, std::string_view s, std::size_t& i) {
  std::size_t part = 0;
  if (const std::size_t len = sequence_at(s, i, part)) {
    out.append(s.substr(i, len));
    i += len;
  } else {
    out.append(kReplacement);
    i += part;
  }
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t part = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (s.size() - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;  // eight ASCII bytes
        continue;
      }
    }
    const std::size_t len = sequence_at(s, i, part);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_repaired(out, s, i);
  return out;
}

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut);
}

std::string_view utf8_first_chars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return s.substr(0, i);
    ++seen;
  }
  return s;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// Bytes that end a run of bytes copied as they stand: the control characters,
// '"', '\\' and everything from 0x80 on (which stays in the run when it
// starts a well-formed sequence).
constexpr bool ends_run(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// The offset of the first byte of the 8 at `p` that ends a run, or 8. The
// lowest flagged byte of each test below is exact (a borrow can only flag
// bytes above a true match), so the lowest flag of their union is too.
inline std::size_t first_run_end(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const auto zero_byte = [&](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t flags =
        (w | ((w - ones * 0x20) & ~w) | zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\'))) & highs;
    return flags ? static_cast<std::size_t>(std::countr_zero(flags)) / 8 : 8;
  } else {
    for (std::size_t k = 0; k < 8; ++k)
      if (ends_run(static_cast<unsigned char>(p[k]))) return k;
    return 8;
  }
}

// The escape of a byte below 0x80 that ends a run.
void append_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  out.append(u, sizeof u);
}

}  // namespace

// The text goes out in runs: the longest stretch of bytes that need no
// escape (printable ASCII and well-formed sequences) is appended at once.
void append_json_string(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t run = 0, i = 0;
  while (i < n) {
    while (n - i >= 8) {
      const std::size_t k = first_run_end(begin + i);
      i += k;
      if (k < 8) break;
    }
    if (i == n) break;
    const auto c = static_cast<unsigned char>(begin[i]);
    if (!ends_run(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(begin + run, i - run);
      append_escape(out, c);
      run = ++i;
      continue;
    }
    std::size_t part = 0;
    if (const std::size_t len = sequence_at(s, i, part)) {
      i += len;
      continue;
    }
    out.append(begin + run, i - run);
    out.append(kReplacement);  // a stray byte is never sent raw
    run = i += part;
  }
  out.append(begin + run, n - run);
  out.push_back('"');
}

std::string_view describe(IntError e) {
  switch (e) {
    case IntError::Empty: return "cannot parse integer from empty string";
    case IntError::InvalidDigit: return "invalid digit found in string";
    case IntError::TooLarge: return "number too large to fit in target type";
    case IntError::TooSmall: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

namespace {
char lower_ascii_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii_char(a[i]) != lower_ascii_char(b[i])) return false;
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii_char(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

namespace {
template <class Parts>
std::string join_parts(const Parts& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
}  // namespace

std::string join(const std::vector<std::string_view>& parts, std::string_view sep) { return join_parts(parts, sep); }
std::string join(const std::vector<std::string>& parts, std::string_view sep) { return join_parts(parts, sep); }

namespace {

// The length of a Unicode white-space character at the front / back of `s`, or 0.
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view p) { return s.starts_with(p) ? p.size() : 0; };
  if (auto n = starts("\xc2\x85") + starts("\xc2\xa0")) return n;
  if (auto n = starts("\xe1\x9a\x80")) return n;
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[2]);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (s.starts_with("\xe2\x81\x9f") || s.starts_with("\xe3\x80\x80")) return 3;
  return 0;
}

std::size_t trailing_space(std::string_view s) {
  for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    if (s.size() < n) break;
    auto tail = s.substr(s.size() - n);
    if (leading_space(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::size_t white_space_length(std::string_view text) { return leading_space(text); }

std::string_view trim_unicode(std::string_view text) {
  while (auto n = leading_space(text)) text.remove_prefix(n);
  while (auto n = trailing_space(text)) text.remove_suffix(n);
  return text;
}

std::string_view strip_code_fences(std::string_view text) {
  std::string_view s = trim_unicode(text);
  if (!s.starts_with("```")) return s;
  s.remove_prefix(3);
  if (s.starts_with("json")) s.remove_prefix(4);
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  if (s.size() > 2 && s.ends_with("```")) s.remove_suffix(3);
  return trim_unicode(s);
}

}  // namespace vantorel::text
