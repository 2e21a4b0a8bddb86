// The ASS script of a reel: exact output for small word sets, the speaker
// roles, karaoke events, times and colours.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "reels/ass.hpp"

namespace vantorel::reels {
namespace {

const std::string kHeader =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 606\nPlayResY: 1080\n\n[V4+ Styles]\nFormat: Name, Fontname, "
    "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, "
    "ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial Black,48,&H00FFFFFF&,&H00000000&,&H00000000&,&H80000000&,-1,0,0,0,100,100,0,0,1,3,0,2,10,10,"
    "270,1\n";
const std::string kSecondary =
    "Style: Secondary,Arial Black,31,&H00FFFFFF&,&H00000000&,&H00000000&,&H80000000&,-1,0,0,0,100,100,0,0,1,1,0,2,10,"
    "10,54,1\n";
const std::string kEvents =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

AlignedWord w(std::string text, double s, double e, std::optional<std::string> spk = std::nullopt) {
  return AlignedWord{std::move(text), s, e, std::move(spk)};
}

SpeakerConfig spk(std::string id, std::string color, bool main, std::optional<bool> visible = std::nullopt) {
  return SpeakerConfig{id, "name " + id, std::move(color), main, visible};
}

SubtitleStyle plain_style() {
  auto s = model::deserialize_subtitle_style("{}");
  return *s;
}

struct AssCase {
  const char* name;
  std::vector<SpeakerConfig> speakers;
  std::string expected;
};

TEST(ReelAss, SpeakerSetsGiveTheExactScript) {
  const std::vector<AlignedWord> words = {w("hi", 0.0, 0.5, "A"), w("there", 0.6, 1.0, "A"), w("yo", 1.2, 1.5, "B"),
                                          w("plain", 1.6, 1.9)};
  const std::string hi_there = "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,hi there\n";
  const std::vector<AssCase> cases = {
      {"one main speaker: the others' and unassigned words are not drawn",
       {spk("A", "#FF0000", true)},
       kHeader + kEvents + hi_there},
      {"main and one more: the other gets a colour tag only",
       {spk("A", "#FF0000", true), spk("B", "#00FF80", false)},
       kHeader + kSecondary + kEvents + hi_there +
           "Dialogue: 1,0:00:01.20,0:00:01.50,Secondary,,0,0,0,,{\\c&H0080FF00&}yo\n"},
      {"no main speaker: every word once, lines broken at speaker changes",
       {spk("A", "#FF0000", false), spk("B", "#00FF80", false)},
       kHeader + kEvents + hi_there + "Dialogue: 0,0:00:01.20,0:00:01.50,Default,,0,0,0,,yo\n" +
           "Dialogue: 0,0:00:01.60,0:00:01.90,Default,,0,0,0,,plain\n"},
      {"a single speaker that is not main: drawn once, no undefined style",
       {spk("B", "#00FF80", false)},
       kHeader + kEvents + hi_there + "Dialogue: 0,0:00:01.20,0:00:01.50,Default,,0,0,0,,yo\n" +
           "Dialogue: 0,0:00:01.60,0:00:01.90,Default,,0,0,0,,plain\n"},
      {"a hidden speaker is left out, also without a main speaker",
       {spk("A", "#FF0000", false, false), spk("B", "#00FF80", false)},
       kHeader + kEvents + "Dialogue: 0,0:00:01.20,0:00:01.50,Default,,0,0,0,,yo\n" +
           "Dialogue: 0,0:00:01.60,0:00:01.90,Default,,0,0,0,,plain\n"},
      {"no speaker settings at all",
       {},
       kHeader + kEvents + hi_there + "Dialogue: 0,0:00:01.20,0:00:01.50,Default,,0,0,0,,yo\n" +
           "Dialogue: 0,0:00:01.60,0:00:01.90,Default,,0,0,0,,plain\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_reel_ass(words, plain_style(), 606, 1080, c.speakers), c.expected) << c.name;
  }
}

TEST(ReelAss, ThreeSecondarySpeakersAreStackedBelowEachOther) {
  const std::vector<AlignedWord> words = {w("a", 0, 0.4, "M"), w("b", 0, 0.4, "B"), w("c", 0, 0.4, "C")};
  auto style = plain_style();
  style.sub2_x = 0.5;
  auto ass = build_reel_ass(words, style, 606, 1080,
                            {spk("M", "#FFFFFF", true), spk("B", "#0000FF", false), spk("C", "#00FF00", false)});
  // y = 1080 - 54 + 31 * i * 1.5
  EXPECT_NE(ass.find("Secondary,,0,0,0,,{\\pos(303,1026)\\c&H00FF0000&}b\n"), std::string::npos) << ass;
  EXPECT_NE(ass.find("Secondary,,0,0,0,,{\\pos(303,1072)\\c&H0000FF00&}c\n"), std::string::npos) << ass;
}

TEST(ReelAss, LinesBreakAtTheWordCountAndAtPauses) {
  auto style = plain_style();
  const std::vector<AlignedWord> words = {w("a", 0.0, 0.4), w("b", 0.5, 0.9), w("c", 2.0, 2.4)};
  EXPECT_EQ(build_reel_ass(words, style, 606, 1080, {}), kHeader + kEvents +
                                                             "Dialogue: 0,0:00:00.00,0:00:00.90,Default,,0,0,0,,a b\n" +
                                                             "Dialogue: 0,0:00:02.00,0:00:02.40,Default,,0,0,0,,c\n");
  style.words_per_line = 0;  // counts as one
  auto one_each = build_reel_ass(words, style, 606, 1080, {});
  EXPECT_NE(one_each.find(",,a\n"), std::string::npos);
  EXPECT_NE(one_each.find(",,b\n"), std::string::npos);
}

TEST(ReelAss, KaraokeGivesOneEventPerWordWithTheSpokenWordHighlighted) {
  auto style = plain_style();
  style.karaoke = true;
  style.karaoke_color = "#FFD700";
  style.bg_enabled = true;
  const std::vector<AlignedWord> words = {w("one", 0.0, 0.4), w("two", 0.4, 0.8), w("x\ny", 0.8, 1.2),
                                          w("same", 2.5, 2.9), w("start", 2.5, 3.0)};
  auto ass = build_reel_ass(words, style, 606, 1080, {});
  const std::string p = "{\\1c&H00FFFFFF&\\1a&H00&}", h = "{\\1c&H0000D7FF&\\1a&H00&}",
                    f = "{\\1c&H00FFFFFF&\\1a&H99&}";
  const std::string expected_events =
      "Dialogue: 0,0:00:00.00,0:00:01.20,BgBox,,0,0,0,,one two x\\Ny\n"
      "Dialogue: 0,0:00:00.00,0:00:00.40,Default,,0,0,0,," +
      h + "one " + f + "two " + f + "x\ny\n" + "Dialogue: 0,0:00:00.40,0:00:00.80,Default,,0,0,0,," + p + "one " + h +
      "two " + f + "x\ny\n" + "Dialogue: 0,0:00:00.80,0:00:01.20,Default,,0,0,0,," + p + "one " + p + "two " + h +
      "x\ny\n" +
      "Dialogue: 0,0:00:02.50,0:00:03.00,BgBox,,0,0,0,,same start\n"
      // "same" starts with "start": no event of its own.
      "Dialogue: 0,0:00:02.50,0:00:03.00,Default,,0,0,0,," +
      p + "same " + h + "start\n";
  EXPECT_NE(ass.find("Style: BgBox,Arial Black,48,&HFF000000&,&HFF000000&,&HFF000000&,&H7F000000&,"),
            std::string::npos);
  EXPECT_TRUE(ass.ends_with(kEvents + expected_events)) << ass;
}

TEST(ReelAss, NoWordsGiveHeaderStylesAndEventFormatOnly) {
  EXPECT_EQ(build_reel_ass({}, plain_style(), 606, 1080, {}), kHeader + kEvents);
}

TEST(ReelAss, TimesAndColours) {
  struct {
    double seconds;
    const char* text;
  } times[] = {{0, "0:00:00.00"},  {3723.456, "1:02:03.46"}, {0.005, "0:00:00.01"},
               {-4, "0:00:00.00"}, {NAN, "0:00:00.00"},      {59.999, "0:01:00.00"}};
  for (const auto& t : times) EXPECT_EQ(format_ass_time(t.seconds), t.text) << t.seconds;

  struct {
    const char* in;
    const char* out;
  } colours[] = {{"#FFD700", "&H0000D7FF&"},  {"#a0b1c2", "&H00c2b1a0&"},  {"#FFF", "&H00FFFFFF&"},
                 {"FFD700", "&H00FFFFFF&"},   {"#FFD7001", "&H00FFFFFF&"}, {"#GG0000", "&H00FFFFFF&"},
                 {"#FF}{\\b1", "&H00FFFFFF&"}};
  for (const auto& c : colours) EXPECT_EQ(ass_color(c.in), c.out) << c.in;

  EXPECT_EQ(ass_box_color("#102030", 0.5), "&H7F302010&");
  EXPECT_EQ(ass_box_color("#102030", 1.0), "&H00302010&");
  EXPECT_EQ(ass_box_color("#102030", 0.0), "&HFF302010&");
  EXPECT_EQ(ass_box_color("#102030", 7.0), "&H00302010&");
  EXPECT_EQ(ass_box_color("#FFF", 0.2), "&H80000000&");
}

}  // namespace
}  // namespace vantorel::reels
