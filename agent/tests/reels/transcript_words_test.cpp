// The word rules of reels: transcription rows in clip time (on a real
// SQLite file), stored word lists read back, the speaker filter, the stored
// form of cloud words, and the words of a faster-whisper result.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "db/clips.hpp"
#include "db/reels.hpp"
#include "db/schema.hpp"
#include "db/streams.hpp"
#include "db/transcriptions.hpp"
#include "reels/render_command.hpp"
#include "reels/transcript_words.hpp"
#include "reels/word_timing.hpp"
#include "support.hpp"
#include "test_state.hpp"

namespace vantorel::test {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Splits a JSON array into its elements. The ordered type keeps keys as written, which the tests
// comparing dumped text depend on.
std::vector<ojson> values(const char* text) {
  auto j = ojson::parse(text);
  return std::vector<ojson>(j.begin(), j.end());
}

std::string words_text(const std::vector<model::AlignedWord>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += " ";
    out += w.text + "@" + std::to_string(w.start).substr(0, 4) + "-" + std::to_string(w.end).substr(0, 4);
    if (w.speaker_id) out += "/" + *w.speaker_id;
  }
  return out;
}

class ClipWords : public ::testing::Test {
protected:
  // Works on a private copy of the template database, so tests can't see each other's rows. conn
  // starts empty because the file must be in place before it is opened.
  void SetUp() override {
    std::filesystem::copy_file(template_db(), dir / "vantorel.db");
    auto opened = db::open_db(dir / "vantorel.db");
    ASSERT_TRUE(opened) << opened.error().message;
    conn.emplace(std::move(*opened));
    auto s = db::insert_stream_row(*conn, "recording");
    ASSERT_TRUE(s);
    stream = *s;
  }

  // A clip from 2 s to 7 s of a recording whose name carries no time: its
  // range is 2000..7000 in transcription time.
  model::Clip clip(std::optional<std::int64_t> on_stream) {
    auto id = db::insert_clip(*conn, on_stream, "/rec/recording.mkv", "/c.mp4", 2, 7, "manual", {}, {});
    EXPECT_TRUE(id);
    auto c = db::get_clip(*conn, *id);
    EXPECT_TRUE(c && *c);
    return **c;
  }

  // start and end are milliseconds of the recording, while times inside words are seconds counted
  // from the row's start. Null words mean the row has no word list, which is not the same as an
  // empty text.
  void add(std::int64_t start, std::int64_t end, std::string text, std::optional<std::string> words,
           std::optional<std::string> speaker = {}) {
    db::NewTranscription t;
    t.stream_id = stream;
    t.start_time = start;
    t.end_time = end;
    t.text = std::move(text);
    t.words_json = std::move(words);
    t.speaker_id = std::move(speaker);
    ASSERT_TRUE(db::insert_transcription_batch(*conn, std::span(&t, 1)));
  }

  // A refusal is turned into text, so that a comparison with the expected words fails with the
  // reason shown.
  std::string words_of(const model::Clip& c) {
    auto w = reels::query_reel_transcriptions(*conn, c);
    if (!w) return "error: " + w.error().message;
    return words_text(*w);
  }

  // Declared before conn, so the database is closed before its directory is removed.
  TempDir dir;
  std::optional<db::Db> conn;
  std::int64_t stream = 0;
};

TEST_F(ClipWords, RowsBecomeClampedWordsInClipTimeByStart) {
  const auto c = clip(stream);
  EXPECT_EQ(words_of(c), "") << "no transcriptions, no words";

  // Without words_json: the whole text, clamped to the clip (starts 2 s before it).
  add(0, 4000, "whole row", std::nullopt, "S9");
  // Words in row time: one ends before the clip, one straddles its start,
  // one has no text, one starts after the clip's end.
  add(1000, 9000, "ignored", R"([{"text":"gone","start":0,"end":0.5},{"text":" early","start":0.5,"end":1.5},
                                 {"start":3,"end":3.5},{"text":"late","start":6.5,"end":7},
                                 {"text":"last","start":5.5,"end":8,"speaker_id":"S1"}])");
  // Rows whose words_json is not an array give nothing, their text included.
  add(2500, 3000, "not an array", "{}");
  add(2500, 3000, "empty text", "");
  add(2500, 3000, "null", "null");
  // A row that only touches the range at its start is not selected.
  add(0, 2000, "touching", std::nullopt);
  // Equal starts keep row order.
  add(4000, 4500, "tie-a", std::nullopt);
  // Starts at the same 2.0 s as tie-a and the word without text, but ends later; its place after
  // them comes from row order.
  add(4000, 4600, "tie-b", std::nullopt);

  // Traced: " early" runs 1000 ms + 0.5..1.5 s = 1.5..2.5 s, less the clip's 2 s = -0.5..0.5,
  // clamped to 0.00-0.50 with its leading space kept. "last" gives 4.5..7, clamped to the clip's 5
  // s. "late" would start at 7.5 s of the recording, past 7, and is dropped. The word without text
  // stays as an empty one at 2.00-2.50.
  EXPECT_EQ(words_of(c),
            "whole row@0.00-2.00/S9  early@0.00-0.50 @2.00-2.50 tie-a@2.00-2.50 tie-b@2.00-2.60 last@4.50-5.00/S1");
}

TEST_F(ClipWords, AClipWithoutStreamIsRefusedEvenWithTranscriptions) {
  // This row would fall into the clip's range, so the refusal below comes from the clip lacking a
  // stream, not from a lack of rows.
  add(2000, 3000, "words", std::nullopt);
  auto w = reels::query_reel_transcriptions(*conn, clip(std::nullopt));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, reels::WordsError::Kind::no_stream);
  EXPECT_EQ(w.error().message, "clip has no stream_id");
}

// What a render of the reel is given: the subtitle script and the bleeps,
// from the words the render start reads (5 s of clip, nothing trimmed).
struct RenderInput {
  // Empty when the plan was built; otherwise the step that failed and its message.
  std::string error;
  std::vector<std::string> words;  // as the editor's read answers them
  std::string ass;
  std::vector<reels::Span> bleeps;
};

RenderInput failed_input(std::string why) {
  RenderInput r;
  r.error = std::move(why);
  return r;
}

// Reads the reel's words twice, once as the editor does and once as the render does, so a test can
// hold the two against each other. Nothing is rendered; only the plan is built.
RenderInput render_input_of(db::Db& conn, std::int64_t reel_id) {
  RenderInput r;
  auto reel = db::get_social_reel(conn, reel_id);
  if (!reel || !*reel) return failed_input("no reel");
  auto shown = reels::reel_words(conn, **reel);
  // A refusal here is not an error of the render: the list just stays empty, which the test of a
  // clip without a stream needs.
  if (shown)
    for (const auto& w : *shown) r.words.push_back(w.text);
  auto words = reels::render_words(conn, **reel);
  if (!words) return failed_input("render words: " + words.error().message);
  reels::RenderInputs in;
  in.reel = **reel;
  in.clip_path = "/c.mp4";
  in.words = std::move(words->words);
  in.speakers = std::move(words->speakers);
  in.output_path = "/out.mp4";
  in.fonts_dir = "/fonts";
  in.scratch_dir = "/scratch";
  // Written by hand because no file is probed: a 1920x1080 picture at 30 fps, with the 5 s that
  // the clip from 2 to 7 lasts.
  in.media = {1920, 1080, "30/1", 5.0};
  auto plan = reels::build_render_plan(in, "libx264");
  if (!plan) return failed_input("plan: " + plan.error().message);
  r.ass = plan->ass_text;
  r.bleeps = plan->bleeps;
  return r;
}

TEST_F(ClipWords, ANewReelRendersTheWordsAndBleepsItsEditorShows) {
  const auto c = clip(stream);
  add(3000, 3500, "hello", std::nullopt);
  // Row start 3.5 s plus 0.1..0.4 is 3.6..3.9 s of the recording; less the clip's 2 s this is the
  // bleep from 1.6 to 1.9 expected below.
  add(3500, 4000, "ignored", R"([{"text":"damn","start":0.1,"end":0.4}])");
  auto id = db::insert_social_reel(*conn, c.id, std::nullopt, std::nullopt,
                                   R"([{"word":"damn","replacement":"dang","bleep":true}])");
  ASSERT_TRUE(id);

  // No stored words yet: the transcripts' words, for the editor and the render alike.
  auto fresh = render_input_of(*conn, *id);
  ASSERT_EQ(fresh.error, "");
  // The editor still shows "damn"; the replacement "dang" appears only in the subtitle script.
  EXPECT_EQ(fresh.words, (std::vector<std::string>{"hello", "damn"}));
  EXPECT_NE(fresh.ass.find("hello"), std::string::npos) << fresh.ass;
  EXPECT_NE(fresh.ass.find("dang"), std::string::npos) << fresh.ass;
  EXPECT_EQ(fresh.ass.find("damn"), std::string::npos) << fresh.ass;
  ASSERT_EQ(fresh.bleeps.size(), 1u);
  EXPECT_NEAR(fresh.bleeps[0].start, 1.6, 1e-9);
  EXPECT_NEAR(fresh.bleeps[0].end, 1.9, 1e-9);

  // Stored words take their place in both.
  ASSERT_TRUE(db::update_social_reel(
      *conn, *id, json{{"subtitle_edits_json", R"({"aligned_words":[{"text":"stored","start":0.5,"end":0.9}]})"}}));
  auto stored = render_input_of(*conn, *id);
  EXPECT_EQ(stored.words, (std::vector<std::string>{"stored"}));
  EXPECT_NE(stored.ass.find("stored"), std::string::npos) << stored.ass;
  EXPECT_EQ(stored.ass.find("hello"), std::string::npos) << stored.ass;
  // The reel's censor list is unchanged, but "stored" isn't on it, so the bleep goes away with the
  // transcripts' words.
  EXPECT_TRUE(stored.bleeps.empty());
}

// The transcript query refuses such a clip, yet its reel must still render: no error, and an empty
// script.
TEST_F(ClipWords, AReelOfAClipWithoutStreamRendersWithoutWords) {
  const auto c = clip(std::nullopt);
  auto id = db::insert_social_reel(*conn, c.id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  auto r = render_input_of(*conn, *id);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.ass, "");
}

TEST(AlignedSpeakers, NewWordsKeepASpeakerTheRenderDraws) {
  // The earlier words: three with speakers, one with a speaker the settings hide, one without a
  // speaker, and gaps between some of them. C has no entry in the settings below.
  const std::vector<model::AlignedWord> before = {{"hi", 0.0, 1.0, std::string("A")},
                                                  {"yo", 1.0, 2.0, std::string("B")},
                                                  {"hm", 3.0, 3.5, std::string("C")},
                                                  {"sh", 6.0, 6.5, std::string("H")},
                                                  {"no", 8.0, 9.0, std::nullopt}};
  const std::string main_a_b_hidden_h = R"({"speaker_configs":[{"id":"A","name":"a","color":"#FF0000","isMain":true},)"
                                        R"({"id":"B","name":"b","color":"#00FF00","isMain":false},)"
                                        R"({"id":"H","name":"h","color":"#0000FF","isMain":false,"visible":false}]})";
  const std::string no_main = R"({"speaker_configs":[{"id":"A","name":"a","color":"#FF0000","isMain":false}]})";
  const struct {
    const char* name;
    std::optional<std::string> edits;
    const char* words;
    const char* speakers;  // "-" for none, per word
  } cases[] = {
      {"each word takes the earlier word it overlaps most", main_a_b_hidden_h,
       R"([{"start":0.1,"end":0.5},{"start":0.8,"end":1.7},{"start":2.2,"end":2.4}])", "A B B"},
      {"a speaker the settings do not know gives way to the main one", main_a_b_hidden_h,
       R"([{"start":3.0,"end":3.4},{"start":8.1,"end":8.5},{"start":20,"end":21}])", "A A A"},
      {"a hidden speaker stays hidden", main_a_b_hidden_h, R"([{"start":6.1,"end":6.2}])", "H"},
      {"given and empty speakers", main_a_b_hidden_h,
       R"([{"start":0.1,"end":0.5,"speaker_id":"Z"},{"start":1.1,"end":1.5,"speaker_id":""}])", "Z B"},
      {"without a main speaker every earlier speaker is kept", no_main,
       R"([{"start":3.0,"end":3.4},{"start":20,"end":21}])", "C -"},
      {"no settings, no earlier speaker", std::nullopt, R"([{"start":8.1,"end":8.5},"loose"])", "- -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto words = ojson::parse(c.words);
    // Traced for the first case: 0.8..1.7 shares 0.2 s with A's word and 0.7 s with B's, so B
    // wins. 2.2..2.4 overlaps nothing and is expected to get B, whose word ended 0.2 s before. A
    // speaker already given is kept even if unknown, as Z shows, while an empty one counts as not
    // given.
    reels::keep_word_speakers(words, before, c.edits);
    std::string got;
    for (const auto& w : words) {
      if (!got.empty()) got += " ";
      // Also gives "-" for an entry that isn't an object, such as "loose", which the function has
      // to pass over.
      got += w.is_object() && w.contains("speaker_id") ? w["speaker_id"].get<std::string>() : "-";
    }
    EXPECT_EQ(got, c.speakers);
  }
}

// Walks the steps by hand: read the old words, carry their speakers over to the new ones, store
// the result, then plan the render from the stored row.
TEST_F(ClipWords, AfterALocalAlignTheSpeakersAreStillDrawn) {
  const auto c = clip(stream);
  auto id = db::insert_social_reel(*conn, c.id, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(id);
  const std::string edits = R"({"aligned_words":[{"text":"hi","start":0,"end":1,"speaker_id":"A"},)"
                            R"({"text":"yo","start":1.2,"end":2,"speaker_id":"B"}],)"
                            R"("speaker_configs":[{"id":"A","name":"a","color":"#FF0000","isMain":true},)"
                            R"({"id":"B","name":"b","color":"#00FF00","isMain":false}]})";
  ASSERT_TRUE(db::update_social_reel(*conn, *id, json{{"subtitle_edits_json", edits}}));
  // The local recognition's words carry no speaker.
  auto words = ojson::parse(R"([{"text":"hey","start":0.05,"end":0.9},{"text":"you","start":1.25,"end":1.9}])");
  // Read again after the update, so that it holds the edits with the speakers and their settings.
  auto reel = db::get_social_reel(*conn, *id);
  ASSERT_TRUE(reel && *reel);
  // Must come before the new words are stored; afterwards the earlier speakers could no longer be
  // read.
  auto before = reels::reel_words(*conn, **reel);
  ASSERT_TRUE(before);
  // "hey" lies within A's word and "you" within B's, so they take A and B.
  reels::keep_word_speakers(words, *before, (*reel)->subtitle_edits_json);
  // Replaces the words alone; the speaker settings in the same JSON have to survive, or the render
  // would not know B's colour.
  ASSERT_TRUE(db::update_social_reel(
      *conn, *id, json{{"subtitle_edits_json", reels::replace_aligned_words((*reel)->subtitle_edits_json, words)}}));

  auto r = render_input_of(*conn, *id);
  ASSERT_EQ(r.error, "");
  // ASS writes colours as alpha, blue, green, red. The main speaker's word uses the Default style
  // and a highlight that reads as #FFD700, not A's own colour; B's #00FF00 becomes 0000FF00 in the
  // Secondary style.
  EXPECT_NE(r.ass.find(",Default,,0,0,0,,{\\1c&H0000D7FF&\\1a&H00&}hey\n"), std::string::npos) << r.ass;
  EXPECT_NE(r.ass.find(",Secondary,,0,0,0,,{\\c&H0000FF00&}you\n"), std::string::npos) << r.ass;
}

TEST(StoredWords, ReadBackWithAndWithoutSpeakers) {
  const auto v = values(R"([{"text":"a","start":0,"end":1,"speaker_id":"S1"},{"text":"b","start":"1","end":2},
                            {"start":2,"end":3},7,{"text":"c","start":1.5,"end":2,"speaker_id":""},
                            {"text":"d","start":3,"end":4,"speaker_id":5}])");
  // An entry needs a text and numeric times: "b" fails on its start given as a string, the next
  // has no text, and 7 is no object. A speaker that is empty or a number costs only the speaker,
  // not the word.
  EXPECT_EQ(words_text(reels::collect_json_records(v)), "a@0.00-1.00/S1 c@1.50-2.00 d@3.00-4.00");
  // The same entries are accepted; the only difference is that S1 is left out.
  EXPECT_EQ(words_text(reels::collect_json_records_without_speakers(v)), "a@0.00-1.00 c@1.50-2.00 d@3.00-4.00");
}

// Entries need no times here, unlike when stored words are read. A speaker that is empty, absent
// or not a string counts as none, so "six" and even the bare "loose" stay whatever is chosen.
TEST(SpeakerFilterRule, KeepsChosenSpeakersAndWordsWithoutOne) {
  const auto v = values(R"([{"text":"one","speaker_id":"S1"},{"text":"two","speaker_id":"S2"},
                            {"text":"three","speaker_id":""},{"text":"four"},{"text":"five","speaker_id":"s1"},
                            {"text":"six","speaker_id":3},"loose"])");
  struct Case {
    std::set<std::string> speakers;
    const char* kept;
  } cases[] = {
      {{"S1"},
       R"([{"text":"one","speaker_id":"S1"},{"text":"three","speaker_id":""},{"text":"four"},)"
       R"({"text":"six","speaker_id":3},"loose"])"},
      {{}, R"([{"text":"three","speaker_id":""},{"text":"four"},{"text":"six","speaker_id":3},"loose"])"},
      {{"S2", "s1", "nobody"},
       R"([{"text":"two","speaker_id":"S2"},{"text":"three","speaker_id":""},)"
       R"({"text":"four"},{"text":"five","speaker_id":"s1"},{"text":"six","speaker_id":3},)"
       R"("loose"])"},
  };
  // Compared as dumped text, so kept entries must pass through unchanged and in their old order.
  // "s1" and "S1" are different speakers, and a chosen "nobody" matches nothing.
  for (const auto& c : cases) EXPECT_EQ(ojson(reels::find_speaker_id_entry(v, c.speakers)).dump(), c.kept);
}

TEST(CloudWords, BlankWordsDropAndEndsAreBounded) {
  // An end that is NaN compares false with all numbers, so a limit written as a plain comparison
  // could let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<model::AlignedWord> words;
    const char* stored;
  } cases[] = {
      {"bounded by the next word's start, then by 1.5 s",
       {{"hi", 0.0, 5.0, std::string("S1")}, {"\u00a0there\u3000", 0.5, 0.9, std::nullopt}, {"last", 2.0, 9.0, {}}},
       R"([{"text":"hi","start":0.0,"end":0.5,"speaker_id":"S1"},{"text":"there","start":0.5,"end":0.9,)"
       R"("speaker_id":""},{"text":"last","start":2.0,"end":3.5,"speaker_id":""}])"},
      {"a blank word neither counts nor bounds the word before it",
       {{"ten", 10.0, 13.0, {}}, {" \t\u2003", 10.2, 10.3, {}}, {"eleven", 12.0, 12.5, {}}},
       R"([{"text":"ten","start":10.0,"end":11.5,"speaker_id":""},)"
       R"({"text":"eleven","start":12.0,"end":12.5,"speaker_id":""}])"},
      {"no time of its own: start + 0.1",
       {{"a", 5.0, 5.0, {}}, {"b", 6.0, 7.0, {}}, {"c", 6.0, 6.5, {}}},
       R"([{"text":"a","start":5.0,"end":5.1,"speaker_id":""},{"text":"b","start":6.0,"end":6.1,"speaker_id":""},)"
       R"({"text":"c","start":6.0,"end":6.5,"speaker_id":""}])"},
      {"an end that is not a number is capped at 1.5 s",
       {{"x", 1.0, nan, {}}},
       R"([{"text":"x","start":1.0,"end":2.5,"speaker_id":""}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blank words go first, so "ten" is held by "eleven" at 12.0 and then by 10.0 + 1.5 = 11.5,
    // not by the blank at 10.2. "b" is cut to the next start, 6.0, which leaves no length, so it
    // ends at 6.1. Trimming includes wide and no-break spaces, and a missing speaker is stored as
    // an empty string. The comparison ignores key order.
    EXPECT_EQ(json(reels::build_timed_word_objects(reels::collect_nonblank_words(c.words))), json::parse(c.stored));
  }
}

TEST(RecognitionResult, WordsOfEverySegmentTrimmed) {
  // Mixes usable words with blank ones, entries without a word, a bare number, and segments whose
  // word list is missing or no array.
  auto doc = json::parse(R"({"segments":[{"words":[{"word":" Hello","start":0.5,"end":0.9},{"word":"   "},
                                                    {"word":"you ","start":1,"end":"2"},{"start":3,"end":4},7]},
                                         {"text":"no words"},{"words":{}},
                                         {"words":[{"word":"again","start":5,"end":6}]}]})");
  // Words of all segments form one flat list. An end given as the string "2" isn't converted but
  // becomes 0.0, and whole-number times come out as 1.0, 5.0 and 6.0.
  EXPECT_EQ(reels::whisper_word_objects(doc).dump(),
            R"([{"text":"Hello","start":0.5,"end":0.9},{"text":"you","start":1.0,"end":0.0},)"
            R"({"text":"again","start":5.0,"end":6.0}])");
  // A result without a list of segments gives an empty list, not an error.
  for (const char* none : {R"({"text":"hi"})", R"({"segments":{}})", "[]"})
    EXPECT_EQ(reels::whisper_word_objects(json::parse(none)), ojson::array()) << none;
}

TEST(RecognitionEnvironment, GpuMarkersAndLibraryPath) {
  // Markers are found inside longer messages, and case counts: "cuda" matches, while "Cuda" and
  // "runtimeerror" below don't.
  for (const char* gpu : {"x CUBLAS_STATUS y", "no cuda device", "GPU out of memory", "RuntimeError: z"})
    EXPECT_TRUE(reels::is_gpu_failure(gpu)) << gpu;
  for (const char* other : {"Cuda lower case", "disk full", "runtimeerror", ""})
    EXPECT_FALSE(reels::is_gpu_failure(other)) << other;

  TempDir d;
  std::filesystem::create_directories(d / "a");
  std::filesystem::create_directories(d / "b");
  // The third directory is never created, to show that absent ones are skipped.
  const std::string a = (d / "a").string(), b = (d / "b").string(), gone = (d / "gone").string();
  EXPECT_EQ(reels::recognition_library_path("", {a, gone, b}), a + ":" + b);
  // The existing value stays in front as it was, and a directory already in it isn't added again.
  EXPECT_EQ(reels::recognition_library_path("/opt/x:" + a, {a, b}), "/opt/x:" + a + ":" + b);
  EXPECT_EQ(reels::recognition_library_path("", {gone}), "");
}

TEST(SubtitleEdits, OnlyTheWordsAreReplaced) {
  const auto words = ojson::parse(R"([{"text":"new","start":0,"end":1}])");
  // Compared as exact text, so the word list must also keep its place between the other keys.
  EXPECT_EQ(reels::replace_aligned_words(
                R"({"speaker_configs":[{"id":"A"}],"aligned_words":[{"text":"old"}],"note":{"x":1}})", words),
            R"({"speaker_configs":[{"id":"A"}],"aligned_words":[{"text":"new","start":0,"end":1}],"note":{"x":1}})");
  // No edits, JSON that isn't an object and text that isn't JSON all start a new object holding
  // just the words.
  for (std::optional<std::string> nothing :
       {std::optional<std::string>{}, std::optional<std::string>("[1]"), std::optional<std::string>("not json")})
    EXPECT_EQ(reels::replace_aligned_words(nothing, words), R"({"aligned_words":[{"text":"new","start":0,"end":1}]})");
}

}  // namespace
}  // namespace vantorel::test
