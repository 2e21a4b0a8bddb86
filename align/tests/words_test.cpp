/*
 * Tests the reading and writing of word lists as JSON. parse_words_json is checked on accepted
 * input, on a table of refusals with their exact messages and positions, and on extreme nesting.
 * The writing side is checked from the whole line down to string escapes and number format. A last
 * test sends words through words_to_json and back, tying the two halves together.
 */
#include "words.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <limits>

namespace vantorel::align {
namespace {

// A missing speaker_id and a null one both read as nullopt, while an empty string stays an empty
// string. Keys may come in any order, unknown keys are skipped with their nested values, and a
// time may be negative or an integer.
TEST(WordsJson, ReadsFieldsAndCarriesSpeaker) {
  auto r = parse_words_json(R"( [ {"text":"so","start":0,"end":1.5},)"
                            "\n"
                            R"({"end":2,"speaker_id":"A","start":1e0,"text":"wh\u00e4t \"x\"","extra":[1,{"k":null}]},)"
                            R"({"text":"n","start":-0.5,"end":3,"speaker_id":null},)"
                            R"({"text":"e","start":0,"end":0,"speaker_id":""}] )");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0], (InputWord{"so", 0.0, 1.5, std::nullopt}));
  EXPECT_EQ((*r)[1], (InputWord{"wh\u00e4t \"x\"", 1.0, 2.0, "A"}));
  EXPECT_EQ((*r)[2], (InputWord{"n", -0.5, 3.0, std::nullopt}));
  EXPECT_EQ((*r)[3], (InputWord{"e", 0.0, 0.0, ""}));
}

TEST(WordsJson, EscapesDecode) {
  auto r = parse_words_json(R"([{"te\u0078t":"a\/b\\c\n\t\b\f\r\ud83d\ude00","start":0,"end":0}])");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].text, "a/b\\c\n\t\b\f\r\xF0\x9F\x98\x80");
}

TEST(WordsJson, EmptyArray) {
  auto r = parse_words_json(" [ ] ");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->empty());
}

// The message is compared in full, so a change of wording or of a reported position breaks the
// case.
struct BadCase {
  const char* name;
  const char* json;
  const char* message;  // the whole message
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
};

class WordsJsonRefusal : public ::testing::TestWithParam<BadCase> {};

TEST_P(WordsJsonRefusal, NamesTheFault) {
  auto r = parse_words_json(GetParam().json);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), GetParam().message);
}

// Lines and columns count from 1, and the column starts again after a newline. A wrong type is
// reported where the value starts, a missing field at the closing brace (column 23 in
// missing_end), and input that ends too soon one past its last character. In
// duplicate_null_speaker the first null must count as seen, so a parser cannot detect duplicates
// by asking whether the optional holds a value. In leading_zero the 0 is a complete number, which
// makes the 1 after it the unexpected character.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordsJsonRefusal,
    ::testing::Values(
        BadCase{"object_at_top", R"({"text":"a"})", "invalid type: map, expected a sequence at line 1 column 1"},
        BadCase{"empty_text", "", "EOF while parsing a value at line 1 column 1"},
        BadCase{"missing_end", R"([{"text":"a","start":0}])", "missing field `end` at line 1 column 23"},
        BadCase{"missing_text", "[\n {\"start\":0,\"end\":1}]", "missing field `text` at line 2 column 20"},
        BadCase{"duplicate_text", R"([{"text":"a","text":"b","start":0,"end":0}])",
                "duplicate field `text` at line 1 column 21"},
        BadCase{"duplicate_null_speaker", R"([{"text":"a","start":0,"end":0,"speaker_id":null,"speaker_id":null}])",
                "duplicate field `speaker_id` at line 1 column 63"},
        BadCase{"number_element", "[5]", "invalid type: integer `5`, expected struct InputWord at line 1 column 2"},
        BadCase{"string_element", R"(["so"])",
                "invalid type: string \"so\", expected struct InputWord at line 1 column 2"},
        BadCase{"text_not_string", R"([{"text":1.5,"start":0,"end":0}])",
                "invalid type: floating point `1.5`, expected a string at line 1 column 10"},
        BadCase{"start_not_number", R"([{"text":"a","start":"0","end":0}])",
                "invalid type: string \"0\", expected f64 at line 1 column 22"},
        BadCase{"end_null", R"([{"text":"a","start":0,"end":null}])",
                "invalid type: null, expected f64 at line 1 column 30"},
        BadCase{"speaker_number", R"([{"text":"a","start":0,"end":0,"speaker_id":7}])",
                "invalid type: integer `7`, expected a string at line 1 column 45"},
        BadCase{"trailing_text", R"([] x)", "trailing characters at line 1 column 4"},
        BadCase{"second_array", R"([][])", "trailing characters at line 1 column 3"},
        BadCase{"unclosed_array", R"([{"text":"a","start":0,"end":0})", "EOF while parsing a list at line 1 column 32"},
        BadCase{"unclosed_string", R"([{"text":"a)", "EOF while parsing a string at line 1 column 12"},
        BadCase{"trailing_comma", R"([{"text":"a","start":0,"end":0},])", "trailing comma at line 1 column 33"},
        BadCase{"raw_newline_in_string", "[{\"text\":\"a\nb\",\"start\":0,\"end\":0}]",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
        BadCase{"bad_escape", R"([{"text":"\q","start":0,"end":0}])", "invalid escape at line 1 column 12"},
        BadCase{"lone_surrogate", R"([{"text":"\udc00","start":0,"end":0}])",
                "lone leading surrogate in hex escape at line 1 column 17"},
        BadCase{"leading_zero", R"([{"text":"a","start":01,"end":0}])", "expected `,` or `}` at line 1 column 23"},
        BadCase{"huge_number", R"([{"text":"a","start":1e999,"end":0}])", "number out of range at line 1 column 22"},
        BadCase{"bare_word", R"([{"text":"a","start":zero,"end":0}])", "expected value at line 1 column 22"},
        BadCase{"invalid_utf8", "[{\"text\":\"\xC3\x28\",\"start\":0,\"end\":0}]",
                "invalid UTF-8 at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// The nesting sits under an unknown key, so skipping a value must obey the depth limit as well;
// unbounded recursion could exhaust the stack. The test looks for the phrase alone and leaves the
// position open.
TEST(WordsJson, DeepUnknownValueIsRefusedNotRecursedForever) {
  std::string deep = R"([{"text":"a","start":0,"end":0,"x":)" + std::string(100000, '[') + "]";
  auto r = parse_words_json(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("recursion limit exceeded"), std::string::npos) << r.error();
}

// A word without a speaker leaves the key out, but an empty speaker is written as "", which keeps
// the two apart when the line is read back.
TEST(WordsJson, WritesCompactLineInKeyOrder) {
  std::vector<InputWord> words{{"so", 0.12, 0.3, std::nullopt}, {"what", 0.3, 0.58, "A"}, {"x", 1.0, 12.0, ""}};
  EXPECT_EQ(words_to_json(words),
            R"([{"text":"so","start":0.12,"end":0.3},{"text":"what","start":0.3,"end":0.58,"speaker_id":"A"},)"
            R"({"text":"x","start":1.0,"end":12.0,"speaker_id":""}])");
  EXPECT_EQ(words_to_json({}), "[]");
}

TEST(WordsJson, EscapesOnlyWhatJsonRequires) {
  std::string out;
  text::append_json_string(out, "q\"b\\n\nt\tr\rb\bf\f\x01\x1f\x7f caf\u00e9 \xF0\x9F\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\n\\nt\\tr\\rb\\bf\\f\\u0001\\u001f\x7f caf\u00e9 \xF0\x9F\x98\x80\"");
}

// A number gets the fewest digits that read back to the same double, so 0.1 + 0.2 needs all 17. A
// whole value gets .0 unless it is written with an exponent, as 1e21 is. JSON has no NaN or
// infinity, so both become null.
TEST(WordsJson, NumbersAreShortestWithPointZero) {
  struct {
    double v;
    const char* text;
  } cases[] = {{0.0, "0.0"},
               {1.5, "1.5"},
               {12.34, "12.34"},
               {1.0, "1.0"},
               {100.0, "100.0"},
               {-0.0, "-0.0"},
               {0.1 + 0.2, "0.30000000000000004"},
               {1e21, "1e21"},
               {1.5e-7, "1.5e-7"},
               {std::numeric_limits<double>::quiet_NaN(), "null"},
               {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    // append_json_number adds to the string it is given, so each case starts with an empty one.
    std::string out;
    append_json_number(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

// Exact equality holds for the times because the shortest form loses nothing. The second word
// checks that empty text and an absent speaker both survive.
TEST(WordsJson, WrittenWordsReadBack) {
  std::vector<InputWord> words{{"a\"\n\u00e9", 0.02, 1.0, "S1"}, {"", 0.0, 0.0, std::nullopt}};
  auto back = parse_words_json(words_to_json(words));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, words);
}

}  // namespace
}  // namespace vantorel::align
