// Reading a reel's JSON columns: the style with its aliases and fallbacks,
// words, speakers, cuts and censor lists, and the censor replacement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reels/reel_data.hpp"

namespace vantorel::reels {
namespace {

using json = nlohmann::json;

// Each reader takes JSON text and replaces or skips what it cannot use instead of failing. The
// tests pin how far one bad value reaches: a single field, one list element or the whole result.
// Words then pass through the speaker filter and the censor map, and the censor list can also be
// built from the words themselves.
TEST(ReelData, StyleKeysAliasesAndFallbacks) {
  struct Case {
    const char* text;
    std::uint32_t font_size;
    std::uint32_t outline;
    double sub_y;
    bool shadow;
    std::string font;
  };
  // A key of the wrong type counts as absent: "60" is skipped and the alias size_pt gives 61. When
  // both names are usable, sub_y wins over position_y. Fractions are cut (72.9 gives 72) and a
  // negative width becomes 0. Text that is not a JSON object gets the fallback style, which
  // differs from "{}" in its shadow.
  const Case cases[] = {
      {"{}", 48, 3, 0.75, false, "Arial Black"},
      {"oops", 48, 3, 0.75, true, "Arial Black"},  // not JSON: the whole-style fallback, with a shadow
      {"[1,2]", 48, 3, 0.75, true, "Arial Black"},
      {R"({"size_pt": 60})", 60, 3, 0.75, false, "Arial Black"},
      {R"({"font_size": "60", "size_pt": 61})", 61, 3, 0.75, false, "Arial Black"},
      {R"({"font_size": 72.9, "outline_width": -2})", 72, 0, 0.75, false, "Arial Black"},
      {R"({"position_y": 0.5})", 48, 3, 0.5, false, "Arial Black"},
      {R"({"sub_y": 0.9, "position_y": 0.5, "shadow": true, "font": "Bangers"})", 48, 3, 0.9, true, "Bangers"},
      {R"({"font": 7, "shadow": "yes"})", 48, 3, 0.75, false, "Arial Black"},
  };
  for (const auto& c : cases) {
    SubtitleStyle s = reel_subtitle_style(c.text);
    EXPECT_EQ(s.font_size, c.font_size) << c.text;
    EXPECT_EQ(s.outline_width, c.outline) << c.text;
    EXPECT_DOUBLE_EQ(s.sub_y, c.sub_y) << c.text;
    EXPECT_EQ(s.shadow, c.shadow) << c.text;
    EXPECT_EQ(s.font, c.font) << c.text;
  }
  EXPECT_EQ(read_pip_center("{}"), std::make_pair(0.75, 0.75));
  // Each coordinate falls back alone: the unusable "top" gives 0.75 while 0.2 is kept.
  EXPECT_EQ(read_pip_center(R"({"pip_x": 0.2, "pip_y": "top"})"), std::make_pair(0.2, 0.75));
  EXPECT_EQ(read_pip_center("not json"), std::make_pair(0.75, 0.75));
}

TEST(ReelData, WordsAndSpeakersAreReadElementByElement) {
  const std::string edits = R"({
    "aligned_words": [
      {"text": "hi", "start": 1, "end": 1.5, "speaker_id": 7},
      {"text": "there", "start": 1.6, "end": 2.0, "speaker_id": "S1"},
      {"text": "no start", "end": 2.0},
      "junk",
      {"text": "you", "start": 2.1, "end": 2.4, "speaker_id": "S2"}
    ],
    "speaker_configs": [
      {"id": "S1", "name": "Ann", "color": "#FF0000", "isMain": true},
      {"id": "S2", "name": "Bob", "color": "#00FF00", "isMain": false, "visible": false},
      {"id": "S3", "name": "Cy", "color": "#0000FF"},
      {"id": "S4", "name": "Di", "color": "#0000FF", "isMain": false, "visible": "false"},
      {"visible": false}
    ],
    "keep_me": 1
  })";
  auto words = load_reel_words(edits);
  ASSERT_TRUE(words);
  // The element without a start and the bare string are dropped; the other three keep their order.
  ASSERT_EQ(words->size(), 3u);
  EXPECT_EQ((*words)[0].text, "hi");
  EXPECT_FALSE((*words)[0].speaker_id);  // a number is no speaker id
  EXPECT_EQ((*words)[1].speaker_id, "S1");

  auto entries = read_speaker_entries(edits);
  EXPECT_EQ(entries.size(), 5u);
  // The last entry is hidden but has no id, so it adds nothing. S4's "false" is a string and does
  // not hide it.
  EXPECT_EQ(collect_hidden_speaker_ids(entries), (std::set<std::string>{"S2"}));
  auto configs = collect_speaker_configs(entries);
  ASSERT_EQ(configs.size(), 2u);  // S2 hidden, S3 without isMain
  EXPECT_EQ(configs[0].id, "S1");
  EXPECT_EQ(configs[1].id, "S4");
  EXPECT_FALSE(configs[1].visible);  // a text is no setting

  // Words without a speaker pass the filter, so "hi" stays and only S2's "you" goes.
  auto shown = filter_hidden_speakers(*words, collect_hidden_speaker_ids(entries));
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].text, "there");

  // A list with no usable element counts as no stored words, just like missing or broken JSON. The
  // caller gets an empty optional, not an empty list.
  for (const char* none : {"", "null", "[]", R"({"aligned_words": []})", R"({"aligned_words": [1, 2]})",
                           R"({"aligned_words": "x"})", "not json"})
    EXPECT_FALSE(load_reel_words(std::string(none))) << none;
  EXPECT_FALSE(load_reel_words(std::nullopt));
  EXPECT_TRUE(read_speaker_entries(R"({"speaker_configs": {}})").empty());
}

TEST(ReelData, CutsAndCensorLists) {
  // Both ends must be numbers: the second element has neither key it needs and the third has a
  // text as its end.
  auto cuts = read_cuts(R"([{"start": 2, "end": 4}, {"from": 5}, {"start": 6, "end": "7"}])");
  ASSERT_EQ(cuts.size(), 1u);
  EXPECT_EQ(cuts[0], (Span{2, 4}));
  EXPECT_TRUE(read_cuts(R"({"start": 2, "end": 4})").empty());
  EXPECT_TRUE(read_cuts(std::nullopt).empty());

  EXPECT_FALSE(read_censor_entries(R"([{"word": "damn", "replacement": "dang"}])"));  // "bleep" missing
  EXPECT_FALSE(read_censor_entries("[]"));
  EXPECT_FALSE(read_censor_entries("nope"));
  // Reading keeps the spelling; lower case comes in only when build_censor_map() makes the keys.
  auto list = read_censor_entries(R"([{"word": "Damn", "replacement": "dang", "bleep": false}])");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->front().word, "Damn");
}

TEST(ReelData, CensorReplacementOfSubtitleWords) {
  // Keys are lower-cased, so "Damn" and "DAMN" collide. The Greek pair checks that case is folded
  // beyond ASCII, with the final sigma matching too.
  const CensorMap map =
      build_censor_map({{"Damn", "first", true}, {"DAMN", "dang", false}, {"hell.", "heck", true}, {"ΣΑΣ", "x", true}});
  EXPECT_EQ(map.at("damn"), "dang");  // the later of two equal words wins
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"damn", "dang"},   {"DAMN!", "dang"},    {"Damn...", "dang"},
      {"(damn", "(damn"}, {"damned", "damned"}, {"hell.", "hell."},  // the map keeps the dot, the word loses it
      {"σας", "x"},       {"...", "..."},       {"Hello", "Hello"},
  };
  std::vector<AlignedWord> words;
  for (const auto& c : cases) words.push_back({c.text, 1.0, 2.0, std::string("S")});
  auto out = build_render_inputs(words, map);
  // Words are replaced in place, never removed, so the result can be compared by index.
  ASSERT_EQ(out.size(), words.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].text, cases[i].shown) << cases[i].text;
    EXPECT_EQ(out[i].speaker_id, "S");
    EXPECT_EQ(out[i].start, 1.0);
  }
}

TEST(ReelData, BuiltInCensorListFindsEachWordOnce) {
  // Repeats and elements without a string text are skipped. Here a quote in front is stripped as
  // well, so "Shit," in quotes is found.
  std::vector<json> words = {json{{"text", "Damn!"}}, json{{"text", "DAMN"}}, json{{"text", "hello"}},
                             json{{"text", 5}},       json("fuck"),           json{{"text", "\"Shit,\""}},
                             json{{"text", "hell"}}};
  auto entries = censor_replacement(words);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (CensorEntry{"damn", "dang", true}));
  EXPECT_EQ(entries[1], (CensorEntry{"shit", "sugar", true}));
  EXPECT_EQ(entries[2], (CensorEntry{"hell", "heck", true}));
  // Pins the size of the built-in table; adding or removing a word has to change this number.
  EXPECT_EQ(censor_word_table().size(), 39u);
  EXPECT_EQ(model::serialize_censor_entries({entries[0]}), R"([{"word":"damn","replacement":"dang","bleep":true}])");
}

TEST(ReelData, ColoursMustBeHexRgb) {
  for (const char* ok : {"#000000", "#FFd700", "#a1B2c3"}) EXPECT_TRUE(is_hex_colour(ok)) << ok;
  // The last two would add an option or a filter if they reached an ffmpeg filter string, where
  // ":" and "," are separators.
  for (const char* bad : {"", "#FFF", "FFD700", "#FFD7000", "#GGGGGG", "red", "#FF0000:s=1x1", "#FF00,0"})
    EXPECT_FALSE(is_hex_colour(bad)) << bad;
}

}  // namespace
}  // namespace vantorel::reels
