// The loose member lookups of outside replies: what each answers for a
// present member, a missing one, one of another kind and a value that is no
// object.
#include <gtest/gtest.h>

#include "model/json_members.hpp"

namespace vantorel::model {
namespace {

using nlohmann::json;

// Looks up members of loosely shaped JSON and checks that an unexpected shape gives an empty
// answer instead of an exception. The first test runs one object through the lookups by key, with
// a column for each kind of answer; the second walks JSON pointers through nested objects and
// arrays. The functions that return a pointer use null for nothing, the optional ones use no
// value, and number_member uses 0.
TEST(JsonMembers, AnswerNothingUnlessTheObjectHoldsTheKind) {
  const json obj = json::parse(R"({"text": "hi", "n": 2.5, "count": 7, "neg": -1, "big": 4294967297,
                                   "null": null, "flag": true})");
  struct Case {
    const char* key;
    bool present;
    std::optional<std::string> text;
    double number;
    std::optional<std::uint32_t> u32;
  };
  // A missing number and a real 0 look the same from number_member, so callers who care must ask
  // member first. The boolean true does not count as 1, and neither a fraction nor a negative
  // passes as u32.
  const Case cases[] = {
      {"text", true, "hi", 0, std::nullopt},
      {"n", true, std::nullopt, 2.5, std::nullopt},
      {"count", true, std::nullopt, 7, 7u},
      {"neg", true, std::nullopt, -1, std::nullopt},
      {"big", true, std::nullopt, 4294967297.0, 1u},  // modulo 2^32
      {"null", true, std::nullopt, 0, std::nullopt},
      {"flag", true, std::nullopt, 0, std::nullopt},
      {"missing", false, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member(obj, c.key) != nullptr, c.present) << c.key;
    // The overload taking a pointer accepts the result of another lookup, so lookups can be
    // chained without a test between them.
    EXPECT_EQ(member(&obj, c.key) != nullptr, c.present) << c.key;
    EXPECT_EQ(string_member(obj, c.key), c.text) << c.key;
    EXPECT_EQ(string_ref_member(obj, c.key) != nullptr, c.text.has_value()) << c.key;
    EXPECT_EQ(number_member(obj, c.key), c.number) << c.key;
    EXPECT_EQ(u32_member(obj, c.key), c.u32) << c.key;
  }
  // Each value is no object, though the first two contain the very text used as the key; holding
  // it as an element or as the value is not enough.
  for (const json& not_object : {json::array({"text"}), json("text"), json(nullptr)}) {
    EXPECT_EQ(member(not_object, "text"), nullptr) << not_object;
    EXPECT_EQ(string_member(not_object, "text"), std::nullopt) << not_object;
    EXPECT_EQ(number_member(not_object, "text"), 0) << not_object;
  }
  EXPECT_EQ(member(static_cast<const json*>(nullptr), "text"), nullptr);
}

TEST(JsonMembers, APointerFindsWhatItNamesAndNothingElse) {
  const json reply = json::parse(R"({"data": {"id": "7", "n": 3, "items": [{"url": "u0"}, {"url": "u1"}],
                                     "a/b": "slash", "m~n": "tilde"}, "text": "hi"})");
  struct Case {
    const char* pointer;
    const char* found;  // the value's dump, or null for nothing
  };
  // In a pointer ~1 is a slash and ~0 a tilde, so a~1b names the member a/b. A ~ followed by
  // anything else is refused.
  const Case cases[] = {
      {"/data/id", R"("7")"},
      {"/data/n", "3"},
      {"/data/items/1/url", R"("u1")"},
      {"/data/a~1b", R"("slash")"},
      {"/data/m~0n", R"("tilde")"},
      {"/data/missing", nullptr},
      {"/data/items/2/url", nullptr},  // past the end
      {"/data/items/x", nullptr},      // no index
      {"/data/items/-", nullptr},      // the place after the end
      {"/data/items/01", nullptr},     // no leading zeros
      {"/data/items/99999999999999999999999", nullptr},
      {"/text/more", nullptr},  // through a text
      {"/data/id/0", nullptr},
      {"data/id", nullptr},  // no pointer: no leading slash
      {"/data/bad~2escape", nullptr},
  };
  for (const auto& c : cases) {
    const json* v = json_at(reply, c.pointer);
    if (!c.found) {
      EXPECT_EQ(v, nullptr) << c.pointer;
    } else {
      ASSERT_NE(v, nullptr) << c.pointer;
      EXPECT_EQ(v->dump(), c.found) << c.pointer;
    }
  }
  // The answer is the address of a value inside the document and not a copy, so it is good just as
  // long as the document lives.
  EXPECT_EQ(json_at(reply, ""), &reply);
  EXPECT_EQ(json_at(json("scalar"), "/a"), nullptr);
  EXPECT_EQ(json_at(json(nullptr), "/a"), nullptr);
}

}  // namespace
}  // namespace vantorel::model
