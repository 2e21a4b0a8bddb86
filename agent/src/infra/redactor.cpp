#include "infra/redactor.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace vantorel {

namespace {

constexpr std::array<std::string_view, 6> kSecretNames = {"access_token",  "refresh_token",   "id_token",
                                                          "client_secret", "appsecret_proof", "code_verifier"};

// A piece of the text to replace; `quoted` when the mark goes in as a JSON
// text (in place of a JSON object or array).
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool quoted = false;
};

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the two hex digits at `at`, or -1.
int hex_byte_at(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) return -1;
  const int hi = hex_value(text[at]), lo = hex_value(text[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// Whether `text` has the percent escape of `byte` at `at`.
bool escape_at(std::string_view text, std::size_t at, unsigned char byte) {
  return at < text.size() && text[at] == '%' && hex_byte_at(text, at + 1) == byte;
}

// The first place from `from` where `word` stands, ASCII letters compared without case.
std::size_t find_nocase(std::string_view text, std::string_view word, std::size_t from) {
  if (word.empty() || text.size() < word.size()) return std::string_view::npos;
  for (std::size_t at = from; at + word.size() <= text.size(); ++at)
    if (text::iequals_ascii(text.substr(at, word.size()), word)) return at;
  return std::string_view::npos;
}

// How many bytes of `text` from `at` write the byte `c`: as it is, as a
// percent escape, as "+" for a blank, or as a JSON escape; 0 when none does.
std::size_t written_byte_at(std::string_view text, std::size_t at, unsigned char c) {
  if (at >= text.size()) return 0;
  const char t = text[at];
  if (static_cast<unsigned char>(t) == c) return 1;
  if (t == '+' && c == ' ') return 1;
  if (escape_at(text, at, c)) return 3;
  if (t == '\\' && at + 1 < text.size()) {
    const char e = text[at + 1];
    if (static_cast<unsigned char>(e) == c && (c == '/' || c == '"' || c == '\\' || c == '\'')) return 2;
    if (e == 'u' && at + 5 < text.size() && text[at + 2] == '0' && text[at + 3] == '0' &&
        hex_byte_at(text, at + 4) == c)
      return 6;
  }
  return 0;
}

void secret_spans(std::string_view text, std::string_view secret, std::vector<Span>& out) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = at;
    bool whole = true;
    for (char c : secret) {
      const std::size_t n = written_byte_at(text, end, static_cast<unsigned char>(c));
      if (n == 0) {
        whole = false;
        break;
      }
      end += n;
    }
    if (whole) {
      out.push_back({at, end, false});
      at = end;
    } else {
      ++at;
    }
  }
}

// Whether a word may start at `at`: after no letter or digit, or right
// after a percent escape (an encoded delimiter).
bool word_starts_at(std::string_view text, std::size_t at) {
  if (at == 0 || !is_alnum(text[at - 1])) return true;
  return at >= 3 && text[at - 3] == '%' && hex_byte_at(text, at - 2) >= 0;
}

bool token68_char(char c) {
  return is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '%';
}

// A word of prose, not a credential: letters only (a trailing "=" aside),
// all lower case or one capital first, fewer than 20.
bool plain_word(std::string_view run) {
  while (!run.empty() && run.back() == '=') run.remove_suffix(1);
  if (run.empty() || run.size() >= 20) return run.empty();
  for (char c : run)
    if (!is_alpha(c)) return false;
  for (std::size_t i = 1; i < run.size(); ++i)
    if (!is_lower(run[i])) return false;
  return true;
}

void bearer_spans(std::string_view text, std::vector<Span>& out) {
  static constexpr std::string_view kBearer = "bearer";
  for (std::size_t at = find_nocase(text, kBearer, 0); at != std::string_view::npos;
       at = find_nocase(text, kBearer, at + 1)) {
    if (!word_starts_at(text, at)) continue;
    std::size_t i = at + kBearer.size();
    const std::size_t gap = i;
    for (;;) {
      if (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '+'))
        ++i;
      else if (escape_at(text, i, ' '))
        i += 3;
      else
        break;
    }
    if (i == gap) continue;
    const std::size_t start = i;
    while (i < text.size() && token68_char(text[i])) ++i;
    while (i < text.size() && text[i] == '=') ++i;
    if (plain_word(text.substr(start, i - start))) continue;
    out.push_back({start, i, false});
  }
}

// A quote mark at `at`: backslashes and then " or ' (`backslashes` counts
// them), or a percent-encoded " or ' (`encoded`). Its length, or 0.
struct QuoteMark {
  std::size_t length = 0;
  std::size_t backslashes = 0;
  char quote = 0;
  bool encoded = false;
};

QuoteMark quote_mark_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && text[i] == '\\') ++i;
  if (i < text.size() && (text[i] == '"' || text[i] == '\'')) return {i + 1 - at, i - at, text[i], false};
  if (i == at && (escape_at(text, at, '"') || escape_at(text, at, '\'')))
    return {3, 0, static_cast<char>(hex_byte_at(text, at + 1)), true};
  return {};
}

// Where the quoted text opened by `open` (its content starting at `from`)
// ends: the start of its closing mark, or the end of the text.
std::size_t quoted_end(std::string_view text, std::size_t from, const QuoteMark& open) {
  for (std::size_t j = from; j < text.size(); ++j) {
    if (open.encoded) {
      if (escape_at(text, j, static_cast<unsigned char>(open.quote))) return j;
      continue;
    }
    if (text[j] != open.quote) continue;
    std::size_t slashes = 0;
    while (j - slashes > from && text[j - slashes - 1] == '\\') ++slashes;
    // A plain quote closes after an even run of backslashes (each pair is
    // one escaped backslash); an escaped one closes with its own run.
    if (open.backslashes == 0 ? slashes % 2 == 0 : slashes == open.backslashes) return j - open.backslashes;
  }
  return text.size();
}

// The end of the JSON object or array that starts at `from`.
std::size_t bracket_end(std::string_view text, std::size_t from) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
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
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

bool ends_bare_value(std::string_view text, std::size_t at) {
  static constexpr std::string_view kStops = "&,;\"'<>()[]{}\\# \t\r\n";
  if (kStops.find(text[at]) != std::string_view::npos) return true;
  for (unsigned char encoded : {'&', '"', '\'', ' ', ','})
    if (escape_at(text, at, encoded)) return true;
  return false;
}

// A JSON number, true, false or null.
bool json_literal(std::string_view run) {
  if (run == "true" || run == "false" || run == "null") return true;
  if (run.empty() || !(run.front() == '-' || (run.front() >= '0' && run.front() <= '9'))) return false;
  return std::all_of(run.begin(), run.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  });
}

void named_value_spans(std::string_view text, std::string_view name, std::vector<Span>& out) {
  for (std::size_t at = find_nocase(text, name, 0); at != std::string_view::npos;
       at = find_nocase(text, name, at + 1)) {
    if (!word_starts_at(text, at)) continue;
    std::size_t i = at + name.size();
    const QuoteMark key_close = quote_mark_at(text, i);
    i += key_close.length;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && (text[i] == ':' || text[i] == '='))
      i += 1;
    else if (escape_at(text, i, ':') || escape_at(text, i, '='))
      i += 3;
    else
      continue;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i >= text.size()) continue;

    if (const QuoteMark open = quote_mark_at(text, i); open.length > 0) {
      const std::size_t from = i + open.length;
      const std::size_t end = quoted_end(text, from, open);
      if (end > from) out.push_back({from, end, false});
      continue;
    }
    const bool plain_json = key_close.length == 1 && key_close.quote == '"';
    if (plain_json && (text[i] == '{' || text[i] == '[')) {
      out.push_back({i, bracket_end(text, i), true});
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_bare_value(text, end)) ++end;
    if (end == i || (key_close.length > 0 && json_literal(text.substr(i, end - i)))) continue;
    out.push_back({i, end, false});
  }
}

// The first `count` characters of UTF-8 text (a continuation byte never starts one).
}  // namespace

Redactor::Redactor(std::initializer_list<std::string_view> secrets) {
  for (auto s : secrets) add(s);
}

Redactor& Redactor::add(std::string_view secret) {
  if (!secret.empty() && std::find(secrets_.begin(), secrets_.end(), secret) == secrets_.end())
    secrets_.emplace_back(secret);
  return *this;
}

Redactor& Redactor::add_if_set(const std::optional<std::string>& secret) {
  if (secret) add(std::string_view(*secret));
  return *this;
}

std::string Redactor::scrub(std::string_view text) const {
  std::vector<Span> spans;
  bearer_spans(text, spans);
  for (auto name : kSecretNames) named_value_spans(text, name, spans);
  for (const auto& s : secrets_) secret_spans(text, s, spans);
  if (spans.empty()) return std::string(text);

  // Overlapping and touching pieces become one mark.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.end > b.end; });
  std::vector<Span> merged;
  for (const Span& s : spans) {
    if (!merged.empty() && s.begin <= merged.back().end) {
      Span& last = merged.back();
      if (s.end > last.end) {
        last.end = s.end;
        last.quoted = false;
      }
      continue;
    }
    merged.push_back(s);
  }

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Span& s : merged) {
    out.append(text.substr(pos, s.begin - pos));
    if (s.quoted) out.push_back('"');
    out.append(kRedactedMark);
    if (s.quoted) out.push_back('"');
    pos = s.end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string Redactor::quote_chars(std::string_view text, std::size_t max_chars) const {
  std::string out = scrub(text);
  out.resize(text::utf8_first_chars(out, max_chars).size());
  return out;
}

std::string Redactor::quote_bytes(std::string_view text, std::size_t max_bytes) const {
  std::string out = scrub(text);
  out.resize(text::utf8_prefix(out, max_bytes).size());
  return out;
}

std::string drop_parser_echo(std::string_view parser_message) {
  const auto cut = parser_message.find("; last read:");
  return std::string(parser_message.substr(0, cut));
}

}  // namespace vantorel
