/*
 * Writes JSON values as text and reads text back, reporting problems as ReadError values. Writing
 * walks the tree with an explicit stack and formats floating-point numbers itself. Whole-document
 * parsing first limits the nesting, then uses the nlohmann parser, and turns to the strict cursor
 * JsonIn only to word a refusal. JsonIn moves one index, i_, over the text: its methods peek at
 * the next byte, consume what they accept and return at the first error. Callers must therefore
 * keep to the grammar's order, such as enter, next_element, value, leave, and then the closing
 * bracket.
 */
#include "model/json.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "model/json_read.hpp"

namespace vantorel::model {

// ---------------------------------------------------------------------------
// Numbers

std::string format_double(double v) {
  // JSON has no NaN or infinity, so both become null.
  if (!std::isfinite(v)) return "null";
  // The comparison also holds for -0.0, so the sign has to come from signbit.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci is [-]d[.ddd]e(+|-)XX with the shortest round-trip digits.
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  // Splits the number into bare digits and an exponent: 1500 arrives as 1.5e+03 and becomes the
  // digits 15 with exp10 = 3.
  std::size_t epos = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < epos; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  int exp10 = 0;
  // from_chars refuses a leading plus sign, so it is stepped over; a minus sign is left for it to
  // read.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;   // the decimal point stands after kk digits
  const int k = kk - length;  // value = digits * 10^k
  // Whole numbers of up to 16 digits: 1500 has kk = 4 and k = 2, so two zeros are added, giving
  // 1500.0. The .0 keeps the value recognisable as a float.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits 125 and kk = 2, so it splits into 12 and
    // 5.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00012 has digits 12 and kk = -3, so three zeros follow the point. The
    // smallest exponent handled here is -5, as in 0.00001.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // Exponent form for the rest: 1e16 has kk = 17 and gives 1e16, while 0.000001 has kk = -5 and
    // gives 1e-6. No plus sign or padding zero is written.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

// Goes through the float's shortest text, so 0.1f becomes the double 0.1. A direct cast would keep
// the float's rounding error and print as 0.10000000149011612.
double float_json_value(float v) {
  if (!std::isfinite(v)) return static_cast<double>(v);
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

std::string format_float(float v) { return format_double(float_json_value(v)); }

// ---------------------------------------------------------------------------
// Writer

namespace {
// Writes without recursion, so that no nesting depth can exhaust the stack.
template <class J>
void dump_value(std::string& out, const J& root) {
  using T = nlohmann::detail::value_t;
  // One container that is still being written: next is the member to write on return to it, and
  // first suppresses the comma before its first member. The pointers and iterators refer into
  // root, which must not change during the walk.
  struct Open {
    const J* node;
    typename J::const_iterator next;
    bool first;
  };
  // Innermost container last; its size is the current nesting depth, held on the heap instead of
  // the call stack.
  std::vector<Open> open;
  // A scalar is written whole; a container is opened and its members follow.
  auto start = [&](const J& j) {
    switch (j.type()) {
      case T::null:
      case T::discarded: out += "null"; return;
      case T::boolean: out += j.template get<bool>() ? "true" : "false"; return;
      case T::number_integer: out += std::to_string(j.template get<std::int64_t>()); return;
      // Kept apart from the signed case so that values above the int64 maximum are written
      // correctly.
      case T::number_unsigned: out += std::to_string(j.template get<std::uint64_t>()); return;
      case T::number_float: out += format_double(j.template get<double>()); return;
      case T::string: text::append_json_string(out, j.template get_ref<const typename J::string_t&>()); return;
      case T::array:
        out.push_back('[');
        open.push_back({&j, j.cbegin(), true});
        return;
      case T::object:
        out.push_back('{');
        open.push_back({&j, j.cbegin(), true});
        return;
      // JSON has no binary type, so the bytes become an array of numbers: the bytes 1 and 255 give
      // [1,255].
      case T::binary: {
        out.push_back('[');
        bool first = true;
        for (auto b : j.get_binary()) {
          if (!first) out.push_back(',');
          first = false;
          out += std::to_string(static_cast<unsigned>(b));
        }
        out.push_back(']');
        return;
      }
    }
  };
  start(root);
  // For {"a":[1]} the object is opened, the key a written and the array opened on top; 1 is
  // written, then the array and the object are closed in turn as each reaches its end.
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.node->cend()) {
      out.push_back(top.node->is_object() ? '}' : ']');
      open.pop_back();
      continue;
    }
    if (!top.first) out.push_back(',');
    top.first = false;
    // Advanced before the member is written, so that after a nested container closes, this one
    // continues with the following member.
    auto it = top.next++;
    if (top.node->is_object()) {
      text::append_json_string(out, it.key());
      out.push_back(':');
    }
    start(*it);  // may grow `open`: `top` is not used after this
  }
}

// The position (line, column) of byte `index`, columns counting bytes from 1.
std::string position_of(std::string_view text, std::size_t index) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < index && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Refuses nesting deeper than kMaxJsonDepth; brackets inside strings do not count.
ReadStatus check_depth(std::string_view text) {
  // Stray closing brackets only lower the count, even below zero; refusing them is left to the
  // parser.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // An escape covers just the next byte, so an escaped quote does not end the string and an
      // escaped backslash does not escape the quote after it.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth)
        return std::unexpected(ReadError{ReadError::Kind::Syntax, "recursion limit exceeded" + position_of(text, i)});
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

// The parser's own texts quote the bytes it stopped at ("last read:
// '...'"), which may be part of a token or a password in a request body:
// a refusal is told in the strict reader's words instead, the problem and
// its position only.
std::string syntax_message(std::string_view text, const nlohmann::json::exception& e) {
  // Reads the text again with the strict cursor: a broken value is reported first, then bytes left
  // after a complete one. The parser's exception matters only if the cursor accepts the text.
  JsonIn in(text, true, false);
  auto value = in.parse_any();
  if (!value) return value.error().message;
  if (auto st = in.finish(); !st) return st.error().message;
  // The parser counts bytes from 1 and position_of takes an index from 0, hence the subtraction; a
  // byte of 0 is kept at 0.
  if (const auto* pe = dynamic_cast<const nlohmann::json::parse_error*>(&e))
    return "invalid JSON" + position_of(text, pe->byte > 0 ? pe->byte - 1 : 0);
  return "invalid JSON";
}

// J decides the key order of the result: nlohmann::json sorts its keys, ojson keeps them as they
// appear in the text.
template <class J>
ReadResult<J> parse_checked(std::string_view text) {
  // Must come first: the limit holds before any tree is built.
  if (auto st = check_depth(text); !st) return std::unexpected(st.error());
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(ReadError{ReadError::Kind::Syntax, syntax_message(text, e)});
  }
}
}  // namespace

ReadResult<nlohmann::json> parse_json(std::string_view text) { return parse_checked<nlohmann::json>(text); }
ReadResult<ojson> parse_ordered_json(std::string_view text) { return parse_checked<ojson>(text); }

ReadStatus check_json(std::string_view text) {
  if (auto st = check_depth(text); !st) return st;
  // accept answers yes or no without building a tree, so valid text costs one light pass. Only
  // refused text is parsed again, to obtain the message.
  if (nlohmann::json::accept(text)) return {};
  auto parsed = parse_checked<nlohmann::json>(text);
  if (!parsed) return std::unexpected(parsed.error());
  return {};
}

// Appends to out without clearing it, so a value can be written into a larger text.
void dump_to(std::string& out, const nlohmann::ordered_json& j) { dump_value(out, j); }
void dump_to(std::string& out, const nlohmann::json& j) { dump_value(out, j); }

std::string dump(const nlohmann::ordered_json& j) {
  std::string out;
  dump_value(out, j);
  return out;
}

std::string dump(const nlohmann::json& j) {
  std::string out;
  dump_value(out, j);
  return out;
}

// ---------------------------------------------------------------------------
// Reader cursor

namespace {
using K = ReadError::Kind;
}  // namespace

// index is a number of consumed bytes, so columns start at 0 here and the result names the last
// consumed byte. Just after a newline that is column 0 of the new line.
std::string JsonIn::position_suffix(std::size_t index) const {
  if (!positions_) return {};
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Points at the last consumed byte, so callers that blame a byte consume it first.
ReadError JsonIn::error(ReadError::Kind kind, std::string message) const {
  return ReadError{kind, std::move(message) + position_suffix(i_)};
}

// Points at the byte under the cursor, which is not yet consumed: in "[1 2]" with the cursor on
// the 2, i_ is 3 and column 4 is reported. At the end of the text the position stays on the last
// byte.
ReadError JsonIn::peek_error(ReadError::Kind kind, std::string message) const {
  return ReadError{kind, std::move(message) + position_suffix(std::min(text_.size(), i_ + 1))};
}

// Accepts just the four whitespace bytes of JSON; another kind of space stays under the cursor and
// fails in the next reader.
void JsonIn::skip_ws() {
  while (i_ < text_.size()) {
    char c = text_[i_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++i_;
  }
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects the cursor on the opening quote and leaves it after the closing one. Plain bytes are not
// copied singly: run_start marks where an uncopied stretch begins, and the stretch is appended at
// the next escape or at the closing quote.
ReadResult<std::string> JsonIn::parse_string() {
  eat();  // the opening quote
  std::string out;
  std::size_t run_start = i_;
  auto read_hex4 = [&]() -> ReadResult<std::uint32_t> {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a string"));
      int h = hex_value(text_[i_]);
      // Consumed before it is judged, so that the error names the bad digit.
      ++i_;
      if (h < 0) return std::unexpected(error(K::Syntax, "invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  };
  for (;;) {
    if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[i_]);
    if (c == '"') {
      out.append(text_.substr(run_start, i_ - run_start));
      ++i_;
      // Checked once on the finished string, which covers raw bytes taken over from the text.
      if (!text::is_valid_utf8(out)) return std::unexpected(error(K::Syntax, "invalid unicode code point"));
      return out;
    }
    // JSON allows control characters in strings only as escapes, so a raw newline or tab is
    // refused.
    if (c < 0x20) {
      ++i_;
      return std::unexpected(error(K::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      ++i_;
      continue;
    }
    // The stretch before the backslash has to be copied before the decoded character, or the order
    // would break.
    out.append(text_.substr(run_start, i_ - run_start));
    ++i_;
    if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a string"));
    char e = text_[i_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto cp = read_hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        // This range is only valid as the second half of a pair, so it cannot come first.
        if (code >= 0xDC00 && code <= 0xDFFF)
          return std::unexpected(error(K::Syntax, "lone leading surrogate in hex escape"));
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u')
            return std::unexpected(error(K::Syntax, "unexpected end of hex escape"));
          i_ += 2;
          auto low = read_hex4();
          if (!low) return std::unexpected(low.error());
          if (*low < 0xDC00 || *low > 0xDFFF)
            return std::unexpected(error(K::Syntax, "lone leading surrogate in hex escape"));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        }
        text::append_utf8(out, code);
        break;
      }
      default: return std::unexpected(error(K::Syntax, "invalid escape"));
    }
    // The next stretch starts after the escape; otherwise its raw text would be copied as well.
    run_start = i_;
  }
}

// Expects the cursor on a minus sign or a digit. Integers keep their exact value as Unsigned or
// Signed; fractions, exponents and integers too large for 64 bits become Float.
ReadResult<JsonIn::Number> JsonIn::parse_number() {
  const std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    eat();
  }
  auto digit = [&]() {
    int c = peek();
    return c >= '0' && c <= '9';
  };
  if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a value"));
  if (!digit()) {
    eat();
    return std::unexpected(error(K::Syntax, "invalid number"));
  }
  bool overflow = false;
  std::uint64_t mag = 0;
  if (peek() == '0') {
    eat();
    // A leading zero must stand alone, so 0 and 0.5 pass and 01 is refused.
    if (digit()) {
      eat();
      return std::unexpected(error(K::Syntax, "invalid number"));
    }
  } else {
    while (digit()) {
      unsigned d = static_cast<unsigned>(text_[i_] - '0');
      // Tests before multiplying, as unsigned arithmetic would wrap silently. 18446744073709551615
      // still fits; with a last digit of 6 the test sets overflow.
      if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
        overflow = true;
      else
        mag = mag * 10 + d;
      eat();
    }
  }
  // After an overflow mag is meaningless, and the number is read again from its text as a double.
  bool is_float = overflow;
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!digit()) {
      if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a value"));
      eat();
      return std::unexpected(error(K::Syntax, "invalid number"));
    }
    while (digit()) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!digit()) {
      if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a value"));
      eat();
      return std::unexpected(error(K::Syntax, "invalid number"));
    }
    while (digit()) eat();
  }
  Number n;
  if (!is_float) {
    if (!negative) {
      n.kind = Number::Kind::Unsigned;
      n.u = mag;
      return n;
    }
    if (mag == 0) {  // "-0" reads as the float -0.0
      n.kind = Number::Kind::Float;
      n.f = -0.0;
      return n;
    }
    // The negative range reaches one further than the positive, so -9223372036854775808 is still
    // an integer. Larger magnitudes fall through to the double.
    if (mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      n.kind = Number::Kind::Signed;
      // Negating as unsigned avoids signed overflow for the smallest value, whose magnitude does
      // not fit in int64.
      n.i = static_cast<std::int64_t>(0 - mag);
      return n;
    }
  }
  double d = 0;
  auto res = std::from_chars(text_.data() + start, text_.data() + i_, d);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports underflow as out of range too; only overflow is an error.
    std::string tmp(text_.substr(start, i_ - start));
    // strtod needs a terminated string, hence the copy. It tells the two cases apart: 1e-400
    // becomes a zero or tiny value and is accepted, 1e400 becomes infinity and is refused.
    d = std::strtod(tmp.c_str(), nullptr);
    if (std::isinf(d)) return std::unexpected(error(K::Syntax, "number out of range"));
  } else if (res.ec != std::errc()) {
    return std::unexpected(error(K::Syntax, "invalid number"));
  }
  n.kind = Number::Kind::Float;
  n.f = d;
  return n;
}

// The caller has already consumed the first letter, so rest is "ull" for null. Bytes after the
// word are not looked at: in nullx the x is left for the next reader.
ReadStatus JsonIn::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return std::unexpected(error(K::Syntax, "EOF while parsing a value"));
    char c = text_[i_++];
    if (c != expected) return std::unexpected(error(K::Syntax, "expected ident"));
  }
  return {};
}

// Names only the kind of number, so messages do not repeat the value itself.
std::string JsonIn::describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
    case Number::Kind::Signed: return "integer";
    case Number::Kind::Float: return "floating point";
  }
  return {};
}

// Reads the unexpected value before blaming its type, so a syntax error inside a scalar is
// reported in place of the type error. Arrays and objects are named by their opening bracket and
// not consumed.
ReadError JsonIn::invalid_type(std::string_view expected) {
  skip_ws();
  std::string found;
  int c = peek();
  if (c == 'n') {
    eat();
    if (auto st = parse_ident("ull"); !st) return st.error();
    found = "null";
  } else if (c == 't' || c == 'f') {
    eat();
    if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) return st.error();
    found = "boolean";
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    auto n = parse_number();
    if (!n) return n.error();
    found = describe_number(*n);
  } else if (c == '"') {
    auto s = parse_string();
    if (!s) return s.error();
    found = "string";
  } else if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else if (c < 0) {
    return eof_value();
  } else {
    return peek_error(K::Syntax, "expected value");
  }
  return error(K::Data, "invalid type: " + found + ", expected " + std::string(expected));
}

ReadError JsonIn::invalid_value(const Number& n, std::string_view expected) const {
  return error(K::Data, "invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

// Counts the level and consumes the opening bracket, which the caller must have seen already. A
// matching leave is due once the container has been read, or later siblings would count as nested.
ReadStatus JsonIn::enter() {
  if (++depth_ > kMaxJsonDepth) return std::unexpected(error(K::Syntax, "recursion limit exceeded"));
  eat();
  return {};
}

// Returns true with the cursor before an element, and false with the closing bracket still
// unconsumed. The caller starts first as true and passes the same variable each time, as it
// decides whether a comma is due.
ReadResult<bool> JsonIn::next_element(bool& first) {
  skip_ws();
  int c = peek();
  if (c == ']') return false;
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing a list"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error(K::Syntax, "expected `,` or `]`"));
    eat();
    skip_ws();
    c = peek();
    // A comma promises another element, so [1,] is refused here.
    if (c == ']') return std::unexpected(peek_error(K::Syntax, "trailing comma"));
    if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing a value"));
  }
  first = false;
  return true;
}

// Closes an array whose expected elements have been read, and consumes the bracket; anything
// further is an error.
ReadStatus JsonIn::end_seq(std::size_t read_so_far) {
  skip_ws();
  int c = peek();
  if (c == ']') {
    eat();
    return {};
  }
  // Counts the surplus to report the full length: after 2 elements, the rest ",3,4]" gives a total
  // of 4. This message carries no position.
  if (from_value_ && c == ',') {
    std::size_t total = read_so_far;
    while (peek() == ',') {
      eat();
      if (auto st = skip_value(); !st) return st;
      ++total;
      skip_ws();
    }
    return std::unexpected(
        ReadError{K::Data, "invalid length " + std::to_string(total) + ", expected fewer elements in array"});
  }
  if (c == ',') {
    eat();
    skip_ws();
    if (peek() == ']') return std::unexpected(peek_error(K::Syntax, "trailing comma"));
    return std::unexpected(peek_error(K::Syntax, "trailing characters"));
  }
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing a list"));
  return std::unexpected(peek_error(K::Syntax, "trailing characters"));
}

// An empty optional means the object has ended, with the closing brace left unconsumed; errors
// travel in the outer result.
ReadResult<std::optional<std::string>> JsonIn::next_key(bool& first) {
  skip_ws();
  int c = peek();
  if (c == '}') return std::optional<std::string>{};
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing an object"));
  if (!first) {
    if (c != ',') return std::unexpected(peek_error(K::Syntax, "expected `,` or `}`"));
    eat();
    skip_ws();
    c = peek();
  }
  first = false;
  if (c == '"') {
    auto key = parse_string();
    if (!key) return std::unexpected(key.error());
    return std::optional<std::string>(std::move(*key));
  }
  // Reached only after a comma, since a brace without one has returned above.
  if (c == '}') return std::unexpected(peek_error(K::Syntax, "trailing comma"));
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing a value"));
  return std::unexpected(peek_error(K::Syntax, "key must be a string"));
}

ReadStatus JsonIn::parse_colon() {
  skip_ws();
  int c = peek();
  if (c == ':') {
    eat();
    return {};
  }
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing an object"));
  return std::unexpected(peek_error(K::Syntax, "expected `:`"));
}

// Expects all members to have been read, and consumes the brace that next_key leaves in place.
ReadStatus JsonIn::end_map() {
  skip_ws();
  int c = peek();
  if (c == '}') {
    eat();
    return {};
  }
  if (c == ',') return std::unexpected(peek_error(K::Syntax, "trailing comma"));
  if (c < 0) return std::unexpected(peek_error(K::Syntax, "EOF while parsing an object"));
  return std::unexpected(peek_error(K::Syntax, "trailing characters"));
}

// Call after the top-level value: only whitespace may follow it.
ReadStatus JsonIn::finish() {
  skip_ws();
  if (!at_end()) return std::unexpected(peek_error(K::Syntax, "trailing characters"));
  return {};
}

// Parses the value in full and drops it, so a syntax error in an ignored value is still reported.
ReadStatus JsonIn::skip_value() {
  auto v = parse_any();
  if (!v) return std::unexpected(v.error());
  return {};
}

// Reads one value of any type by calling itself for nested ones; the limit in enter bounds the
// recursion. Bytes after the value are left alone, so a caller reading a whole document must also
// call finish.
ReadResult<nlohmann::json> JsonIn::parse_any() {
  skip_ws();
  int c = peek();
  switch (c) {
    case -1: return std::unexpected(eof_value());
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return std::unexpected(st.error());
      return nlohmann::json(nullptr);
    case 't':
      eat();
      if (auto st = parse_ident("rue"); !st) return std::unexpected(st.error());
      return nlohmann::json(true);
    case 'f':
      eat();
      if (auto st = parse_ident("alse"); !st) return std::unexpected(st.error());
      return nlohmann::json(false);
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(s.error());
      return nlohmann::json(std::move(*s));
    }
    case '[': {
      if (auto st = enter(); !st) return std::unexpected(st.error());
      nlohmann::json arr = nlohmann::json::array();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto item = parse_any();
        if (!item) return std::unexpected(item.error());
        arr.push_back(std::move(*item));
      }
      // next_element has left the closing bracket in place, so it is consumed here once the level
      // is given back.
      leave();
      eat();  // ']'
      return arr;
    }
    case '{': {
      if (auto st = enter(); !st) return std::unexpected(st.error());
      nlohmann::json obj = nlohmann::json::object();
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (auto st = parse_colon(); !st) return std::unexpected(st.error());
        auto item = parse_any();
        if (!item) return std::unexpected(item.error());
        // Assignment lets the last of several equal keys win: {"a":1,"a":2} gives 2.
        obj[**key] = std::move(*item);
      }
      leave();
      eat();  // '}'
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return std::unexpected(n.error());
        // Keeps the kind of the number: 5 is stored as unsigned, -5 as signed, 5.0 as a double.
        switch (n->kind) {
          case Number::Kind::Unsigned: return nlohmann::json(n->u);
          case Number::Kind::Signed: return nlohmann::json(n->i);
          case Number::Kind::Float: return nlohmann::json(n->f);
        }
      }
      return std::unexpected(peek_error(K::Syntax, "expected value"));
  }
}

}  // namespace vantorel::model
