#pragma once
// What an answer of an outside service may carry into an error text, a log
// line, an event or a stored row: the answer with every credential taken
// out. A platform that refuses a request likes to echo it ("Bad token:
// Bearer ya29...", {"access_token": ...} in a debug body, the request's own
// form in an error page), so an answer is never quoted raw: it goes through
// a Redactor first, which replaces with "<redacted>"
//
//   - every bearer credential: "Bearer" (any case) followed by blanks, "+"
//     or "%20" and a token68 run. A plain word after it stays ("Bearer
//     token", "Bearer realm=..."): letters only, all lower case or one
//     capital first, fewer than 20;
//   - the value of every access_token, refresh_token, id_token,
//     client_secret, appsecret_proof and code_verifier (names in any case):
//     in JSON ("name": "value", also inside an escaped JSON text), in form
//     and query encoding (name=value, up to "&"; also percent-encoded,
//     name%3Dvalue up to "%26") and in plain text (name: value, 'name':
//     'value'). A JSON object or array under such a name goes as a whole;
//     a JSON number, true, false or null stays (there is nothing to hide);
//   - every secret the request carried (added with add()), wherever it
//     stands and however it is written: as it is, inside other text,
//     percent-encoded (any case of hex digits, "+" for a blank), or
//     escaped in JSON ("\/", "\"", "\\", "\u00XX").
//
// Short secrets are removed as well: the caller adds only real ones (a
// token, a key, a client secret, an authorization code, a verifier).
//
// A quote is cut only after the scrub, so a cut never leaves the start of
// a secret that the whole text would have shown.
//
//   Redactor redactor{access_token};
//   fail("upload failed (" + status + "): " + redactor.scrub(answer.body));
//   fail("helix ban failed: " + redactor.quote_chars(model::dump(json), 200));
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorel {

inline constexpr std::string_view kRedactedMark = "<redacted>";

class Redactor {
public:
  Redactor() = default;
  Redactor(std::initializer_list<std::string_view> secrets);

  // Adds a value the request carried; an empty or absent one is ignored.
  Redactor& add(std::string_view secret);
  Redactor& add_if_set(const std::optional<std::string>& secret);

  // `text` with every credential above replaced by kRedactedMark.
  std::string scrub(std::string_view text) const;
  // The scrubbed text, cut after its first `max_chars` characters (UTF-8)
  // or its first `max_bytes` bytes (never inside a character).
  std::string quote_chars(std::string_view text, std::size_t max_chars) const;
  std::string quote_bytes(std::string_view text, std::size_t max_bytes) const;

private:
  std::vector<std::string> secrets_;
};

// A JSON parser's message without the bytes it read last ("...; last read:
// 'Bearer ya2'"): they are a piece of the answer, and a piece of a secret
// cut there is found by no scrub.
std::string drop_parser_echo(std::string_view parser_message);

}  // namespace vantorel
