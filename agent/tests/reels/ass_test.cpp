// The ASS script of a reel: exact output for small word sets, the speaker
// roles, karaoke events, times and colours, and word texts that cannot
// restyle, move or add events (read back as the renderer reads them, and
// drawn by ffmpeg's libass).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "clip/media_support.hpp"
#include "reels/ass.hpp"

namespace vantorel::reels {
namespace {

// Expected scripts are built as text and compared whole: kHeader, kSecondary when that style is
// due, kEvents, then the Dialogue lines in drawing order. Whole comparison also catches a stray
// style or event that a search would miss. Where word text is hostile, the tests read the events
// back with a small parser, and then let libass draw them and measure pixel rows. The header holds
// the default style at 606x1080: the bottom margin 270 is a quarter of 1080.
const std::string kHeader =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 606\nPlayResY: 1080\n\n[V4+ Styles]\nFormat: Name, Fontname, "
    "Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, "
    "ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
    "Style: Default,Arial Black,48,&H00FFFFFF&,&H00000000&,&H00000000&,&H80000000&,-1,0,0,0,100,100,0,0,1,3,0,2,10,10,"
    "270,1\n";
// Expected only when a main speaker and another configured speaker are both present. Any other
// speaker set must not define it, and no event may then name it.
const std::string kSecondary =
    "Style: Secondary,Arial Black,31,&H00FFFFFF&,&H00000000&,&H00000000&,&H80000000&,-1,0,0,0,100,100,0,0,1,1,0,2,10,"
    "10,54,1\n";
// Text is the last of ten fields, so commas inside a word need no escaping. The leading newline
// separates the section from the styles and is there even without words.
const std::string kEvents =
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Without a speaker the word is unassigned: dropped when there is a main speaker, drawn when there
// is none.
AlignedWord w(std::string text, double s, double e, std::optional<std::string> spk = std::nullopt) {
  return AlignedWord{std::move(text), s, e, std::move(spk)};
}

// Leaving visible empty means no setting, which counts as shown. Only an explicit false hides the
// speaker.
SpeakerConfig spk(std::string id, std::string color, bool main, std::optional<bool> visible = std::nullopt) {
  return SpeakerConfig{id, "name " + id, std::move(color), main, visible};
}

// An empty JSON object yields the model's defaults, so each test changes just the fields it is
// about.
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
  // The gaps between words are 0.1 or 0.2 s, too short to break a line. Any break in the expected
  // events therefore comes from a change of speaker.
  const std::vector<AlignedWord> words = {w("hi", 0.0, 0.5, "A"), w("there", 0.6, 1.0, "A"), w("yo", 1.2, 1.5, "B"),
                                          w("plain", 1.6, 1.9)};
  // The two words share one event, from the start of the first (0.0) to the end of the last (1.0).
  const std::string hi_there = "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,hi there\n";
  // With a main speaker, that speaker's words use Default on layer 0 and other configured speakers
  // use Secondary on layer 1. Without one, words are drawn in Default even if their speaker is not
  // configured; only hidden speakers drop out. The colour tag reverses the bytes: #00FF80 is red
  // 00, green FF, blue 80 and becomes 80FF00 after the alpha 00.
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
  // A share of the width: 0.5 * 606 = 303, the x of both \pos tags.
  style.sub2_x = 0.5;
  auto ass = build_reel_ass(words, style, 606, 1080,
                            {spk("M", "#FFFFFF", true), spk("B", "#0000FF", false), spk("C", "#00FF00", false)});
  // y = 1080 - 54 + 31 * i * 1.5
  EXPECT_NE(ass.find("Secondary,,0,0,0,,{\\pos(303,1026)\\c&H00FF0000&}b\n"), std::string::npos) << ass;
  // For i = 1 the formula gives 1026 + 46.5 = 1072.5, written as the whole number 1072.
  EXPECT_NE(ass.find("Secondary,,0,0,0,,{\\pos(303,1072)\\c&H0000FF00&}c\n"), std::string::npos) << ass;
}

TEST(ReelAss, LinesBreakAtTheWordCountAndAtPauses) {
  auto style = plain_style();
  // The pause of 0.1 s between a and b keeps them together; the 1.1 s before c starts a new line.
  const std::vector<AlignedWord> words = {w("a", 0.0, 0.4), w("b", 0.5, 0.9), w("c", 2.0, 2.4)};
  EXPECT_EQ(build_reel_ass(words, style, 606, 1080, {}), kHeader + kEvents +
                                                             "Dialogue: 0,0:00:00.00,0:00:00.90,Default,,0,0,0,,a b\n" +
                                                             "Dialogue: 0,0:00:02.00,0:00:02.40,Default,,0,0,0,,c\n");
  style.words_per_line = 0;  // counts as one
  auto one_each = build_reel_ass(words, style, 606, 1080, {});
  // The two commas before and the newline after make this match an event whose whole text is "a",
  // so the joined "a b" would fail.
  EXPECT_NE(one_each.find(",,a\n"), std::string::npos);
  EXPECT_NE(one_each.find(",,b\n"), std::string::npos);
}

// Covers touching words, a newline inside a word and two words with the same start. The box is a
// separate event over the whole line, written before the word events so that it does not change
// with each word.
TEST(ReelAss, KaraokeGivesOneEventPerWordWithTheSpokenWordHighlighted) {
  auto style = plain_style();
  style.karaoke = true;
  style.karaoke_color = "#FFD700";
  style.bg_enabled = true;
  const std::vector<AlignedWord> words = {w("one", 0.0, 0.4), w("two", 0.4, 0.8), w("x\ny", 0.8, 1.2),
                                          w("same", 2.5, 2.9), w("start", 2.5, 3.0)};
  auto ass = build_reel_ass(words, style, 606, 1080, {});
  // p is a word already spoken, h the current one, f one still to come. ASS alpha runs from 00
  // (opaque) to FF (invisible), so 99 leaves coming words 40% opaque.
  const std::string p = "{\\1c&H00FFFFFF&\\1a&H00&}", h = "{\\1c&H0000D7FF&\\1a&H00&}",
                    f = "{\\1c&H00FFFFFF&\\1a&H99&}";
  const std::string expected_events =
      "Dialogue: 0,0:00:00.00,0:00:01.20,BgBox,,0,0,0,,one two x\\Ny\n"
      "Dialogue: 0,0:00:00.00,0:00:00.40,Default,,0,0,0,," +
      h + "one " + f + "two " + f + "x\\Ny\n" + "Dialogue: 0,0:00:00.40,0:00:00.80,Default,,0,0,0,," + p + "one " + h +
      "two " + f + "x\\Ny\n" + "Dialogue: 0,0:00:00.80,0:00:01.20,Default,,0,0,0,," + p + "one " + p + "two " + h +
      "x\\Ny\n" +
      "Dialogue: 0,0:00:02.50,0:00:03.00,BgBox,,0,0,0,,same start\n"
      // "same" starts with "start": no event of its own.
      "Dialogue: 0,0:00:02.50,0:00:03.00,Default,,0,0,0,," +
      p + "same " + h + "start\n";
  // Glyph and outline colours have alpha FF, so this style shows only its box; 7F makes the box
  // about half transparent.
  EXPECT_NE(ass.find("Style: BgBox,Arial Black,48,&HFF000000&,&HFF000000&,&HFF000000&,&H7F000000&,"),
            std::string::npos);
  // Including kEvents in the suffix proves that no other event comes before the expected ones.
  EXPECT_TRUE(ass.ends_with(kEvents + expected_events)) << ass;
}

TEST(ReelAss, NoWordsGiveHeaderStylesAndEventFormatOnly) {
  EXPECT_EQ(build_reel_ass({}, plain_style(), 606, 1080, {}), kHeader + kEvents);
}

TEST(ReelAss, TimesAndColours) {
  // Rounding to hundredths has to happen before the split into fields: 59.999 becomes 60.00 and
  // carries into the minute instead of printing 59 or 60 seconds. 3723.456 is 1 h, 2 min and 3.456
  // s. Negative times and NaN give zero.
  struct {
    double seconds;
    const char* text;
  } times[] = {{0, "0:00:00.00"},  {3723.456, "1:02:03.46"}, {0.005, "0:00:00.01"},
               {-4, "0:00:00.00"}, {NAN, "0:00:00.00"},      {59.999, "0:01:00.00"}};
  for (const auto& t : times) EXPECT_EQ(format_ass_time(t.seconds), t.text) << t.seconds;

  // Valid digits keep their case and only change order. Anything but # and six hex digits gives
  // white, so a setting cannot close the override block it is written into.
  struct {
    const char* in;
    const char* out;
  } colours[] = {{"#FFD700", "&H0000D7FF&"},  {"#a0b1c2", "&H00c2b1a0&"},  {"#FFF", "&H00FFFFFF&"},
                 {"FFD700", "&H00FFFFFF&"},   {"#FFD7001", "&H00FFFFFF&"}, {"#GG0000", "&H00FFFFFF&"},
                 {"#FF}{\\b1", "&H00FFFFFF&"}};
  for (const auto& c : colours) EXPECT_EQ(ass_color(c.in), c.out) << c.in;

  // Alpha is the inverse of opacity: (1 - 0.5) * 255 = 127.5, cut to 127, hex 7F. Opacity 7.0 is
  // clamped to 1.
  EXPECT_EQ(ass_box_color("#102030", 0.5), "&H7F302010&");
  EXPECT_EQ(ass_box_color("#102030", 1.0), "&H00302010&");
  EXPECT_EQ(ass_box_color("#102030", 0.0), "&HFF302010&");
  EXPECT_EQ(ass_box_color("#102030", 7.0), "&H00302010&");
  // An unreadable colour gives the fixed half-transparent black; the opacity 0.2 is not applied.
  EXPECT_EQ(ass_box_color("#FFF", 0.2), "&H80000000&");
}

// What the renderer makes of an event's text: the characters it draws (a
// line break as "\n") and the override blocks it applies.
struct DrawnText {
  std::string text;
  // The contents without their braces, in order of appearance.
  std::vector<std::string> blocks;
};

// A backslash pair is consumed as a whole, so the brace in \{ never opens a block. A backslash
// before any other character, or at the end, is drawn as itself. That is why a word joiner between
// a backslash and N keeps the two from being read as a line break.
DrawnText read_event_text(std::string_view t) {
  DrawnText d;
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == '{') {
      const auto close = t.find('}', i);
      // A block that is never closed swallows the rest of the text, and nothing after it is drawn.
      d.blocks.emplace_back(t.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1));
      i = close == std::string_view::npos ? t.size() : close + 1;
      continue;
    }
    if (t[i] == '\\' && i + 1 < t.size()) {
      const char n = t[i + 1];
      if (n == 'N' || n == 'n' || n == 'h' || n == '{' || n == '}') {
        d.text.push_back(n == 'N' || n == 'n' ? '\n' : n == 'h' ? ' ' : n);
        i += 2;
        continue;
      }
    }
    if (t.substr(i, 3) == "\xE2\x81\xA0") {  // the word joiner draws nothing
      i += 3;
      continue;
    }
    d.text.push_back(t[i++]);
  }
  return d;
}

// The event lines of a script (every line after the events format line).
std::vector<std::string> event_lines(const std::string& ass) {
  std::vector<std::string> lines;
  // The styles section has a Format line too, so the search includes the first field name.
  const auto at = ass.find("Format: Layer,");
  std::istringstream in(ass.substr(ass.find('\n', at) + 1));
  // Splitting at real newlines is the point: a newline that leaked out of a word would show up as
  // an extra line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text field of a Dialogue line: what follows its ninth comma.
std::string_view event_text(std::string_view line) {
  // Each search starts behind the previous comma, so commas in the text itself stay in the result.
  // The line must have all nine separators.
  std::size_t at = 0;
  for (int i = 0; i < 9; ++i) at = line.find(',', at) + 1;
  return line.substr(at);
}

TEST(ReelAss, WordTextsCannotRestyleMoveOrAddEvents) {
  // The length is given because a string built from the bare literal would end at the zero byte.
  const std::string nul_text("nul\0end", 7);
  // Braces and backslashes must come out as typed. CR, LF and CRLF each become one break, a tab a
  // space, and a zero byte disappears.
  const struct {
    std::string text;
    std::string drawn;
  } texts[] = {
      {"{\\fs300\\pos(10,10)}hi", "{\\fs300\\pos(10,10)}hi"},
      {"hi\nDialogue: 0,0:00:00.00,9:00:00.00,Default,,0,0,0,,{\\pos(10,10)}HACK",
       "hi\nDialogue: 0,0:00:00.00,9:00:00.00,Default,,0,0,0,,{\\pos(10,10)}HACK"},
      {"a\rDialogue: x\r\nb", "a\nDialogue: x\nb"},
      {"\\N\\h\\{\\", "\\N\\h\\{\\"},
      {"}{\\b1}", "}{\\b1}"},
      {"tab\there", "tab here"},
      {nul_text, "nulend"},
  };
  // The two blocks the builder may write itself: the karaoke colour with alpha 00 or 99, and the
  // secondary colour. Anchored at both ends, so an extra tag inside a block fails.
  const std::regex own_block(R"(^(\\1c&H[0-9A-F]{8}&\\1a&H(00|99)&|\\c&H[0-9A-F]{8}&)$)");
  // One word gives one event, and the box adds a second. The last mode configures A as main so
  // that B's word takes the secondary path.
  const struct {
    const char* name;
    bool karaoke, box;
    std::vector<SpeakerConfig> speakers;
    std::optional<std::string> speaker;
    std::size_t events;
  } modes[] = {
      {"plain", false, false, {}, std::nullopt, 1},
      {"karaoke", true, false, {}, std::nullopt, 1},
      {"box and karaoke", true, true, {}, std::nullopt, 2},
      {"secondary speaker", false, false, {spk("A", "#FF0000", true), spk("B", "#00FF80", false)}, "B", 1},
  };
  for (const auto& m : modes) {
    for (const auto& t : texts) {
      auto style = plain_style();
      style.karaoke = m.karaoke;
      style.bg_enabled = m.box;
      const auto ass = build_reel_ass({w(t.text, 0.0, 1.0, m.speaker)}, style, 606, 1080, m.speakers);
      const auto lines = event_lines(ass);
      // Counted before the events are read, so a line injected by a word fails here.
      ASSERT_EQ(lines.size(), m.events) << m.name << ": " << ass;
      for (const auto& line : lines) {
        ASSERT_TRUE(line.starts_with("Dialogue: ")) << m.name << ": " << line;
        const DrawnText d = read_event_text(event_text(line));
        // Holds for the box event as well, whose text must be escaped like the words above it.
        EXPECT_EQ(d.text, t.drawn) << m.name << ": " << line;
        for (const auto& b : d.blocks) EXPECT_TRUE(std::regex_match(b, own_block)) << m.name << ": {" << b << "}";
      }
    }
  }
}

// The script drawn by ffmpeg's libass on a black 640x360 picture: the gray
// levels of the first frame.
std::string draw_script(const std::string& ass) {
  test::TempDir dir;
  const auto file = dir.path() / "subs.ass";
  test::write_file(file, ass);
  // Gray raw video is one byte per pixel, so the single frame on standard output is 640 * 360 =
  // 230400 bytes. It shows time zero, so a word must start at 0.0 to be seen.
  auto r = test::run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                              "color=c=black:s=640x360:d=1:r=5", "-vf", "ass=" + file.string(), "-frames:v", "1", "-f",
                              "rawvideo", "-pix_fmt", "gray", "-"});
  // A fatal assertion needs a void function, so a failed run is recorded here and the caller
  // checks the size.
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Rows run from first_row up to but not including last_row. The cast matters where char is signed:
// a white pixel, 255, would otherwise compare as -1.
unsigned char brightest(const std::string& gray, int first_row, int last_row) {
  unsigned char most = 0;
  for (int y = first_row; y < last_row; ++y)
    for (int x = 0; x < 640; ++x)
      most = std::max(most, static_cast<unsigned char>(gray[static_cast<std::size_t>(y) * 640 + x]));
  return most;
}

TEST(ReelAss, EscapedWordsAreDrawnWhereTheStylePutsThem) {
  const struct {
    const char* text;
    bool karaoke;
  } cases[] = {
      {"{\\fs300\\pos(10,10)}hi", false},
      {"{\\fs300\\pos(10,10)}hi", true},
      {"hi\nDialogue: 0,0:00:00.00,9:00:00.00,Default,,0,0,0,,{\\pos(320,40)}HACK", true},
  };
  for (const auto& c : cases) {
    auto style = plain_style();
    style.font_size = 20;
    // The bottom margin is a tenth of 360, 36 rows, so the text ends near row 324. The \pos values
    // in the words, y 10 and 40, would put it in the upper half if they were obeyed.
    style.sub_y = 0.9;
    style.karaoke = c.karaoke;
    const std::string gray = draw_script(build_reel_ass({w(c.text, 0.0, 1.0)}, style, 640, 360, {}));
    // Must hold before brightest() indexes the rows.
    ASSERT_EQ(gray.size(), 640u * 360u) << c.text;
    // The text sits on the bottom margin; the upper half stays black.
    EXPECT_GT(brightest(gray, 200, 330), 150) << c.text;
    EXPECT_LT(brightest(gray, 0, 180), 60) << c.text;
  }
}

}  // namespace
}  // namespace vantorel::reels
