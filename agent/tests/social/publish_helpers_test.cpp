// The small functions of publishing: the requested time and its stored
// form, the stored hashtags, byte chunks and the X media id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <numeric>

#include "social/post_helpers.hpp"
#include "social/upload_steps.hpp"

namespace vantorel::social {
namespace {

using json = nlohmann::json;

// The form is strict: fixed two-digit fields, a capital T and Z, no offset and nothing before or
// after. A fraction needs at least one digit. Dates must exist, so 29 February passes in 2028 and
// fails in 2030, and neither hour 24 nor second 60 is taken.
TEST(PublishHelpers, RequestedTimesAndTheirStoredForm) {
  struct Case {
    const char* input;
    const char* stored;  // nullptr: refused
  } cases[] = {
      {"2030-06-01T12:00:00Z", "2030-06-01 12:00:00"},
      {"2030-06-01T12:00:00.750Z", "2030-06-01 12:00:00"},  // the fraction is dropped, not rounded
      {"2030-06-01T12:00:59.999999999Z", "2030-06-01 12:00:59"},
      {"2030-06-01T12:00:00.1234567891Z", "2030-06-01 12:00:00"},  // finer than nanoseconds
      {"2028-02-29T23:59:59Z", "2028-02-29 23:59:59"},             // a leap day
      {"0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
      {"2030-06-01T12:00:00+02:00", nullptr},
      {"2030-06-01 12:00:00", nullptr},
      {"2030-06-01T12:00:00", nullptr},
      {"2030-06-01T12:00:00z", nullptr},
      {"2030-06-01T12:00:00.Z", nullptr},
      {"2030-06-01T12:00:00.5", nullptr},
      {"2030-06-01T12:00:00ZZ", nullptr},
      {"2030-6-01T12:00:00Z", nullptr},
      {"2030-02-29T12:00:00Z", nullptr},  // no such day
      {"2030-13-01T12:00:00Z", nullptr},
      {"2030-06-31T12:00:00Z", nullptr},
      {"2030-06-01T24:00:00Z", nullptr},
      {"2030-06-01T12:60:00Z", nullptr},
      {"2030-06-01T12:00:60Z", nullptr},
      {" 2030-06-01T12:00:00Z", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto t = parse_scheduled_at(c.input);
    if (!c.stored) {
      EXPECT_FALSE(t) << c.input;
      continue;
    }
    ASSERT_TRUE(t) << c.input;
    EXPECT_EQ(format_sql_datetime(*t), c.stored) << c.input;
  }
  // No requested time stays absent in the stored form, rather than becoming an empty text.
  EXPECT_EQ(format_sql_datetime(std::nullopt), std::nullopt);
  // The fraction counts when times are compared.
  EXPECT_LT(*parse_scheduled_at("2030-06-01T12:00:00Z"), *parse_scheduled_at("2030-06-01T12:00:00.001Z"));
}

TEST(PublishHelpers, StoredHashtagsAreReadOnlyAsAnArrayOfTexts) {
  using List = std::vector<std::string>;
  struct Case {
    std::optional<std::string> text;
    // Absent and empty differ: "[]" reads as a list with no entries, while null, a wrong type or
    // broken text reads as no list. One entry that is not a text spoils the whole list.
    std::optional<List> read;
  } cases[] = {
      {std::nullopt, std::nullopt},     {"[\"a\",\"#b\"]", List{"a", "#b"}},
      {" \t\r\n[\"ü\"] \n", List{"ü"}}, {"[]", List{}},
      {"null", std::nullopt},           {"{\"a\":1}", std::nullopt},
      {"[\"a\",1]", std::nullopt},      {"[\"a\"] x", std::nullopt},
      {"[\"a\"][\"b\"]", std::nullopt}, {"\"a\"", std::nullopt},
      {"not json", std::nullopt},       {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_optional_json(c.text), c.read) << c.text.value_or("<absent>");

  // An empty list is stored as nothing, so it reads back as absent and not as "[]".
  EXPECT_EQ(hashtags_json_text({}), std::nullopt);
  EXPECT_EQ(hashtags_json_text({"a", "#b c", "\"q\""}), R"(["a","#b c","\"q\""])");
  // Writing and reading back must keep letters outside ASCII.
  EXPECT_EQ(parse_optional_json(hashtags_json_text({"x", "é"})), (List{"x", "é"}));
}

// Each piece is full except perhaps the last: 2621440 bytes in chunks of 1048576 leave 524288 for
// the third. An exact multiple adds no empty piece at the end, and zero bytes give no pieces.
TEST(PublishHelpers, ChunksCoverTheBytesInOrder) {
  struct Case {
    std::size_t length, chunk;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {2621440, 1048576, {1048576, 1048576, 524288}},
      {1048576, 1048576, {1048576}},
      {1048577, 1048576, {1048576, 1}},
      {1, 1048576, {1}},
      {0, 1048576, {}},
      {10, 3, {3, 3, 3, 1}},
  };
  for (const auto& c : cases) {
    auto pieces = split_into_chunks(c.length, c.chunk);
    std::vector<std::size_t> sizes;
    // The offset the next piece must have, which is the sum of the lengths so far.
    std::uint64_t next = 0;
    for (auto p : pieces) {
      sizes.push_back(p.length);
      EXPECT_EQ(p.offset, next) << "pieces follow each other without gap or overlap";
      next += p.length;
    }
    EXPECT_EQ(sizes, c.sizes) << c.length << "/" << c.chunk;
  }
}

// The reply is consulted only when no id was found before. Its key must match in case, sit at the
// top level and hold a text: the number 222 is not converted. A reply that is an array, a text or
// null gives no id instead of an exception.
TEST(PublishHelpers, MediaIdFoundEarlierWinsElseTheTopLevelText) {
  struct Case {
    std::optional<std::string> found;
    json reply;
    std::optional<std::string> id;
  } cases[] = {
      {"111", json{{"media_id_string", "222"}}, "111"},
      {std::nullopt, json{{"media_id_string", "222"}}, "222"},
      {std::nullopt, json{{"media_id_string", 222}}, std::nullopt},
      {std::nullopt, json{{"data", {{"media_id_string", "333"}}}}, std::nullopt},
      {std::nullopt, json{{"Media_id_string", "444"}}, std::nullopt},
      {std::nullopt, json::array({"media_id_string"}), std::nullopt},
      {std::nullopt, json("media_id_string"), std::nullopt},
      {std::nullopt, json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_media_id_string(c.found, c.reply), c.id) << c.reply.dump();
}

TEST(PublishHelpers, AReelWithoutOutputIsRefusedAsBadInput) {
  // An existing path is handed back unchanged; nothing here looks at the file itself.
  EXPECT_EQ(require_reel_output(std::string("/r/reel.mp4")).value(), "/r/reel.mp4");
  auto none = require_reel_output(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::BadInput);
  EXPECT_EQ(none.error().message, "reel has no output file");
}

TEST(PublishHelpers, AStoredPostGivesBackItsContent) {
  model::SocialPost post;
  post.title = "T";
  post.description = "D";
  post.visibility = "unlisted";
  post.hashtags_json = "[\"a\",\"b\"]";
  // The flag decides whether the description also fills `text`: with true both are "D", with false
  // `text` stays absent while the description is kept.
  auto scheduled = content_of_post(post, true);
  EXPECT_EQ(scheduled.title, "T");
  EXPECT_EQ(scheduled.description, "D");
  EXPECT_EQ(scheduled.text, "D");
  EXPECT_EQ(scheduled.visibility, "unlisted");
  EXPECT_EQ(scheduled.hashtags, (std::vector<std::string>{"a", "b"}));
  auto retried = content_of_post(post, false);
  EXPECT_EQ(retried.text, std::nullopt);

  // Unreadable hashtags must not stop the post: they become an empty list.
  post.hashtags_json = "{broken";
  // With no description there is nothing to copy, so `text` is absent even though the flag is
  // true.
  post.description.reset();
  auto broken = content_of_post(post, true);
  EXPECT_TRUE(broken.hashtags.empty());
  EXPECT_EQ(broken.description, std::nullopt);
  EXPECT_EQ(broken.text, std::nullopt);
}

}  // namespace
}  // namespace vantorel::social
