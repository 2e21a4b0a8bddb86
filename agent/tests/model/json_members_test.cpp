// The loose member lookups of outside replies: what each answers for a
// present member, a missing one, one of another kind and a value that is no
// object.
#include <gtest/gtest.h>

#include "model/json_members.hpp"

namespace vantorel::model {
namespace {

using nlohmann::json;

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
    EXPECT_EQ(member(&obj, c.key) != nullptr, c.present) << c.key;
    EXPECT_EQ(string_member(obj, c.key), c.text) << c.key;
    EXPECT_EQ(string_ref_member(obj, c.key) != nullptr, c.text.has_value()) << c.key;
    EXPECT_EQ(number_member(obj, c.key), c.number) << c.key;
    EXPECT_EQ(u32_member(obj, c.key), c.u32) << c.key;
  }
  for (const json& not_object : {json::array({"text"}), json("text"), json(nullptr)}) {
    EXPECT_EQ(member(not_object, "text"), nullptr) << not_object;
    EXPECT_EQ(string_member(not_object, "text"), std::nullopt) << not_object;
    EXPECT_EQ(number_member(not_object, "text"), 0) << not_object;
  }
  EXPECT_EQ(member(static_cast<const json*>(nullptr), "text"), nullptr);
}

}  // namespace
}  // namespace vantorel::model
