// The text rules of clip subtitles and merge suggestions: SRT times, the
// re-timing of chunk cues into clip time, subtitle file names, recording
// names, clusters of nearby clips and the model's merge answer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "ai/text.hpp"
#include "clip/watcher.hpp"
#include "fakes/tls.hpp"
#include "library/merge.hpp"
#include "library/subtitles.hpp"
#include "support.hpp"

namespace vantorel::library {
namespace {

// Compares whole results of the subtitle, recording-name and merge functions with literal texts,
// so a changed separator, newline or rounding shows as a failure. The subtitle tests build up from
// one timestamp to whole chunks: the parsing and formatting checked first are the arithmetic
// behind the merged SRT text. The clip and chunk helpers fill in the other fields of a record, so
// that a case can vary just its times, ids or text. Nothing is shared between the tests but the
// process environment, where the recording-name test sets the time zone.
TEST(SrtTimestamp, ReadsFourPartsAsWritten) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // The parts are plain signed numbers, scaled and summed: 01:02:03,004 is 3600000 + 120000 + 3000
  // + 4 = 3723004. That is why a sign or 75 minutes passes while an inner space, a missing part or
  // a fifth part does not.
  const Case cases[] = {
      {"00:00:01,500", 1500},
      {"01:02:03,004", 3723004},
      {"00:75:00,5", 75 * 60000 + 5},  // no range limits; the last part counts milliseconds
      {"+1:-1:0,0", 3600000 - 60000},
      {"00:00:01.500", std::nullopt},  // a full stop is no separator
      {"00:00:01", std::nullopt},
      {"00:00:01,500,1", std::nullopt},
      {"00: 00:01,500", std::nullopt},
      {"aa:00:01,500", std::nullopt},
      {"9999999999999:00:00,000", std::nullopt},  // beyond 64 bits once scaled
  };
  for (const auto& c : cases) EXPECT_EQ(parse_srt_timestamp(c.text), c.ms) << c.text;
}

// Hours are padded to two digits but neither capped nor wrapped into days: 360000000 ms gives
// three digits of hours.
TEST(SrtTimestamp, FormatsHoursBeyondADay) {
  EXPECT_EQ(format_srt_time(3723004), "01:02:03,004");
  EXPECT_EQ(format_srt_time(1500), "00:00:01,500");
  EXPECT_EQ(format_srt_time(100LL * 3600000), "100:00:00,000");
}

// Cue times inside srt count from the chunk's own start, not from the clip's. The end is set 10 s
// later.
model::SubtitleChunk chunk(std::int64_t start, std::string srt) {
  return model::SubtitleChunk{start, start + 10000, srt};
}

// Each cue moves by chunk start minus clip start. The first chunk shifts by -2000 ms, so 0-3000
// becomes -2000-1000 and is clamped to 0-1000, and 1000-2000 becomes -1000-0 and has nothing left.
// The second shifts by +1000 ms, so 500-1000 becomes 1500-2000.
TEST(MergeSubtitleChunks, RetimesClampsDropsAndRenumbers) {
  const std::int64_t clip_start = 100000;
  std::vector<model::SubtitleChunk> chunks = {
      // Starts 2 s before the clip and ends 1 s into it; the next cue ends
      // exactly at the clip start and is dropped.
      chunk(98000, "1\n00:00:00,000 --> 00:00:03,000\nbefore and into\n\n2\n00:00:01,000 --> 00:00:02,000\ngone\n"),
      // Carriage returns, a blank text line, a cue with two arrows, a full stop, text after the end time.
      chunk(101000,
            "1\r\n00:00:00,500 --> 00:00:01,000\r\n  kept with spaces\r\n\r\n\n\n"
            "2\n00:00:01,000 --> 00:00:02,000 --> 00:00:03,000\ntwo arrows\n\n"
            "3\n00:00:01.000 --> 00:00:02,000\nfull stop\n\n"
            "4\n00:00:01,000 --> 00:00:02,000 X\ntrailing\n\n"
            "5\n00:00:02,000 --> 00:00:03,000\n   \n\n"
            "6\n00:00:04,000 --> 00:00:05,000\nlast\nsecond line\n"),
  };
  auto srt = merge_subtitle_chunks(chunks, clip_start);
  ASSERT_TRUE(srt);
  // Numbers are given after dropping, so the cue numbered 6 comes out as 3. The leading spaces of
  // a text line survive, while the carriage returns do not.
  EXPECT_EQ(*srt,
            "1\n00:00:00,000 --> 00:00:01,000\nbefore and into\n\n"
            "2\n00:00:01,500 --> 00:00:02,000\n  kept with spaces\n\n"
            "3\n00:00:05,000 --> 00:00:06,000\nlast\nsecond line\n\n");
}

TEST(MergeSubtitleChunks, OverlappingChunksKeepChunkOrderAndNothingLeftIsNone) {
  std::vector<model::SubtitleChunk> chunks = {chunk(0, "1\n00:00:05,000 --> 00:00:06,000\nA\n"),
                                              chunk(1000, "1\n00:00:01,000 --> 00:00:02,000\nB\n")};
  // B starts at 1000 + 1000 = 2000 ms, before A at 5000, yet stays second: cues are not sorted by
  // time across chunks.
  EXPECT_EQ(merge_subtitle_chunks(chunks, 0),
            "1\n00:00:05,000 --> 00:00:06,000\nA\n\n2\n00:00:02,000 --> 00:00:03,000\nB\n\n");
  // One chunk has no arrow and the other an unreadable end time. The caller gets no value rather
  // than a text without cues, so it must test for that before writing a file.
  std::vector<model::SubtitleChunk> empty = {chunk(0, "no timing here"), chunk(0, "1\n00:00:01,000 --> x\nB\n")};
  EXPECT_EQ(merge_subtitle_chunks(empty, 0), std::nullopt);
}

TEST(ClipSpan, AddsTruncatedOffsetsToTheRecordingStart) {
  // Seconds become milliseconds before the sum: 30 * 1000 + 1000 = 31000, and 45.5 * 1000 + 1000 =
  // 46500.
  auto span = clip_span_ms(1000, 30, 45.5);
  EXPECT_EQ(span.start_ms, 31000);
  EXPECT_EQ(span.end_ms, 46500);
  // A NaN offset counts as zero. A huge one stops at the 64-bit limit, and adding the recording
  // start must not wrap it past that limit.
  auto far = clip_span_ms(1000, std::nan(""), 1e300);
  EXPECT_EQ(far.start_ms, 1000);
  EXPECT_EQ(far.end_ms, std::numeric_limits<std::int64_t>::max());
}

TEST(SubtitleFiles, PathAndCodecFollowTheClipName) {
  // Just the last extension of the file name is replaced. A dot in a directory, or one that begins
  // the name, does not start an extension, so .srt is appended there.
  const std::pair<const char*, const char*> paths[] = {
      {"/c/42_clip_keyword_1733000000_3.mkv", "/c/42_clip_keyword_1733000000_3.srt"},
      {"/c/clip_7", "/c/clip_7.srt"},
      {"/c/clip.tar.mkv", "/c/clip.tar.srt"},
      {"/c/.clip", "/c/.clip.srt"},
      {"/c.d/clip", "/c.d/clip.srt"},
  };
  for (const auto& [clip, srt] : paths) EXPECT_EQ(subtitle_path_for(clip), srt) << clip;
  // The container decides the codec. One without a known subtitle codec gives no value, which
  // callers must handle apart.
  EXPECT_EQ(subtitle_codec_for("a.mp4"), "mov_text");
  EXPECT_EQ(subtitle_codec_for("a.mkv"), "srt");
  EXPECT_EQ(subtitle_codec_for("a.webm"), "webvtt");
  EXPECT_EQ(subtitle_codec_for("a.flv"), std::nullopt);
}

TEST(RecordingNames, ReadTheLocalStartTime) {
  // Names hold local time, so the zone is fixed to UTC to make the expected number the same on
  // every machine. The tzset call has to follow, as it makes the C library take up the new TZ.
  test::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  const std::int64_t t = 1714594507000;  // 2024-05-01 20:15:07 UTC
  struct Case {
    const char* path;
    std::optional<std::int64_t> ms;
  };
  // The date must open the file name, with two digits in each part; text after the seconds is
  // ignored. 30 February and hour 24 are refused, although mktime would roll them over to a later
  // day.
  const Case cases[] = {
      {"/rec/2024-05-01 20-15-07.mkv", t},
      {"/rec/2024-05-01_20-15-07 (2).mp4", t},
      {"2024_05_01_20_15_07.mkv", t},
      {"/rec/2024-02-30 10-00-00.mkv", std::nullopt},
      {"/rec/2024-05-01 24-00-00.mkv", std::nullopt},
      {"/rec/Replay 2024-05-01 20-15-07.mkv", std::nullopt},
      {"/rec/2024-05-01 20-15-7.mkv", std::nullopt},
      {"/rec/2024-05-01 20-15-0\xC3\xA9.mkv", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_recording_start(c.path), c.ms) << c.path;
}

// Approved in both status and verdict, and not itself a merge, so mergeable_clips keeps it until a
// test changes one of these.
model::Clip clip(std::int64_t id, double start, double end) {
  model::Clip c;
  c.id = id;
  c.start_seconds = start;
  c.end_seconds = end;
  c.trigger_type = "chat_spike";
  c.status = "approved";
  c.ai_verdict = "approved";
  return c;
}

// Turns each cluster into its id list, so that a whole grouping compares as plain texts such as
// [1,2].
std::vector<std::string> cluster_ids(const std::vector<model::Clip>& clips) {
  std::vector<std::string> out;
  for (const auto& c : cluster_clips(clips)) out.push_back(clip_ids_text(c));
  return out;
}

TEST(MergeClusters, GapsAndSizes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(cluster_ids({clip(1, 0, 10), clip(2, 40, 50)}), V{"[1,2]"}) << "a gap of exactly 30 s joins";
  // The gap is 30.1 s, so both clips stand alone, and a cluster of one is left out of the answer.
  EXPECT_EQ(cluster_ids({clip(1, 0, 10), clip(2, 40.1, 50)}), V{});
  EXPECT_EQ(cluster_ids({clip(1, 0, 10), clip(2, 5, 8)}), V{"[1,2]"}) << "overlaps join";
  // Seven 10 s clips start every 15 s, leaving gaps of 5 s that would join them all. The cluster
  // closes at five clips: of six, the last is alone and dropped; of seven, the last two form their
  // own cluster.
  std::vector<model::Clip> run;
  for (int i = 0; i < 7; ++i) run.push_back(clip(i + 1, i * 15.0, i * 15.0 + 10));
  EXPECT_EQ(cluster_ids(std::vector<model::Clip>(run.begin(), run.begin() + 6)), V{"[1,2,3,4,5]"});
  EXPECT_EQ(cluster_ids(run), (V{"[1,2,3,4,5]", "[6,7]"}));
  EXPECT_EQ(cluster_ids({clip(1, 0, 10), clip(2, 15, 20), clip(3, 25, 30), clip(4, 70, 80)}), V{"[1,2,3]"});
}

TEST(MergeClusters, RangeEndsAtTheLatestEndAndMergedClipsStayOut) {
  // A long clip followed by two short ones inside or near it.
  std::vector<model::Clip> clips = {clip(1, 0, 100), clip(2, 10, 20), clip(3, 45, 60)};
  auto clusters = cluster_clips(clips);
  ASSERT_EQ(clusters.size(), 1u);
  EXPECT_EQ(cluster_range(clusters[0]), (std::pair<double, double>{0, 100}));
  // After the clip ending at 100, a clip at 125 is 25 s away: measured from the latest end.
  EXPECT_EQ(cluster_ids({clip(1, 0, 100), clip(2, 10, 20), clip(3, 125, 130)}), std::vector<std::string>{"[1,2,3]"});

  // Three separate reasons to be left out: being the product of a merge, having been merged
  // already, and having no verdict yet.
  auto merged = clip(9, 0, 60);
  merged.trigger_type = "merge";
  auto retired = clip(2, 10, 20);
  retired.status = "merged";
  auto unreviewed = clip(4, 30, 40);
  unreviewed.ai_verdict.reset();
  auto kept = mergeable_clips({clip(1, 0, 5), retired, unreviewed, merged, clip(5, 50, 55)});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 1);
  EXPECT_EQ(kept[1].id, 5);
}

TEST(MergePrompt, UserTextLinesAndAnswers) {
  auto a = clip(12, 100, 130);
  auto b = clip(15, 145.5, 175.5);
  b.trigger_type = "audio_spike";
  b.label = "";
  // The gap is 145.5 - 130 = 15.5. The total runs from first start to last end, 175.5 - 100 =
  // 75.5, gap included. An unset label is left out, but an empty one is still written in quotes.
  EXPECT_EQ(merge_user_text({a, b}),
            "Here are the clips to consider merging:\n\n"
            "Clip 1 (ID 12): 100.0s - 130.0s, trigger: chat_spike\n"
            "Clip 2 (ID 15): 145.5s - 175.5s, trigger: audio_spike, label: \"\"\n"
            "\nGaps between clips: 15.5s gap\n"
            "\nTotal merged duration would be: 75.5s\n");
  // Pins the prompt's length in bytes, so an edit that changes it has to be made here too.
  EXPECT_EQ(kMergeSystemPrompt.size(), 342u);

  struct Case {
    const char* reply;
    const char* title;
    const char* reasoning;
  };
  // The title falls back unless it is a text. A reply that is no JSON becomes the reasoning whole,
  // while valid JSON of the wrong shape leaves the reasoning empty.
  const Case cases[] = {
      {"```json\n{\"title\":\"Clutch\",\"reasoning\":\"One play.\"}\n```", "Clutch", "One play."},
      {"{\"title\":5,\"reasoning\":null}", "Merged Highlight", ""},
      {"just some words", "Merged Highlight", "just some words"},
      {"[1,2]", "Merged Highlight", ""},
      {"{\"title\":\"\"}", "", ""},
  };
  for (const auto& c : cases) {
    auto got = read_merge_answer(c.reply);
    EXPECT_EQ(got.title, c.title) << c.reply;
    EXPECT_EQ(got.reasoning, c.reasoning) << c.reply;
  }
}

}  // namespace
}  // namespace vantorel::library
