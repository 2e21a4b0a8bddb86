// The generated social texts: the fixed prompt, the user message built from
// a clip's context, the clip's chat window and the strict reader of the
// model's answer.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "ai/social_content.hpp"
#include "model/json.hpp"

namespace vantorel {
namespace {

// Cuts at each '\n' and keeps empty pieces, so n newlines give n + 1 entries: "a\n\nb" becomes
// "a", "", "b", and empty input gives one empty string. A trailing newline would add an empty last
// entry and so change the line count the prompt test checks.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    auto nl = s.find('\n', from);
    // After a trailing newline `from` equals s.size(); substr accepts that position and returns an
    // empty view instead of throwing.
    out.emplace_back(s.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) return out;
    from = nl + 1;
  }
}

// Only some lines are compared word for word. The byte count covers the rest: an edit that makes
// any line longer or shorter fails here, so a deliberate change to the prompt has to update 1730
// as well.
TEST(SocialContentPrompt, IsTheFixedTwentyThreeLines) {
  const std::string_view prompt = ai::social_content_system_prompt();
  EXPECT_EQ(prompt.size(), 1730u);
  const auto lines = split_lines(prompt);
  // Has to be an ASSERT: with fewer than 23 entries, the indexing below, up to lines[22], would
  // read past the end of the vector.
  ASSERT_EQ(lines.size(), 23u);
  for (std::size_t blank : {1u, 3u, 5u, 11u, 13u, 21u}) EXPECT_EQ(lines[blank], "") << "line " << blank + 1;
  EXPECT_EQ(lines[0],
            "You are a social media content writer for gaming streamers. You create engaging, platform-optimized "
            "titles, descriptions, and hashtags for short-form video clips.");
  EXPECT_EQ(lines[6],
            "- YouTube Shorts: Return \"title\" (max 100 chars), \"description\" (up to 5000 chars, NO hashtags in "
            "description), and \"hashtags\" as a separate JSON array of strings. YouTube uses hashtags as separate "
            "tags, not inline.");
  EXPECT_EQ(lines[8],
            "- TikTok: Return \"description\" (max 2200 chars). Hashtags go INLINE at the end of description (include "
            "#fyp). Do NOT return a separate hashtags array.");
  EXPECT_EQ(lines[12],
            "Only YouTube should have a separate \"hashtags\" array. All other platforms put hashtags inline in their "
            "text/description.");
  EXPECT_EQ(lines[14], "Guidelines:");
  EXPECT_EQ(lines[17],
            "- Adapt tone per platform (YouTube = searchable, Twitter = witty/viral, TikTok = casual/trendy)");
  EXPECT_EQ(lines[22], "Respond with valid JSON only. Use the exact platform keys requested.");
}

// Fills every field that the message test expects to see, so no fallback or omission hides a
// missing section. The fraction in 45.7 also makes rounding visible, as 46s.
ai::SocialClipContext full_context() {
  ai::SocialClipContext c;
  c.facts.game = "Elden Ring";
  c.facts.streamer = "ninja_cat";
  c.facts.chat_lines = {"viewer1: NO WAY", "viewer2: clip it"};
  c.transcript = "watch this jump";
  c.title = "Huge jump";
  c.duration_seconds = 45.7;
  return c;
}

// Compares the whole string, so section order, the single blank line between sections and the lack
// of a final newline all count. The platforms keep the order of the argument, joined by ", ", both
// in the opening line and in the closing format section.
TEST(SocialContentMessage, CarriesEverySectionInOrder) {
  EXPECT_EQ(ai::social_content_user_message({"youtube", "twitter", "tiktok"}, full_context()),
            "Generate social media content for these platforms: youtube, twitter, tiktok\n"
            "\n"
            "## Clip Info\n"
            "- Title: Huge jump\n"
            "- Streamer: ninja_cat\n"
            "- Game: Elden Ring\n"
            "- Duration: 46s\n"
            "\n"
            "## Transcript\n"
            "watch this jump\n"
            "\n"
            "## Chat Messages During Clip\n"
            "viewer1: NO WAY\n"
            "viewer2: clip it\n"
            "\n"
            "## Required Output Format\n"
            "Return a JSON object with keys for each requested platform (youtube, twitter, tiktok). Each platform "
            "object should have the fields appropriate for that platform as described in the system prompt.");
}

// An unset streamer and game get placeholder text, but an empty transcript and chat lose their
// heading and blank line too. The title is passed in ready-made here; its fallback belongs to
// social_clip_title.
TEST(SocialContentMessage, FallsBackAndLeavesOutEmptySections) {
  ai::SocialClipContext c;
  c.title = "Untitled Clip";
  c.duration_seconds = 30;
  EXPECT_EQ(ai::social_content_user_message({"instagram"}, c),
            "Generate social media content for these platforms: instagram\n"
            "\n"
            "## Clip Info\n"
            "- Title: Untitled Clip\n"
            "- Streamer: the streamer\n"
            "- Game: Unknown Game\n"
            "- Duration: 30s\n"
            "\n"
            "## Required Output Format\n"
            "Return a JSON object with keys for each requested platform (instagram). Each platform object should "
            "have the fields appropriate for that platform as described in the system prompt.");
}

// Rounds to the nearest second: 45.4 goes down to 45 and 45.7 up to 46, where truncation would
// give 45 for both. Larger values stay in seconds, so 59.99 becomes 60s and 120 is not turned into
// minutes. The newline in the searched text makes sure nothing follows the "s".
TEST(SocialContentMessage, DurationIsRoundedToWholeSeconds) {
  struct Case {
    double seconds;
    const char* line;
  };
  for (const auto& c : std::vector<Case>{{45.7, "- Duration: 46s\n"},
                                         {45.4, "- Duration: 45s\n"},
                                         {0.2, "- Duration: 0s\n"},
                                         {59.99, "- Duration: 60s\n"},
                                         {120.0, "- Duration: 120s\n"}}) {
    ai::SocialClipContext ctx;
    ctx.duration_seconds = c.seconds;
    const std::string msg = ai::social_content_user_message({"x"}, ctx);
    EXPECT_NE(msg.find(c.line), std::string::npos) << c.seconds << "\n" << msg;
  }
}

// The label counts only when there is no AI title; the fixed text appears only when both are
// absent.
TEST(SocialContentTitle, AiTitleThenLabelThenUntitled) {
  struct Case {
    std::optional<std::string> ai_title, label;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{"AI says", "my label", "AI says"},
                                         {std::nullopt, "my label", "my label"},
                                         {"AI says", std::nullopt, "AI says"},
                                         {std::nullopt, std::nullopt, "Untitled Clip"}}) {
    model::Clip clip;
    clip.ai_title = c.ai_title;
    clip.label = c.label;
    EXPECT_EQ(ai::social_clip_title(clip), c.want);
  }
}

// Epoch milliseconds of a local wall-clock time, worked out apart from the code under test.
std::int64_t local_ms(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from zero, so 2026 is stored as 126 and March as 2.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies on that date; a fixed 0
  // could put the result an hour off in some zones.
  tm.tm_isdst = -1;
  // Widened before the multiplication so that the milliseconds are computed in 64 bits.
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
}

// Clip offsets are added to the start time read from the recording's file name, or to zero when
// the name holds no valid one. Fractions of a millisecond are dropped: 1.0009 s is 1000.9 ms and
// gives 1000.
TEST(SocialContentChatWindow, StartsAtTheRecordingNameAndTruncatesToMilliseconds) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t named = local_ms(2026, 3, 1, 18, 0, 0);
  struct Case {
    std::string recording;
    double start, end;
    std::int64_t from, to;
  };
  // Text after the time, such as " part2", does not stop the name from being read. The last row
  // needs handling before any cast, since converting NaN or 1e300 to an integer is undefined in
  // C++: NaN becomes 0 and the huge end is held at the int64 maximum.
  for (const auto& c : std::vector<Case>{
           {"/rec/2026-03-01 18-00-00.mkv", 12.0, 57.7, named + 12000, named + 57700},
           {"/rec/2026-03-01 18-00-00 part2.mp4", 1.0009, 2.9999, named + 1000, named + 2999},
           {"/rec/stream.mkv", 12.0, 57.7, 12000, 57700},
           {"/rec/2026-02-30 18-00-00.mkv", 5.0, 6.0, 5000, 6000},  // no such day: no start time
           {"/rec/stream.mkv", kNaN, 1e300, 0, kMax},
       }) {
    SCOPED_TRACE(c.recording);
    model::Clip clip;
    clip.recording_path = c.recording;
    clip.start_seconds = c.start;
    clip.end_seconds = c.end;
    const auto w = ai::clip_chat_window(clip);
    EXPECT_EQ(w.from_ms, c.from);
    EXPECT_EQ(w.to_ms, c.to);
  }
}

// Comparing the dumped text pins the normalised form: the unknown key "extra" is dropped, missing
// strings become null, missing hashtags become an empty array, and youtube stays ahead of twitter.
TEST(SocialContentReply, ReadsOneObjectOfPlatformRecordsInsideOptionalFences) {
  const std::string body =
      R"({"youtube":{"title":"T","description":"D","hashtags":["gg","clutch"],"extra":1},"twitter":{"text":"wow #gg"}})";
  const std::string stored = R"({"youtube":{"title":"T","description":"D","text":null,"hashtags":["gg","clutch"]},)"
                             R"("twitter":{"title":null,"description":null,"text":"wow #gg","hashtags":[]}})";
  // The same body bare, in a tagged fence, in an untagged fence, with whitespace around it, and in
  // a fence with no line breaks; all must store the same result.
  for (const std::string& reply : {body, "```json\n" + body + "\n```", "```\n" + body + "\n```", "  \n" + body + "\n\n",
                                   "```json" + body + "```"}) {
    SCOPED_TRACE(reply);
    auto read = ai::read_generated_content_reply(reply);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(model::dump(model::to_json(*read)), stored);
  }
}

// A missing hashtags key is accepted in the test above, but an explicit null is refused, as is an
// array with one non-string element. Repeated keys fail at both levels instead of one value
// silently winning, and prose before or after the object is not skipped.
TEST(SocialContentReply, RefusesEveryOtherShape) {
  for (const char* reply : {
           "Here is your content: {\"youtube\":{\"title\":\"T\"}}", R"({"youtube":{"title":"T"}} Hope this helps!)",
           R"([{"youtube":{"title":"T"}}])", R"("just a string")", R"({"youtube":{"title":"T","hashtags":null}})",
           R"({"youtube":{"title":"T","hashtags":"#a #b"}})", R"({"youtube":{"title":"T","hashtags":["a",2]}})",
           R"({"youtube":{"title":5}})", R"({"youtube":"title only"})",
           R"({"youtube":{"title":"A"},"youtube":{"title":"B"}})", R"({"youtube":{"title":"A","title":"B"}})",
           R"({"youtube":{"title":"T"})", "", "```json\n```",
           "```JSON\n{\"youtube\":{}}\n```",  // only a lower-case tag goes with the fence
       }) {
    SCOPED_TRACE(reply);
    EXPECT_FALSE(ai::read_generated_content_reply(reply));
  }
}

// An object without platforms is a successful read, unlike the empty text and the empty fence,
// which are refused above.
TEST(SocialContentReply, EmptyObjectIsAnEmptyMap) {
  auto read = ai::read_generated_content_reply("{}");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->empty());
}

// The limit counts bytes of the raw reply, not characters, and leaves out the prefix. A character
// that would cross the limit is dropped whole, so the shown part can be shorter than 500 bytes.
TEST(SocialContentReply, FailureTextShowsAtMostFiveHundredBytesOfWholeCharacters) {
  const std::string prefix = "Failed to parse AI content response: ";
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::string raw;
    std::string shown;
  };
  const std::string a499(499, 'a'), a500(500, 'a');
  // With 499 letters, a plain cut at 500 would keep one byte of the euro, so the text ends at 499.
  // With 497 letters the first euro fills bytes 498 to 500 and stays, while the second is dropped.
  for (const auto& c : std::vector<Case>{
           {"short prose", "short prose"},
           {a500 + "tail", a500},
           {a499 + euro + "tail", a499},                                         // bytes 500 to 502 are the euro
           {std::string(498, 'a') + euro + "tail", std::string(498, 'a')},       // bytes 499 to 501
           {std::string(497, 'a') + euro + euro, std::string(497, 'a') + euro},  // the first ends at byte 500
       }) {
    const std::string got = ai::content_parse_failure(c.raw);
    // The raw size identifies the failing row, since the five inputs have different lengths: 11,
    // 504, 506, 505 and 503 bytes.
    EXPECT_EQ(got, prefix + c.shown) << c.raw.size();
    EXPECT_LE(got.size(), prefix.size() + 500);
  }
}

}  // namespace
}  // namespace vantorel
