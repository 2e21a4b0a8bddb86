// The text rules the uploaders share, the pause of their status polls, the
// choice of an uploader by platform, and the reel transcript text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/tls.hpp"
#include "social/facebook.hpp"
#include "social/instagram.hpp"
#include "social/transcript_text.hpp"
#include "social/uploader.hpp"

namespace vantorel::social {
namespace {

// n counts copies of the piece, not bytes, so the expected texts below can be worked out in
// characters even when a letter takes two or four bytes.
std::string repeat_text(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Only the first character of a tag decides whether a hash is put before it: "##double" stays as
// it is, while " spaced" begins with a space and becomes "# spaced". An empty tag is not dropped
// but turns into a lone "#", so two of them give "# #".
TEST(UploaderText, HashtagWordsPrefixWhatLacksAHashAndJoinWithSingleSpaces) {
  struct Case {
    std::vector<std::string> tags;
    std::string words;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"fyp"}, "#fyp"},
      {{"fyp", "#gaming", ""}, "#fyp #gaming #"},
      {{"##double", " spaced"}, "##double # spaced"},
      {{"", ""}, "# #"},
      {{"é"}, "#é"},
  };
  for (const auto& c : cases) EXPECT_EQ(hashtag_words(c.tags), c.words) << testing::PrintToString(c.tags);
}

// The tail counts towards the limit: 281 letters at limit 280 keep 277 and gain three dots, while
// exactly 280 stay untouched. A tail that is itself longer than the limit comes back whole, so
// "abcdef" at limit 2 gives "...".
TEST(UploaderText, CutsCountCharactersNotBytes) {
  const std::string e = "\xC3\xA9";              // é, two bytes
  const std::string emoji = "\xF0\x9F\x8E\xAE";  // 🎮, four bytes
  struct Case {
    std::string text;
    std::size_t limit;
    std::string tail;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"", 280, "...", ""},
      {repeat_text("a", 280), 280, "...", repeat_text("a", 280)},
      {repeat_text("a", 281), 280, "...", repeat_text("a", 277) + "..."},
      {repeat_text("a", 300), 280, "...", repeat_text("a", 277) + "..."},
      // 2,200 two-byte letters are 4,400 bytes and still fit.
      {repeat_text(e, 2200), 2200, "...", repeat_text(e, 2200)},
      {repeat_text(e, 2201), 2200, "...", repeat_text(e, 2197) + "..."},
      {repeat_text(emoji, 101), 100, "", repeat_text(emoji, 100)},
      {repeat_text(e, 150), 100, "", repeat_text(e, 100)},
      {"ab" + emoji + "cd", 3, "", "ab" + emoji},
      {"abcdef", 2, "...", "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_to_chars(c.text, c.limit, c.tail), c.cut) << c.text.size() << " bytes, limit " << c.limit;
  }
}

TEST(UploaderText, ReadErrorNamesPathAndCause) {
  EXPECT_EQ(video_file_read_error("/reels/a b.mp4", "No such file or directory"),
            "failed to read video file /reels/a b.mp4: No such file or directory");
}

// Zero is a valid pause and spaces around a number are ignored. An empty, negative or non-numeric
// value counts as unset and gives the five seconds.
TEST(UploaderText, PollPauseComesFromTheEnvironmentElseFiveSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string> value;
    milliseconds pause;
  };
  const std::vector<Case> cases = {
      {std::nullopt, milliseconds(5000)}, {"1", milliseconds(1)},
      {"250", milliseconds(250)},         {"0", milliseconds(0)},
      {"", milliseconds(5000)},           {"fast", milliseconds(5000)},
      {"-3", milliseconds(5000)},         {" 40 ", milliseconds(40)},
  };
  for (const auto& c : cases) {
    std::optional<test::ScopedEnv> env;
    // The unset case removes the variable itself; otherwise a value inherited from the shell that
    // runs the tests would decide the result.
    if (c.value)
      env.emplace("VANTOREL_SOCIAL_POLL_MS", *c.value);
    else
      ::unsetenv("VANTOREL_SOCIAL_POLL_MS");
    EXPECT_EQ(social_poll_pause(), c.pause) << c.value.value_or("(unset)");
  }
}

TEST(UploaderText, EachPlatformTextHasItsUploaderComparedExactly) {
  EXPECT_EQ(uploader_for("youtube"), &upload_youtube_video);
  EXPECT_EQ(uploader_for("tiktok"), &publish_tiktok_video);
  EXPECT_EQ(uploader_for("twitter"), &publish_twitter_video);
  EXPECT_EQ(uploader_for("facebook"), &publish_facebook_reel);
  EXPECT_EQ(uploader_for("instagram"), &publish_instagram_reel);
  // A caller gets a null pointer for an unknown text and has to check it before the call. Case and
  // trailing spaces matter, and "x" does not stand for "twitter".
  for (const char* other : {"x", "YouTube", "tiktok ", "Facebook", ""})
    EXPECT_EQ(uploader_for(other), nullptr) << other;
}

// Bad input gives an empty text, not an error: no data, broken JSON, another JSON type, or
// aligned_words that is no array. The pieces are joined with one space and not trimmed, so " well,
// " and "ok!" end up with two spaces between them.
TEST(ReelTranscript, JoinsTheTextsOfTheAlignedWords) {
  struct Case {
    std::optional<std::string> data;
    std::string text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, ""},
      {"", ""},
      {"{not json", ""},
      {"null", ""},
      {"[]", ""},
      {"{}", ""},
      {R"({"aligned_words":[]})", ""},
      {R"({"aligned_words":{"text":"hi"}})", ""},
      {R"({"aligned_words":[{"text":"hello","start":0.1,"end":0.4},{"text":"world","start":0.5,"end":0.9}]})",
       "hello world"},
      // Elements without a text are skipped without a gap.
      {R"({"aligned_words":[{"text":"a"},{"start":1},{"text":5},"b",7,null,{"text":"c"}]})", "a c"},
      // An empty text is a piece of its own.
      {R"({"aligned_words":[{"text":"a"},{"text":""},{"text":"b"}]})", "a  b"},
      {R"({"aligned_words":[{"text":" well, "},{"text":"ok!"}]})", " well,  ok!"},
      {R"({"speaker_configs":[{"id":"s1","name":"Me"}],"aligned_words":[{"text":"x","speaker_id":"s1"}],"edits":1})",
       "x"},
      {R"({"aligned_words":[{"text":"caf\u00e9"},{"text":"\ud83c\udfae"}]})", "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
  };
  for (const auto& c : cases) EXPECT_EQ(transcript_from_aligned_words(c.data), c.text) << c.data.value_or("(none)");
}

}  // namespace
}  // namespace vantorel::social
