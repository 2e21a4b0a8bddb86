// The shared text helpers: one UTF-8 check, one repair rule, one cut, one
// JSON string escaper and one decimal integer reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/text.hpp"

namespace vantorel::text {
namespace {

TEST(Utf8, RepairAndCut) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut sequence: one replacement
      {"\xE2\x82(", r + "("},
      {"\xC0\xAF", r + r},          // overlong: each byte
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);

  // 300 bytes where bytes 200 and 201 (counting from 1) form one character: cut after 199.
  std::string body(199, 'a');
  body += "\xC3\xA9";
  body += std::string(99, 'b');
  ASSERT_EQ(body.size(), 300u);
  EXPECT_EQ(utf8_prefix(body, 200), std::string(199, 'a'));
  EXPECT_EQ(utf8_prefix("short", 200), "short");
  EXPECT_EQ(utf8_prefix(std::string(200, 'x') + "yz", 200), std::string(200, 'x'));
}

TEST(Utf8, CheckAgreesWithTheRepair) {
  const std::string cases[] = {"",
                               "plain",
                               "caf\xC3\xA9",
                               "\xF4\x8F\xBF\xBF",
                               "\xF4\x90\x80\x80",
                               "\xE0\x9F\xBF",
                               "\xED\x9F\xBF",
                               "\xED\xA0\x80",
                               "\xC2",
                               "\x80",
                               "a\xFF"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(is_valid_utf8(c), utf8_lossy(c) == c);
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c)));
  }
}

TEST(JsonString, EscapesAndRepairs) {
  const std::pair<std::string, std::string> cases[] = {
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xE2\x82(", "\"a\xEF\xBF\xBD(\""},  // repaired as utf8_lossy does
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(Decimal, SignDigitsAndRange) {
  EXPECT_EQ(parse_decimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_decimal<std::int64_t>("+42"), 42);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  struct Case {
    const char* text;
    IntError error;
  };
  const Case i64[] = {{"", IntError::Empty},
                      {"+", IntError::InvalidDigit},
                      {"-", IntError::InvalidDigit},
                      {" 1", IntError::InvalidDigit},
                      {"1 ", IntError::InvalidDigit},
                      {"0x10", IntError::InvalidDigit},
                      {"9223372036854775808", IntError::TooLarge},
                      {"-9223372036854775809", IntError::TooSmall}};
  for (const auto& c : i64) EXPECT_EQ(parse_decimal<std::int64_t>(c.text).error(), c.error) << c.text;
  EXPECT_EQ(parse_decimal<std::uint32_t>("-1").error(), IntError::InvalidDigit);
  EXPECT_EQ(parse_decimal<std::uint16_t>("65536").error(), IntError::TooLarge);
  EXPECT_EQ(describe(IntError::TooLarge), "number too large to fit in target type");
}

}  // namespace
}  // namespace vantorel::text
