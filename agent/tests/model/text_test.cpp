// The shared text helpers: one UTF-8 check, one repair rule, one cut, one
// JSON string escaper and one decimal integer reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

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

TEST(Utf8, FirstCharsCountsCodePointsNotBytes) {
  struct Case {
    std::string text;
    std::size_t count;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 5, "abc"},
      {"caf\xC3\xA9s", 4, "caf\xC3\xA9"},
      {"\xF0\x9F\x8E\xAE\xF0\x9F\x8E\xAEx", 1, "\xF0\x9F\x8E\xAE"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, "\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(utf8_first_chars(c.text, c.count), c.want);
  }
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

// Every byte that is not written as it stands, and the sequences from 0x80 on
// that are, each as the escaper writes it.
struct Escape {
  std::string in, out;
};

std::vector<Escape> escape_table() {
  const std::string r = "\xEF\xBF\xBD";
  std::vector<Escape> t = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x01", "\\u0001"},
      {"\x02", "\\u0002"},
      {"\x03", "\\u0003"},
      {"\x04", "\\u0004"},
      {"\x05", "\\u0005"},
      {"\x06", "\\u0006"},
      {"\x07", "\\u0007"},
      {"\x08", "\\b"},
      {"\x09", "\\t"},
      {"\x0a", "\\n"},
      {"\x0b", "\\u000b"},
      {"\x0c", "\\f"},
      {"\x0d", "\\r"},
      {"\x0e", "\\u000e"},
      {"\x0f", "\\u000f"},
      {"\x10", "\\u0010"},
      {"\x11", "\\u0011"},
      {"\x12", "\\u0012"},
      {"\x13", "\\u0013"},
      {"\x14", "\\u0014"},
      {"\x15", "\\u0015"},
      {"\x16", "\\u0016"},
      {"\x17", "\\u0017"},
      {"\x18", "\\u0018"},
      {"\x19", "\\u0019"},
      {"\x1a", "\\u001a"},
      {"\x1b", "\\u001b"},
      {"\x1c", "\\u001c"},
      {"\x1d", "\\u001d"},
      {"\x1e", "\\u001e"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},  // DEL is not a JSON control character
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"/", "/"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\x80", r},
      {"\xBF", r},
      {"\xFF", r},
      {"\xC0\xAF", r + r},          // overlong: each byte
      {"\xC2", r},                  // cut at the end of the text
      {"\xE2\x82", r},              // a cut sequence is one part
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xF0\x9F\x98", r},
      {"\xE2\x82"
       "a",
       r + "a"},
  };
  return t;
}

TEST(JsonString, EveryEscapeAtEveryOffsetOfARun) {
  // The escaper copies runs of plain bytes eight at a time: each case stands
  // at every offset of such a run, between plain text on both sides.
  for (const auto& c : escape_table()) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{13}}) {
        const std::string head(before, 'a'), tail(after, 'z');
        std::string got;
        append_json_string(got, head + c.in + tail);
        EXPECT_EQ(got, "\"" + head + c.out + tail + "\"")
            << "case " << testing::PrintToString(c.in) << " after " << before << " bytes, before " << after;
      }
    }
  }
}

TEST(JsonString, AppendsToWhatIsThere) {
  std::string out = "[1,";
  append_json_string(out, "");
  out += ",";
  append_json_string(out, "plain text of more than eight bytes");
  EXPECT_EQ(out, "[1,\"\",\"plain text of more than eight bytes\"");
}

// The escaper as it was first written: the text repaired by utf8_lossy,
// then one byte at a time. The runs must give the same bytes for any input.
std::string byte_at_a_time(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : utf8_lossy(s)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

TEST(JsonString, RunsGiveTheBytesOfTheByteAtATimeEscaper) {
  // Texts mixing plain runs of every length with the bytes that end them:
  // controls, quotes, backslashes, DEL, lead and continuation bytes that do
  // and do not form sequences.
  const std::string pieces[] = {"a",
                                "plain text",
                                std::string(9, 'x'),
                                "\"",
                                "\\",
                                "\n",
                                std::string(1, '\0'),
                                "\x1f",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\x80",
                                "\xC2",
                                "\xE2\x82",
                                "\xED\xA0\x80",
                                "\xF4\x90",
                                "\xFF",
                                " "};
  std::mt19937 rng(20240501);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(0, 12);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    for (std::size_t k = count(rng); k > 0; --k) in += pieces[pick(rng)];
    std::string got;
    append_json_string(got, in);
    ASSERT_EQ(got, byte_at_a_time(in)) << testing::PrintToString(in);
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
