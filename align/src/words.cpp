/*
 * Converts the word list between JSON text and InputWord values. Reading is a single forward pass
 * by recursive descent: one cursor moves through the text, each parsing method starts at the first
 * character of its construct and leaves the cursor just past it, and the first error ends the
 * parse with its position. Values under unknown keys are checked for syntax and dropped. Writing
 * appends to one string and shares its number format with the error messages of the reader.
 */
#include "words.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <system_error>

#include "common/text.hpp"

namespace vantorel::align {
namespace {

// Bounds the recursion of skip_value, and with it the call stack that nested input can use. The
// value of an unknown key has depth 1, so 128 nested arrays pass if the innermost is empty, while
// anything inside that one would be at depth 129 and is refused.
constexpr int kMaxDepth = 128;

// A reader of the word list. Positions in messages are 1-based lines and
// columns (columns counted in bytes) of the character where it stopped.
class Reader {
public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Parses the whole text, so it is meant to be called once per Reader. An empty array gives an
  // empty vector, and after the closing bracket only whitespace may follow.
  Result<std::vector<InputWord>> words() {
    std::vector<InputWord> out;
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    if (!starts_value(peek())) return error("expected value");
    if (peek() != '[') return error("invalid type: " + describe_here() + ", expected a sequence");
    ++pos_;
    skip_ws();
    // At the end of the text peek gives '\0', which is no bracket, so an unclosed "[" falls into
    // the loop and is reported there as EOF.
    if (peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return error("EOF while parsing a list");
        auto w = word();
        if (!w) return std::unexpected(w.error());
        out.push_back(std::move(*w));
        skip_ws();
        if (at_end()) return error("EOF while parsing a list");
        if (peek() == ',') {
          ++pos_;
          // Looks past the comma so that "[{...},]" is reported as a trailing comma, at the
          // bracket. If the text ends here instead, the top of the loop reports it.
          skip_ws();
          if (peek() == ']') return error("trailing comma");
          continue;
        }
        if (peek() == ']') {
          ++pos_;
          break;
        }
        return error("expected `,` or `]`");
      }
    }
    skip_ws();
    if (!at_end()) return error("trailing characters");
    return out;
  }

private:
  // Parses one object, with the cursor on its first character. Fields may come in any order; the
  // flags record which were seen, since an empty text or a zero time could not be told from an
  // absent one by its value.
  Result<InputWord> word() {
    if (!starts_value(peek())) return error("expected value");
    if (peek() != '{') return error("invalid type: " + describe_here() + ", expected struct InputWord");
    ++pos_;
    InputWord w;
    bool have_text = false, have_start = false, have_end = false, have_speaker = false;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
    } else {
      for (;;) {
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() != '"') return error("key must be a string");
        auto key = string();
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() != ':') return error("expected `:`");
        ++pos_;
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        Status st;
        if (*key == "text") {
          if (have_text) return error("duplicate field `text`");
          have_text = true;
          st = string_field(w.text);
        } else if (*key == "start") {
          if (have_start) return error("duplicate field `start`");
          have_start = true;
          st = number_field(w.start);
        } else if (*key == "end") {
          if (have_end) return error("duplicate field `end`");
          have_end = true;
          st = number_field(w.end);
        } else if (*key == "speaker_id") {
          if (have_speaker) return error("duplicate field `speaker_id`");
          have_speaker = true;
          // Null and an absent key both leave speaker_id empty. The other fields do not take null:
          // string_field and number_field report it as an invalid type.
          if (peek() == 'n') {
            st = literal("null");
            w.speaker_id.reset();
          } else {
            std::string id;
            st = string_field(id);
            if (st) w.speaker_id = std::move(id);
          }
        } else {
          // No flag is kept for unknown keys, so they may repeat.
          st = skip_value(1);
        }
        if (!st) return std::unexpected(st.error());
        skip_ws();
        if (at_end()) return error("EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == '}') return error("trailing comma");
          continue;
        }
        if (peek() == '}') {
          ++pos_;
          break;
        }
        return error("expected `,` or `}`");
      }
    }
    // Checked in this fixed order once the object is closed, so "{}" reports `text` even though
    // all three are missing. The cursor is already past the brace, hence error_before.
    if (!have_text) return error_before("missing field `text`");
    if (!have_start) return error_before("missing field `start`");
    if (!have_end) return error_before("missing field `end`");
    return w;
  }

  // Tells two failures apart: a character that starts no JSON value, and a valid start of the
  // wrong type. The output is assigned only on success.
  Status string_field(std::string& out) {
    if (!starts_value(peek())) return error("expected value");
    if (peek() != '"') return error("invalid type: " + describe_here() + ", expected a string");
    auto s = string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
  }

  // Works like string_field, but for numbers. Whole numbers such as 3 are accepted and stored as
  // doubles.
  Status number_field(double& out) {
    if (!starts_value(peek())) return error("expected value");
    if (peek() != '-' && !is_digit(peek())) return error("invalid type: " + describe_here() + ", expected f64");
    auto n = number();
    if (!n) return std::unexpected(n.error());
    out = *n;
    return {};
  }

  // What the value starting here is, for a type message.
  std::string describe_here() {
    const char c = peek();
    if (c == '{') return "map";
    if (c == '[') return "sequence";
    if (c == 't') return "boolean `true`";
    if (c == 'f') return "boolean `false`";
    if (c == 'n') return "null";
    if (c == '"') {
      // Parsing the string moves the cursor, so it is put back before the caller builds its
      // message; otherwise the reported position would be behind the value. A malformed string is
      // still described, just without its content.
      const std::size_t saved = pos_;
      auto s = string();
      pos_ = saved;
      if (s) {
        std::string out = "string ";
        text::append_json_string(out, *s);
        return out;
      }
      return "string";
    }
    if (c == '-' || is_digit(c)) {
      const std::size_t saved = pos_;
      const std::size_t begin = pos_;
      auto n = number();
      std::string literal(s_.substr(begin, pos_ - begin));
      pos_ = saved;
      if (n) {
        // A whole number is quoted as it was written, while one with a point or exponent is parsed
        // and printed again, so 1.50 is described as floating point `1.5`.
        const bool integral = literal.find_first_of(".eE") == std::string::npos;
        if (integral) return "integer `" + literal + "`";
        std::string out = "floating point `";
        append_json_number(out, *n);
        return out + "`";
      }
      return "number";
    }
    return "value";
  }

  // Moves the cursor past one value of any type without keeping it. Strings and numbers go through
  // the same methods as real fields, so bad syntax under an unknown key still fails the parse.
  // Arrays and objects share one loop, in which an object first reads a key and a colon before the
  // value.
  Status skip_value(int depth) {
    if (depth > kMaxDepth) return error("recursion limit exceeded");
    skip_ws();
    if (at_end()) return error("EOF while parsing a value");
    const char c = peek();
    if (c == '"') {
      auto s = string();
      if (!s) return std::unexpected(s.error());
      return {};
    }
    if (c == '-' || is_digit(c)) {
      auto n = number();
      if (!n) return std::unexpected(n.error());
      return {};
    }
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    if (c == '[' || c == '{') {
      const char close = c == '[' ? ']' : '}';
      ++pos_;
      skip_ws();
      if (peek() == close) {
        ++pos_;
        return {};
      }
      for (;;) {
        skip_ws();
        if (at_end()) return error(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (c == '{') {
          if (peek() != '"') return error("key must be a string");
          auto k = string();
          if (!k) return std::unexpected(k.error());
          skip_ws();
          if (at_end()) return error("EOF while parsing an object");
          if (peek() != ':') return error("expected `:`");
          ++pos_;
        }
        if (auto st = skip_value(depth + 1); !st) return st;
        skip_ws();
        if (at_end()) return error(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
        if (peek() == ',') {
          ++pos_;
          skip_ws();
          if (peek() == close) return error("trailing comma");
          continue;
        }
        if (peek() == close) {
          ++pos_;
          return {};
        }
        return error(c == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      }
    }
    return error("expected value");
  }

  // Matches character by character so the error points at the first one that differs: "nul," stops
  // at the comma. It does not look beyond the word; in "nullx" the x is left for the caller to
  // refuse.
  Status literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return error("EOF while parsing a value");
      if (peek() != c) return error("expected ident");
      ++pos_;
    }
    return {};
  }

  // Walks the JSON number grammar first and only then converts the text, because from_chars alone
  // is more lenient: it would also take forms such as "01" or "1.".
  Result<double> number() {
    const std::size_t begin = pos_;
    if (peek() == '-') ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    // A leading zero ends the integer part. In "01" the number is 0 and the 1 stays unread, so the
    // caller fails on it where it expects a comma or a closing bracket.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (!at_end() && is_digit(peek())) ++pos_;
    } else {
      return error("invalid number");
    }
    bool negative_exponent = false;
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        negative_exponent = peek() == '-';
        ++pos_;
      }
      if (at_end()) return error("EOF while parsing a value");
      if (!is_digit(peek())) return error("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
    }
    double value = 0.0;
    const char* first = s_.data() + begin;
    const char* last = s_.data() + pos_;
    // from_chars does not depend on the locale. The position was moved by the scan above, so both
    // errors below point back to the first character of the number.
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      // Too small to hold reads as zero; too large is refused.
      if (negative_exponent) return *first == '-' ? -0.0 : 0.0;
      return error_at(begin, "number out of range");
    }
    if (ec != std::errc() || ptr != last) return error_at(begin, "invalid number");
    return value;
  }

  // Decodes a string, with the cursor on its opening quote, and leaves it after the closing one.
  // Raw bytes from 0x80 up are copied only as whole well-formed UTF-8 sequences, and surrogates
  // are accepted only in pairs.
  Result<std::string> string() {
    ++pos_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_end()) return error("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        ++pos_;
        if (at_end()) return error("EOF while parsing a string");
        const char e = peek();
        ++pos_;
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            auto cp = hex4();
            if (!cp) return std::unexpected(cp.error());
            std::uint32_t code = *cp;
            if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
            if (code >= 0xD800 && code <= 0xDBFF) {
              if (s_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
              pos_ += 2;
              auto low = hex4();
              if (!low) return std::unexpected(low.error());
              if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
              code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
            }
            text::append_utf8(out, code);
            break;
          }
          // The cursor has already passed the escape letter, so it steps back for the error to
          // point at it.
          default: --pos_; return error("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const std::size_t n = utf8_length(pos_);
      if (n == 0) return error("invalid UTF-8");
      out.append(s_.substr(pos_, n));
      pos_ += n;
    }
  }

  // Reads exactly four hex digits of either case, most significant first: "00e9" gives 0xE9. On
  // failure the cursor stays on the character that is not a digit.
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return error("EOF while parsing a string");
      const char c = peek();
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return error("invalid escape");
      v = v * 16 + static_cast<std::uint32_t>(d);
      ++pos_;
    }
    return v;
  }

  // The length of the well-formed UTF-8 sequence at `at`, or 0.
  std::size_t utf8_length(std::size_t at) const {
    // Bytes past the end read as 0, which is no continuation byte, so a sequence cut off by the
    // end of the text yields 0 without further bounds checks.
    auto byte = [&](std::size_t i) -> unsigned {
      return at + i < s_.size() ? static_cast<unsigned char>(s_[at + i]) : 0u;
    };
    const unsigned b0 = byte(0);
    auto cont = [&](std::size_t i) { return (byte(i) & 0xC0) == 0x80; };
    // The ranges shut out overlong forms: 0xC0 and 0xC1 never start a sequence, 0xE0 needs a
    // second byte from 0xA0 and 0xF0 one from 0x90. After 0xF4 the second byte stops at 0x8F,
    // which caps the value at U+10FFFF.
    if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      const unsigned b1 = byte(1);
      if (b0 == 0xE0 && b1 < 0xA0) return 0;
      if (b0 == 0xED && b1 > 0x9F) return 0;  // surrogates
      return cont(1) && cont(2) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      const unsigned b1 = byte(1);
      if (b0 == 0xF0 && b1 < 0x90) return 0;
      if (b0 == 0xF4 && b1 > 0x8F) return 0;
      return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool starts_value(char c) {
    return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 't' || c == 'f' || c == 'n';
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' at the end lets callers compare without a bounds check. A zero byte in the text looks
  // the same, so the end itself is tested with at_end.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  void skip_ws() {
    while (!at_end() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  std::unexpected<std::string> error_at(std::size_t at, const std::string& what) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < at && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return std::unexpected(what + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }
  std::unexpected<std::string> error(const std::string& what) const { return error_at(pos_, what); }
  // For a message about an object just closed: points at its closing brace.
  std::unexpected<std::string> error_before(const std::string& what) const {
    return error_at(pos_ == 0 ? 0 : pos_ - 1, what);
  }

  // A view, not a copy: the text must outlive the Reader. The parsed words own their strings and
  // do not refer to it.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<InputWord>> parse_words_json(std::string_view json) { return Reader(json).words(); }

void append_json_number(std::string& out, double value) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // 64 bytes always hold the shortest form of a double
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  const auto e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // Keeps whole numbers recognisable as floating point: 9 is written as 9.0.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // Exponent without a plus sign or leading zeros: 1e21, 1.5e-7.
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  // For 1.5e-07 the minus is written, the sign removed and "07" cut to "7". The size test in the
  // loop below keeps the last digit even if it is a zero.
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  out += exp;
}

std::string words_to_json(const std::vector<InputWord>& words) {
  std::string out;
  // Only an estimate to save reallocations; longer texts still fit, as the string grows.
  out.reserve(words.size() * 48 + 2);
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    const InputWord& w = words[i];
    if (i) out += ',';
    out += "{\"text\":";
    text::append_json_string(out, w.text);
    out += ",\"start\":";
    append_json_number(out, w.start);
    out += ",\"end\":";
    append_json_number(out, w.end);
    // A word without a speaker gets no key at all, which parse_words_json reads back as an empty
    // optional.
    if (w.speaker_id) {
      out += ",\"speaker_id\":";
      text::append_json_string(out, *w.speaker_id);
    }
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace vantorel::align
