/*
 * Turns timed words into the text of an ASS subtitle script. build_reel_ass settles colours, sizes
 * and margins, writes the style lines, then groups the visible words by speaker, cuts the groups
 * into short lines and appends their events to one growing string. Main lines go on layer 0,
 * either whole or through the karaoke writer with an event per word; lines of other speakers
 * follow on layer 1. Word text passes through the escaper before it reaches the script. The
 * grouping holds pointers and views into the caller's words and speakers, so neither may change
 * while it runs.
 */
#include "reels/ass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

namespace vantorel::reels {

namespace {

// Group key of words that carry no speaker id; a speaker configured with this very id therefore
// owns them.
constexpr std::string_view kDefaultKey = "__default__";

// Saturates, because casting a double outside the target's range is undefined. The negated test
// sends NaN to 0 together with zero and negatives; fractions are cut off, so 96.9 gives 96.
std::uint32_t clamp32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int32_t clampi(double v) {
  // NaN fails both range checks below and would reach the cast, so it is caught first.
  if (std::isnan(v)) return 0;
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Reverses RRGGBB into BBGGRR, the order of ASS colours: "FF8800" gives "0088FF". It needs six
// digits, which callers ensure with is_hex_colour and by cutting off the "#".
std::string swap_pairs(std::string_view hex) {
  std::string out;
  out.append(hex.substr(4, 2));
  out.append(hex.substr(2, 2));
  out.append(hex.substr(0, 2));
  return out;
}

// Runs from the start of its first word to the end of its last and holds its own copies of the
// words.
struct Line {
  double start = 0;
  double end = 0;
  std::vector<AlignedWord> words;
};

// Cuts words into lines of at most `per_line` words, breaking also at a
// pause of more than a second and, when asked, at a change of speaker.
std::vector<Line> cut_lines(const std::vector<const AlignedWord*>& words, std::uint64_t per_line, bool speaker_breaks) {
  std::vector<Line> lines;
  Line cur;
  const AlignedWord* prev = nullptr;
  for (const AlignedWord* w : words) {
    // Tested only for a non-empty line, which also guarantees that prev is set. A pause of exactly
    // 1.0 does not break. With per_line 3, seven words without pauses or speaker breaks give lines
    // of 3, 3 and 1.
    const bool brk = !cur.words.empty() && (cur.words.size() >= per_line || w->start - prev->end > 1.0 ||
                                            (speaker_breaks && w->speaker_id != prev->speaker_id));
    if (brk) {
      lines.push_back(std::move(cur));
      // The moved-from line has no guaranteed content, so the next one starts from a fresh value.
      cur = Line{};
    }
    if (cur.words.empty()) cur.start = w->start;
    cur.end = w->end;
    cur.words.push_back(*w);
    prev = w;
  }
  if (!cur.words.empty()) lines.push_back(std::move(cur));
  return lines;
}

std::string line_text(const Line& line) {
  std::string out;
  for (std::size_t i = 0; i < line.words.size(); ++i) {
    if (i) out.push_back(' ');
    out += escape_ass_text(line.words[i].text);
  }
  return out;
}

// The view points into the word itself and is valid only as long as that word stays in place.
std::string_view speaker_key(const AlignedWord& w) {
  return w.speaker_id ? std::string_view(*w.speaker_id) : kDefaultKey;
}

}  // namespace

std::string escape_ass_text(std::string_view text) {
  // A word joiner after a backslash draws nothing and breaks every sequence
  // the renderer reads after one ("\N", "\h", "\{" ...): the backslash is drawn as is.
  constexpr std::string_view kWordJoiner = "\xE2\x81\xA0";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\':
        out.push_back('\\');
        out += kWordJoiner;
        break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      case '\r':
        // Skips the LF of a CR LF pair, which would otherwise add a second break.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\N";
        break;
      case '\n': out += "\\N"; break;
      case '\t': out.push_back(' '); break;
      // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there
      // and be dropped with the control characters.
      default:
        // Other control characters (NUL ends the script's text) are dropped.
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out.push_back(c);
    }
  }
  return out;
}

std::string ass_color(std::string_view colour) {
  if (!is_hex_colour(colour)) return "&H00FFFFFF&";
  // ASS alpha counts transparency, so the leading 00 means fully opaque.
  return "&H00" + swap_pairs(colour.substr(1)) + "&";
}

std::string ass_box_color(std::string_view colour, double opacity) {
  if (!is_hex_colour(colour)) return "&H80000000&";
  // NaN is replaced before the clamp, which would let it through unchanged.
  const double o = std::clamp(std::isnan(opacity) ? 0.0 : opacity, 0.0, 1.0);
  // Opacity is turned into transparency: 1.0 gives 00, 0.5 gives 127.5, cut to 7F, and 0.0 gives
  // FF.
  const auto alpha = static_cast<unsigned>(std::clamp((1.0 - o) * 255.0, 0.0, 255.0));
  return fmt::format("&H{:02X}{}&", alpha, swap_pairs(colour.substr(1)));
}

// Rounds to whole centiseconds before splitting, so a carry reaches the minutes: 59.999 becomes
// 6000 and prints as 0:01:00.00. NaN fails both comparisons and leaves 0.
std::string format_ass_time(double seconds) {
  std::uint64_t cs = 0;
  const double scaled = std::round(seconds * 100.0);
  if (scaled >= 18446744073709551615.0)
    cs = std::numeric_limits<std::uint64_t>::max();
  else if (scaled > 0)
    cs = static_cast<std::uint64_t>(scaled);
  return fmt::format("{}:{:02}:{:02}.{:02}", cs / 360000, (cs % 360000) / 6000, (cs % 6000) / 100, cs % 100);
}

// Every event repeats the whole line with a different word highlighted, and lasts until the next
// word starts. Words at 0.0-0.4 and 0.5-0.9 give events 0.00-0.50 and 0.50-0.90, so the line does
// not blink out in the gap.
void format_ass_dialogue(std::string& out, const std::vector<AlignedWord>& line, std::string_view primary,
                         std::string_view highlight) {
  auto to = std::back_inserter(out);
  std::vector<std::string> texts;
  texts.reserve(line.size());
  for (const auto& w : line) texts.push_back(escape_ass_text(w.text));
  for (std::size_t i = 0; i < line.size(); ++i) {
    const double start = line[i].start;
    const double end = i + 1 < line.size() ? line[i + 1].start : line[i].end;
    // Skips a word with no duration, such as one that starts together with the next, and one with
    // a NaN time. It still appears as text in the line's other events.
    if (!(start < end)) continue;
    fmt::format_to(to, "Dialogue: {},{},{},{},,0,0,0,,", 0, format_ass_time(start), format_ass_time(end), "Default");
    // An override lasts until the next one, so each word sets both colour and alpha; otherwise the
    // highlight or the dimming would run on into its neighbours. Words not yet spoken get alpha 99
    // in hex, about 60% transparent.
    for (std::size_t j = 0; j < line.size(); ++j) {
      if (j) out.push_back(' ');
      if (j < i)
        fmt::format_to(to, "{{\\1c{}\\1a&H00&}}{}", primary, texts[j]);
      else if (j == i)
        fmt::format_to(to, "{{\\1c{}\\1a&H00&}}{}", highlight, texts[j]);
      else
        fmt::format_to(to, "{{\\1c{}\\1a&H{}&}}{}", primary, "99", texts[j]);
    }
    out.push_back('\n');
  }
}

std::string build_reel_ass(const std::vector<AlignedWord>& words, const SubtitleStyle& style, std::uint32_t width,
                           std::uint32_t height, const std::vector<SpeakerConfig>& speakers) {
  const std::string primary = ass_color(style.color);
  const std::string outline = ass_color(style.outline_color);
  const std::string highlight = ass_color(style.karaoke_color);
  const int shadow = style.shadow ? 2 : 0;
  // The style is bottom-aligned (Alignment 2), so a position counted from the top becomes a
  // distance from the bottom: sub_y 0.75 with height 1920 gives 480.
  const std::uint32_t main_margin = clamp32((1.0 - style.sub_y) * height);
  const std::int32_t secondary_size = clampi(style.font_size * 0.65);
  const std::uint32_t secondary_outline = clamp32(style.outline_width * 0.65);
  const double secondary_y = style.sub2_y.value_or(0.95);
  const std::uint32_t secondary_margin = clamp32((1.0 - secondary_y) * height);
  const std::uint64_t per_line = std::max<std::uint64_t>(style.words_per_line, 1);
  // A comma or line break in the family would split the style line.
  std::string font = style.font;
  for (char& c : font)
    if (c == ',' || c == '\n' || c == '\r') c = ' ';

  // Roles: the first main speaker; the hidden ids; every other visible speaker.
  const SpeakerConfig* main = nullptr;
  for (const auto& s : speakers)
    if (s.is_main) {
      main = &s;
      break;
    }
  std::set<std::string_view> hidden;
  for (const auto& s : speakers)
    if (s.visible == false) hidden.insert(s.id);
  std::vector<const SpeakerConfig*> secondary;
  // Compared by address, so a second visible speaker marked as main counts among the others.
  for (const auto& s : speakers)
    if (&s != main && s.visible != false) secondary.push_back(&s);
  // Other speakers get their own lines only beside a main speaker; without
  // one every word is drawn once, in the main style.
  const bool secondary_pass = main && !secondary.empty();

  std::string out;
  out.reserve(1024 + words.size() * 160);
  out += fmt::format(
      "[Script Info]\nScriptType: v4.00+\nPlayResX: {}\nPlayResY: {}\n\n[V4+ Styles]\nFormat: Name, Fontname, "
      "Fontsize, "
      "PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, "
      "Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: "
      "Default,{},{},{},&H00000000&,{},&H80000000&,-1,0,0,0,100,100,0,0,1,{},{},2,10,10,{},1\n",
      width, height, font, style.font_size, primary, outline, style.outline_width, shadow, main_margin);
  if (secondary_pass)
    out +=
        fmt::format("Style: Secondary,{},{},{},&H00000000&,{},&H80000000&,-1,0,0,0,100,100,0,0,1,{},{},2,10,10,{},1\n",
                    font, secondary_size, primary, outline, secondary_outline, shadow, secondary_margin);
  if (style.bg_enabled)
    out += fmt::format(
        "Style: BgBox,{},{},&HFF000000&,&HFF000000&,&HFF000000&,{},0,0,0,0,100,100,0,0,3,0,0,2,10,10,{},1\n", font,
        style.font_size, ass_box_color(style.bg_color, style.bg_opacity), main_margin);
  out += "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

  // Groups by speaker, in reading order, hidden speakers left out.
  std::map<std::string_view, std::vector<const AlignedWord*>> groups;
  // Used when there is no main speaker: it keeps the words of different speakers interleaved,
  // which separate groups would lose.
  std::vector<const AlignedWord*> shown;
  for (const auto& w : words) {
    if (hidden.contains(speaker_key(w))) continue;
    groups[speaker_key(w)].push_back(&w);
    shown.push_back(&w);
  }

  std::vector<Line> main_lines;
  if (main) {
    // A main speaker who is hidden or has no words has no group, and then no main lines are
    // written.
    if (auto it = groups.find(main->id); it != groups.end()) main_lines = cut_lines(it->second, per_line, false);
  } else {
    main_lines = cut_lines(shown, per_line, true);
  }
  for (const auto& line : main_lines) {
    const std::string start = format_ass_time(line.start), end = format_ass_time(line.end);
    // The box event spans the whole line even in karaoke mode, where the text is split into an
    // event per word.
    if (style.bg_enabled) out += fmt::format("Dialogue: 0,{},{},BgBox,,0,0,0,,{}\n", start, end, line_text(line));
    if (style.karaoke)
      format_ass_dialogue(out, line.words, primary, highlight);
    else
      out += fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", start, end, line_text(line));
  }

  if (secondary_pass) {
    const double x_fraction = style.sub2_x.value_or(0.5);
    for (std::size_t i = 0; i < secondary.size(); ++i) {
      auto it = groups.find(secondary[i]->id);
      // The index still advances past a speaker without words, so the rows of the others keep
      // their places.
      if (it == groups.end()) continue;
      const std::string colour = ass_color(secondary[i]->color);
      std::string tag;
      if (secondary.size() == 1) {
        // A lone other speaker keeps the place given by the style's margin; only the colour is
        // overridden.
        tag = fmt::format("{{\\c{}}}", colour);
      } else {
        // Several speakers get explicit positions, each row 1.5 text sizes below the one before.
        // With height 1920, sub2_y 0.95 and secondary size 40, the first two rows lie at 1824 and
        // 1884.
        const std::int32_t x = clampi(width * x_fraction);
        // Summed in 64 bits because three 32-bit terms can overflow 32.
        const std::int64_t y = std::int64_t{static_cast<std::int32_t>(height)} - clampi((1.0 - secondary_y) * height) +
                               clampi(secondary_size * static_cast<double>(i) * 1.5);
        tag = fmt::format("{{\\pos({},{})\\c{}}}", x, static_cast<std::int32_t>(y), colour);
      }
      for (const auto& line : cut_lines(it->second, per_line, false))
        out += fmt::format("Dialogue: 1,{},{},Secondary,,0,0,0,,{}{}\n", format_ass_time(line.start),
                           format_ass_time(line.end), tag, line_text(line));
    }
  }
  return out;
}

}  // namespace vantorel::reels
