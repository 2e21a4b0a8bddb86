// The scrub of a quoted answer: bearer credentials, token-named values in
// every encoding an answer uses, and the request's own secrets however the
// answer writes them; prose stays as it is, and a quote is cut after the
// scrub.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "infra/redactor.hpp"
#include "model/json.hpp"

namespace vantorel {
namespace {

struct Case {
  const char* name;
  std::string text;
  std::string want;
  // Empty by default, so rows that leave it out test what is recognised by form or name alone,
  // with no secret registered.
  std::vector<std::string> secrets = {};
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // A new redactor for each row keeps the secrets of one row from hiding text in the next.
    Redactor r;
    for (const auto& s : c.secrets) r.add(s);
    EXPECT_EQ(r.scrub(c.text), c.want) << c.name;
  }
}

// Only the credential is replaced; the scheme word keeps its case and the blank its spelling, be
// it a space, "%20" or "+". The credential takes in its "==" padding and ends at a quote, a blank
// or "&". In the last row capitals alone make "ABCDEFGH" a credential, while the prose rows of
// OrdinaryTextStays keep "token" and "Token" after the same word.
TEST(Redactor, BearerCredentialsGoWhereverTheyStand) {
  check({
      {"the echo of an X refusal", "Bad token: Bearer fake-x-access-token", "Bad token: Bearer <redacted>"},
      {"any case, inside JSON, base64 with padding", R"({"detail":"bearer ya29.a0Af-x_y/z+w=="})",
       R"({"detail":"bearer <redacted>"})"},
      {"percent-encoded blank", "h=Authorization%3A+Bearer%20abc123def&x=1",
       "h=Authorization%3A+Bearer%20<redacted>&x=1"},
      {"form-encoded blank, then more text", "auth=Bearer+Zm9vYmFy.x then", "auth=Bearer+<redacted> then"},
      {"two in one text", "Bearer AAA111 and BEARER bbb-222", "Bearer <redacted> and BEARER <redacted>"},
      {"an all-capital run is no word", "Bearer ABCDEFGH", "Bearer <redacted>"},
  });
}

// The name decides here, and the value's end depends on the encoding around it. In the form row
// "1%2F%2Fabc" goes as a whole, because an encoded slash belongs to the value, while in the
// percent-encoded query "EAAU" ends at "%26", the encoded "&", so the limit after it survives. An
// object as a value is replaced by one quoted mark, which keeps the JSON well formed. In an
// escaped inner text the closing \" must stay escaped for the same reason.
TEST(Redactor, TokenNamedValuesGoInEveryEncoding) {
  check({
      {"JSON", R"({"access_token":"AT1","refresh_token":"RT1","id_token":"eyJ.x.y","scope":"a b"})",
       R"({"access_token":"<redacted>","refresh_token":"<redacted>","id_token":"<redacted>","scope":"a b"})"},
      {"JSON with blanks and escapes in the value", R"({"access_token" : "a\"b\\c", "x": 1})",
       R"({"access_token" : "<redacted>", "x": 1})"},
      {"JSON at any depth, an object as a whole", R"({"data":[{"id_token":"i"}],"refresh_token":{"v":"tok"}})",
       R"({"data":[{"id_token":"<redacted>"}],"refresh_token":"<redacted>"})"},
      {"JSON escaped inside a JSON text", R"({"error":"{\"access_token\":\"AT2\",\"x\":\"y\"}"})",
       R"({"error":"{\"access_token\":\"<redacted>\",\"x\":\"y\"}"})"},
      {"a name in any case", R"({"Access_Token":"AT3"})", R"({"Access_Token":"<redacted>"})"},
      {"form encoding", "grant_type=refresh_token&refresh_token=1%2F%2Fabc&client_secret=shh",
       "grant_type=refresh_token&refresh_token=<redacted>&client_secret=<redacted>"},
      {"a query in an address", "https://g/v25.0/me?access_token=EAAU&limit=25&appsecret_proof=ab12\"",
       "https://g/v25.0/me?access_token=<redacted>&limit=25&appsecret_proof=<redacted>\""},
      {"a percent-encoded query", "next=https%3A%2F%2Fg%2Fx%3Faccess_token%3DEAAU%26limit%3D25",
       "next=https%3A%2F%2Fg%2Fx%3Faccess_token%3D<redacted>%26limit%3D25"},
      {"percent-encoded JSON", "q=%7B%22refresh_token%22%3A%22RT9%22%7D",
       "q=%7B%22refresh_token%22%3A%22<redacted>%22%7D"},
      {"plain text, unquoted", "access_token: abc123 expired", "access_token: <redacted> expired"},
      {"plain text, single quotes", "{'code_verifier': 'v3r1f13r'}", "{'code_verifier': '<redacted>'}"},
      {"an unterminated value is the rest", R"({"access_token":"unterminated)", R"({"access_token":"<redacted>)"},
  });
}

TEST(Redactor, TheRequestsOwnSecretsGoHoweverTheAnswerWritesThem) {
  const std::string secret = "a/b+c d";
  check({
      {"as it is, inside other text", "keys3cr3t-Keyvalue", "key<redacted>value", {"s3cr3t-Key"}},
      {"percent-encoded, upper and lower hex, + for the blank",
       "x=a%2Fb%2Bc+d&y=a%2fb%2bc%20d&z",
       "x=<redacted>&y=<redacted>&z",
       {secret}},
      {"partly encoded", "u=a/b%2Bc%20d!", "u=<redacted>!", {secret}},
      {"escaped in JSON", R"({"m":"a\/b+c d","n":"\u0061/b+c d"})", R"({"m":"<redacted>","n":"<redacted>"})", {secret}},
      {"the longest of two at one place, a short one elsewhere",
       R"({"access_token":"EAAx"} e v vv)",
       R"({"access_token":"<redacted>"} e <redacted> <redacted>)",
       {"v", "vv"}},
      {"two secrets side by side are one mark", "[AAAABBBB]", "[<redacted>]", {"AAAA", "BBBB"}},
      {"an empty secret is none", "nothing to hide", "nothing to hide", {""}},
  });
}

// These rows guard against scrubbing too much, so most expect the text back byte for byte. A token
// name counts only as a whole name with a value: "xaccess_token=3" stays because of its leading
// letter, and "refresh_token" after "grant_type=" is itself the value. Numbers, null and true stay
// even under a token name.
TEST(Redactor, OrdinaryTextStays) {
  check({
      {"a Google refusal",
       R"({"error":{"code":401,"message":"Request had invalid authentication credentials. Expected OAuth 2 access token","status":"UNAUTHENTICATED"}})",
       R"({"error":{"code":401,"message":"Request had invalid authentication credentials. Expected OAuth 2 access token","status":"UNAUTHENTICATED"}})"},
      {"prose about bearer tokens", "Missing Bearer token in header; use a bearer Token",
       "Missing Bearer token in header; use a bearer Token"},
      {"a challenge", R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")",
       R"(WWW-Authenticate: Bearer realm="api", error="invalid_token")"},
      {"names without a value", "the access_token is missing; refresh_token expired",
       "the access_token is missing; refresh_token expired"},
      {"a name as a value, and longer names", "grant_type=refresh_token&my_access_tokens=2&xaccess_token=3",
       "grant_type=refresh_token&my_access_tokens=2&xaccess_token=3"},
      {"JSON literals have nothing to hide", R"({"access_token":12,"refresh_token":null,"id_token":true})",
       R"({"access_token":12,"refresh_token":null,"id_token":true})"},
      {"non-ASCII text", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu", "caf\xC3\xA9 d\xC3\xA9j\xC3\xA0 vu", {"s3cret"}},
      {"empty", "", "", {"s3cret"}},
  });
}

TEST(Redactor, AQuoteIsCutAfterTheScrub) {
  // The token starts at character 195: cut first, its first five
  // characters would stay where the scrub no longer sees the whole.
  const std::string token = "tok_0123456789abcdef";
  const std::string text = std::string(188, 'x') + "Bearer " + token;
  const Redactor r{token};
  const std::string quoted = r.quote_chars(text, 200);
  // The prefix takes 188 + 7 = 195 characters, which leaves 5 of the 200 for the mark, so the
  // bound may cut the mark itself.
  EXPECT_EQ(quoted, std::string(188, 'x') + "Bearer <reda");
  EXPECT_EQ(quoted.find("tok"), std::string::npos);
  // This text is all ASCII, one byte for each character, so both bounds cut at the same place.
  EXPECT_EQ(r.quote_bytes(text, 200), quoted);

  // The bound counts characters, or bytes without cutting one in two.
  std::string accents;
  // Each of these characters takes two bytes, so the 300 of them make 600 bytes and the two bounds
  // part: 200 characters are 400 bytes.
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(r.quote_chars(accents, 200), accents.substr(0, 400));
  // Byte 201 is the first half of the 101st character, so the cut falls back to 200 bytes, which
  // is 100 whole characters.
  EXPECT_EQ(r.quote_bytes(accents, 201), accents.substr(0, 200));
  EXPECT_EQ(r.quote_chars("short", 200), "short");
}

TEST(Redactor, AParsersEchoOfTheAnswerIsDropped) {
  // The JSON library quotes the string it stopped in, which here holds a token.
  const std::string answer = "{\"detail\":\"Bearer ya29.cut-short\x01\"}";
  std::string message;
  // JSON allows no raw control character inside a string, so the parser throws at \x01, after it
  // has read the token. Were it not to throw, the message would stay empty and the assertion below
  // would fail.
  try {
    [[maybe_unused]] const auto never = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::parse_error& e) {
    message = e.what();
  }
  // This proves that the library's message does hold the token; without it the check on the
  // shortened text could pass with nothing to drop.
  ASSERT_NE(message.find("ya29"), std::string::npos) << message;
  const std::string cause = drop_parser_echo(message);
  EXPECT_EQ(cause.find("ya29"), std::string::npos) << cause;
  EXPECT_NE(cause.find("parse error"), std::string::npos) << cause;
  EXPECT_EQ(drop_parser_echo("no echo here"), "no echo here");
  // Our own reader's text names the position and the problem only.
  auto parsed = model::parse_json(answer);
  // The same broken answer must be refused here too, or there would be no error text to look at.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message.find("ya29"), std::string::npos) << parsed.error().message;
}

}  // namespace
}  // namespace vantorel
