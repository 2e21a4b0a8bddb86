// The per-platform post record: its strict reader in both forms and what a
// stored post receives of it.
#include <gtest/gtest.h>

#include "ai/platform_content.hpp"

namespace vantorel {
namespace {

using Opt = std::optional<std::string>;

// Checks how a post record is read from JSON, either as an object or as an array of five values in
// fixed order, and how it becomes the columns of a stored post. Accepted records go through the
// reader and then post_content; refused ones stop at the reader, and the start of its message is
// compared.
TEST(PlatformContent, TheReaderAcceptsBothFormsAndTheColumnsFollowTheRecord) {
  struct Case {
    const char* json;
    Opt title, description, hashtags_json, visibility;
  };
  // The description wins over the text, which fills the column only when there is no description.
  // An empty tag list leaves its column unset. Keys are case-sensitive, so "Title" is unknown, and
  // unknown keys may even repeat.
  const std::vector<Case> cases = {
      {R"({"hashtags":[]})", {}, {}, {}, {}},
      {R"({"title":"T","description":"D","text":"X","hashtags":["a","b"],"visibility":"unlisted"})", "T", "D",
       R"(["a","b"])", "unlisted"},
      {R"({"title":null,"text":"only text","hashtags":["x"]})", {}, "only text", R"(["x"])", {}},
      {R"({"Title":"capital","hashtags":[]})", {}, {}, {}, {}},
      {R"({"extra":1,"extra":{"deep":[1]},"hashtags":[]})", {}, {}, {}, {}},
      {R"(["T",null,"X",["#go"],"private"])", "T", "X", R"(["#go"])", "private"},
      {R"(  {"hashtags":["  spaced  ","ÉTÉ"]}  )", {}, {}, R"(["  spaced  ","ÉTÉ"])", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = ai::read_platform_content(c.json);
    ASSERT_TRUE(read) << read.error().message;
    auto post = ai::post_content(*read);
    EXPECT_EQ(post.title, c.title);
    EXPECT_EQ(post.description, c.description);
    EXPECT_EQ(post.hashtags_json, c.hashtags_json);
    EXPECT_EQ(post.visibility, c.visibility);
  }
}

TEST(PlatformContent, BadRecordsAreRefusedWithTheReadersMessage) {
  struct Case {
    const char* json;
    const char* message_start;
  };
  // The tag list is the one field that must be present, and null doesn't count as a list. The
  // array form needs all five places.
  const std::vector<Case> cases = {
      {R"({"title":"t","description":"d","text":"x","visibility":"public"})", "missing field `hashtags`"},
      {R"({"title":"a","title":"b","hashtags":[]})", "duplicate field `title`"},
      {R"({"hashtags":[],"hashtags":[]})", "duplicate field `hashtags`"},
      {R"({"title":5,"hashtags":[]})", "invalid type: integer, expected a string"},
      {R"({"hashtags":null})", "invalid type: null"},
      {R"({"hashtags":"#one"})", "invalid type: string"},
      {R"({"hashtags":["a",2]})", "invalid type: integer, expected a string"},
      {R"(["t","d","x",[]])", "invalid length 4, expected struct PlatformContent with 5 elements"},
      {R"({"hashtags":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = ai::read_platform_content(c.json);
    ASSERT_FALSE(read);
    // Finding the text at position 0 means the message starts with it; what follows is left open.
    EXPECT_EQ(read.error().message.rfind(c.message_start, 0), 0u) << read.error().message;
  }
}

}  // namespace
}  // namespace vantorel
