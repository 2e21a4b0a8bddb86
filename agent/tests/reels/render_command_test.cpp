// The render command without running it: sizes, kept segments, word times,
// encoder choice, escaping and the filter graph of each layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "reels/render_command.hpp"

namespace vantorel::reels {
namespace {

// The baseline reel for the plan tests: a plain 9:16 picture with no trims, cuts or crops set
// here, so a test changes just the fields it is about. Fields not assigned keep the model's
// defaults, and the expected graphs rely on those, for example the whole-frame crop 1920:1080:0:0.
model::SocialReel base_reel() {
  model::SocialReel r;
  r.id = 7;
  r.aspect_ratio = "9:16";
  r.layout_preset = "full";
  r.output_resolution = "1080";
  r.render_status = "draft";
  r.subtitle_style_json = "{}";
  r.bottom_slot = "cam_crop";
  return r;
}

// Pairs a reel with a 1920x1080, 30 fps clip. The pixel numbers in the expected graphs come from
// this size, and `clip_duration` bounds the kept segments when the reel has no trim end. The paths
// are plain strings that also turn up in the expected arguments, so changing one here means
// changing the expectations too.
RenderInputs inputs(model::SocialReel reel, double clip_duration = 30) {
  RenderInputs in;
  in.reel = std::move(reel);
  in.clip_path = "/clips/a.mp4";
  in.output_path = "/reels/reel_7.mp4";
  in.fonts_dir = "/data/fonts";
  in.scratch_dir = "/tmp/scratch";
  in.media = {1920, 1080, "30/1", clip_duration};
  return in;
}

std::string arg_after(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  return it == argv.end() || it + 1 == argv.end() ? std::string("<none>") : *(it + 1);
}

// The resolution names the longer side and the other side is rounded down to an even number: for
// 9:16 at 1080, 1080 * 9 / 16 = 607.5 gives 606, and at 720, 405 gives 404. The table also pins
// the fallbacks: "4k" is sized like 1080, and "4:5" gets the landscape shape 1080x606.
TEST(ReelRenderCommand, OutputSizes) {
  struct {
    const char* aspect;
    const char* res;
    OutputSize size;
  } cases[] = {{"9:16", "1080", {606, 1080}}, {"9:16", "720", {404, 720}}, {"9:16", "1440", {810, 1440}},
               {"1:1", "720", {720, 720}},    {"1:1", "4k", {1080, 1080}}, {"16:9", "1440", {1440, 810}},
               {"4:5", "1080", {1080, 606}}};
  for (const auto& c : cases) EXPECT_EQ(output_size(c.aspect, c.res), c.size) << c.aspect << " " << c.res;
}

TEST(ReelRenderCommand, KeptSegments) {
  const double inf = std::numeric_limits<double>::max();
  struct Case {
    const char* name;
    // Trim start and end in clip seconds; nullopt stands for the clip's own start or end.
    std::optional<double> t0, t1;
    std::vector<Span> cuts;
    double duration;
    std::vector<Span> kept;
  };
  // Kept spans are what remains of the trimmed range once the cuts are taken out, in clip time and
  // ascending order. For trims 5 to 20 and a cut 8 to 10 that is {5, 8} and {10, 20}. Cuts may
  // come unsorted or overlap, a trim end past the clip is held to its duration, and no empty span
  // is left when a cut begins at the trim start.
  const Case cases[] = {
      {"no trims, no cuts", std::nullopt, std::nullopt, {}, 30, {{0, 30}}},
      {"trim with a cut", 5.0, 20.0, {{8, 10}}, 30, {{5, 8}, {10, 20}}},
      {"a cut after the trim end removes nothing", 5.0, 20.0, {{30, 35}, {8, 10}}, 60, {{5, 8}, {10, 20}}},
      {"trim end beyond the clip", 5.0, 90.0, {{8, 10}}, 30, {{5, 8}, {10, 30}}},
      {"overlapping cuts", std::nullopt, std::nullopt, {{2, 6}, {4, 8}}, 10, {{0, 2}, {8, 10}}},
      {"a cut at the start leaves one segment", 0.0, 20.0, {{0, 4}}, 30, {{4, 20}}},
      {"cuts over everything", 2.0, 6.0, {{0, 10}}, 30, {}},
  };
  (void)inf;
  for (const auto& c : cases) EXPECT_EQ(kept_segments(c.t0, c.t1, c.cuts, c.duration), c.kept) << c.name;
}

// A word's new time is its offset within its segment plus the length of the segments before it.
// "a" starts 1 s into {10, 20}, after 3 s of {5, 8}, so 11.0 becomes 4.0. "cut" lies wholly in the
// gap and is dropped, while "edge" starts before the gap and stays. The result keeps the order of
// the input words, not of their times, which is why "edge" is second.
TEST(ReelRenderCommand, WordsMoveToOutputTime) {
  auto out = remap_words_to_segments({{"a", 11.0, 11.4, {}}, {"cut", 8.5, 9.0, {}}, {"edge", 7.5, 9.0, "S"}},
                                     {{5, 8}, {10, 20}});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_DOUBLE_EQ(out[0].start, 4.0);
  EXPECT_DOUBLE_EQ(out[0].end, 4.4);
  EXPECT_EQ(out[1].text, "edge");
  EXPECT_DOUBLE_EQ(out[1].start, 2.5);
  EXPECT_DOUBLE_EQ(out[1].end, 3.0);  // held to its segment's end
}

TEST(ReelRenderCommand, EncoderChoice) {
  // An encoder name without settings of its own falls back to the libx264 pair, so the arguments
  // stay usable for any stored name.
  EXPECT_EQ(reel_encoder_args("vp9"), reel_encoder_args("libx264"));
  EXPECT_EQ(reel_encoder_args("auto").second,
            (std::vector<std::string>{"-crf", "23", "-preset", "fast", "-threads", "4"}));
  EXPECT_EQ(reel_encoder_args("hevc_amf").second, (std::vector<std::string>{"-qp", "26", "-quality", "balanced"}));
  // With no override, or with "auto", the choice follows a fixed preference and not the order of
  // `available`: h264_nvenc wins although h264_vaapi is listed first. A named override is taken
  // even when it is not in the list. An encoder in `failed` is passed over in both cases, and
  // libx264 is the last resort.
  struct {
    std::vector<std::string> available;
    std::optional<std::string> override;
    std::set<std::string> failed;
    const char* chosen;
  } cases[] = {
      {{}, std::nullopt, {}, "libx264"},
      {{"h264_vaapi", "h264_nvenc"}, std::nullopt, {}, "h264_nvenc"},
      {{"h264_vaapi", "h264_nvenc"}, std::string("auto"), {"h264_nvenc"}, "h264_vaapi"},
      {{"h264_vaapi"}, std::nullopt, {"h264_vaapi"}, "libx264"},
      {{}, std::string("libx265"), {}, "libx265"},
      {{}, std::string("hevc_nvenc"), {"hevc_nvenc"}, "libx264"},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_encoder(c.available, c.override, c.failed), c.chosen);
}

// FFmpeg unescapes a filter value twice, first when it splits the graph and then when the filter
// reads its options, so escaping has to be applied in the reverse order. A colon matters to the
// options and becomes \: and then \\: after the graph pass; a backslash grows to four. Commas,
// semicolons and brackets matter just to the graph and get a single backslash. Text without
// special characters passes through unchanged.
TEST(ReelRenderCommand, GraphValuesAreEscapedForBothParsers) {
  EXPECT_EQ(escape_filter_value("/tmp/plain/sub.ass"), "/tmp/plain/sub.ass");
  EXPECT_EQ(escape_filter_value("C:\\reels\\a.ass"), "C\\\\:\\\\\\\\reels\\\\\\\\a.ass");
  EXPECT_EQ(escape_filter_value("/d/it's, [odd]; x"), "/d/it\\\\\\'s\\,\\\\ \\[odd\\]\\;\\\\ x");
}

TEST(ReelRenderCommand, SingleFormWithTrimsAndSubtitles) {
  auto reel = base_reel();
  reel.trim_start = 3.0;
  reel.trim_end = 12.25;
  auto in = inputs(reel);
  // One word before the trim, one inside it and one running over its end. With the trim at 3 to
  // 12.25 the first is dropped, "hello" moves from 4.0 to 1.0, and "late" ends at 12.25 - 3 = 9.25
  // instead of 11.
  in.words = {{"before", 1.0, 2.0, {}}, {"hello", 4.0, 4.5, {}}, {"late", 11.0, 14.0, {}}};
  auto plan = build_render_plan(in, "libx264");
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(arg_after(plan->argv, "-ss"), "3");
  // -to carries the trim end as a clip position, not a length; the length is in `output_duration`.
  EXPECT_EQ(arg_after(plan->argv, "-to"), "12.25");
  EXPECT_DOUBLE_EQ(plan->output_duration, 9.25);
  EXPECT_EQ(arg_after(plan->argv, "-filter_complex"),
            "[0:v]crop=1920:1080:0:0,scale=606:1080[stacked];[stacked]ass=filename=/tmp/scratch/subtitles.ass:"
            "fontsdir=/data/fonts[out]");
  EXPECT_EQ(arg_after(plan->argv, "-map"), "[out]");
  EXPECT_EQ(plan->argv.back(), "/reels/reel_7.mp4");
  EXPECT_EQ(arg_after(plan->argv, "-c:v"), "libx264");
  ASSERT_EQ(plan->sub_words.size(), 2u);
  EXPECT_DOUBLE_EQ(plan->sub_words[0].start, 1.0);
  EXPECT_DOUBLE_EQ(plan->sub_words[1].end, 9.25);
  // The subtitle script's own coordinate width must equal the output width, or libass would scale
  // the text and its positions.
  EXPECT_NE(plan->ass_text.find("PlayResX: 606"), std::string::npos);

  // Without trims no seeking at all; without words no subtitle filter.
  auto bare = build_render_plan(inputs(base_reel()), "libx264");
  ASSERT_TRUE(bare);
  EXPECT_EQ(std::count(bare->argv.begin(), bare->argv.end(), "-ss"), 0);
  EXPECT_EQ(std::count(bare->argv.begin(), bare->argv.end(), "-to"), 0);
  // Without subtitles a plain copy still produces the [out] label, so the output mapping is the
  // same in both cases.
  EXPECT_TRUE(arg_after(bare->argv, "-filter_complex").ends_with(";[stacked]copy[out]"));
  EXPECT_TRUE(bare->ass_path.empty());
}

// Crop fields are fractions of the source picture. Here crop_x 0.25 and crop_w 0.5 of 1920 give
// crop=960:1080:480:0, and the bottom halves give 960:540:960:540. The two parts share the width
// 606, which vstack requires, and their heights 648 and 432 add up to the full 1080.
TEST(ReelRenderCommand, LayoutGraphs) {
  auto split = base_reel();
  split.layout_preset = "split";
  split.crop_x = 0.25;
  split.crop_w = 0.5;
  split.bottom_crop_x = 0.5;
  split.bottom_crop_y = 0.5;
  split.bottom_crop_w = 0.5;
  split.bottom_crop_h = 0.5;
  auto g = arg_after(build_render_plan(inputs(split, 10), "libx264")->argv, "-filter_complex");
  EXPECT_EQ(g,
            "[0:v]crop=960:1080:480:0,scale=606:648[top];[0:v]crop=960:540:960:540,scale=606:432[bot];"
            "[top][bot]vstack[stacked];[stacked]copy[out]");

  auto solid = split;
  solid.bottom_slot = "solid";
  solid.bottom_color = "#112233";
  // The cut leaves 0 to 2 and 3 to 10, and each segment is read as an input of its own. Their
  // timestamps are reset to zero before concat joins them, picture and sound alike. The colour
  // source has no natural end, so it gets the joined length, 2 + 7 = 9.000, and the clip's frame
  // rate.
  solid.cuts_json = R"([{"start": 2, "end": 3}])";
  g = arg_after(build_render_plan(inputs(solid, 10), "libx264")->argv, "-filter_complex");
  // Two segments: the concat form without a split of the source.
  EXPECT_EQ(g,
            "[0:v]setpts=PTS-STARTPTS[vs0];[1:v]setpts=PTS-STARTPTS[vs1];[vs0][vs1]concat=n=2:v=1:a=0[srcv];"
            "[srcv]fps=30/1,crop=960:1080:480:0,scale=606:648[top];color=c=#112233:s=606x432:r=30/1:d=9.000[bot];"
            "[top][bot]vstack[stacked];[stacked]copy[out];[0:a]asetpts=PTS-STARTPTS[as0];"
            "[1:a]asetpts=PTS-STARTPTS[as1];[as0][as1]concat=n=2:v=0:a=1[outa]");

  // The colour is placed inside the filter graph, so a value that is not a hex colour is replaced
  // by black; otherwise its colons, brackets and semicolons would be read as graph syntax.
  auto bad_colour = solid;
  bad_colour.bottom_color = "red:s=2x2[x];[x]";
  g = arg_after(build_render_plan(inputs(bad_colour, 10), "libx264")->argv, "-filter_complex");
  EXPECT_NE(g.find("color=c=#000000:s=606x432"), std::string::npos) << g;

  // The preset is still "full": giving the bottom crop a size is what lays the camera picture over
  // the main one. pip_y is the vertical centre of the inset as a fraction of the output height
  // (0.2 * 1080 = 216), from which half the inset's height is taken to get its top edge.
  auto pip = base_reel();
  pip.bottom_crop_w = 0.25;
  pip.bottom_crop_h = 0.25;
  pip.subtitle_style_json = R"({"pip_y": 0.2})";
  g = arg_after(build_render_plan(inputs(pip, 10), "libx264")->argv, "-filter_complex");
  // PW = 212, PH = even(212 / (480/270)) = 118, PX = 454.5 - 106 = 348, PY = 216 - 59 = 157
  EXPECT_EQ(g,
            "[0:v]split=2[fullsrc][pipsrc];[fullsrc]crop=1920:1080:0:0,scale=606:1080[fullbg];"
            "[pipsrc]crop=480:270:0:0,scale=212:118[pipcam];[fullbg][pipcam]overlay=348:157[stacked];"
            "[stacked]copy[out]");
}

// "Damn!" matches the entry "damn", so case and punctuation do not count. Subtitles are off here
// to show that bleeping works from the word times without them.
TEST(ReelRenderCommand, BleepsReplaceOnlyTheCensoredWords) {
  auto reel = base_reel();
  reel.subtitles_enabled = false;
  reel.censor_words_json =
      R"([{"word":"damn","replacement":"dang","bleep":true},{"word":"heck","replacement":"h","bleep":false}])";
  auto in = inputs(reel, 10);
  in.words = {{"Damn!", 1.0, 1.5, {}}, {"heck", 2.0, 2.5, {}}, {"damn", 40.0, 41.0, {}}};
  auto plan = build_render_plan(in, "libx264");
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->bleeps.size(), 1u);  // "heck" is not bleeped, the last word lies after the end
  EXPECT_EQ(plan->bleeps[0], (Span{1.0, 1.5}));
  const auto g = arg_after(plan->argv, "-filter_complex");
  // Two complementary gates: the voice is muted inside the word's span, and the 1 kHz tone is
  // muted outside it, since 1-gt(between(...),0) is 1 there. normalize=0 stops amix from lowering
  // the voice to make room for the tone. The commas inside the expressions are escaped because a
  // bare comma would end the filter.
  EXPECT_TRUE(
      g.ends_with(";[0:a]volume=enable='between(t\\,1.000\\,1.500)':volume=0[muted];"
                  "sine=frequency=1000:sample_rate=48000:duration=10.000,volume=0.3,"
                  "volume=enable='1-gt(between(t\\,1.000\\,1.500)\\,0)':volume=0[bleep];"
                  "[muted][bleep]amix=inputs=2:duration=first:normalize=0[outa]"))
      << g;
  // The mixed sound needs its own -map straight after the picture's, so [outa] stands two places
  // after [out].
  EXPECT_EQ(plan->argv[std::find(plan->argv.begin(), plan->argv.end(), "[out]") - plan->argv.begin() + 2], "[outa]");

  reel.censor_enabled = false;
  auto off = build_render_plan(inputs(reel, 10), "libx264");
  EXPECT_TRUE(off->bleeps.empty());
  EXPECT_EQ(arg_after(off->argv, "-map"), "[out]");
}

// The cut runs past the 30 s clip and leaves no segment, so building the plan fails with a message
// instead of giving a command with no input to encode.
TEST(ReelRenderCommand, NothingLeftIsRefused) {
  auto reel = base_reel();
  reel.cuts_json = R"([{"start": 0, "end": 100}])";
  auto plan = build_render_plan(inputs(reel), "libx264");
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message.find("nothing to render"), std::string::npos);
}

// The rate stays the fraction ffprobe printed, so 30000/1001 reaches the filters without rounding.
// "0/0" counts as no rate, both when falling back to the base rate and when refusing the clip.
TEST(ReelRenderCommand, ClipMediaIsReadFromTheProbeOrRefused) {
  auto ok = parse_clip_media(
      R"({"programs":[],"streams":[{"width":1920,"height":1080,"r_frame_rate":"60/1","avg_frame_rate":"60/1"}],)"
      R"("format":{"duration":"6.016000"}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->width, 1920u);
  EXPECT_EQ(ok->height, 1080u);
  EXPECT_EQ(ok->frame_rate, "60/1");
  EXPECT_DOUBLE_EQ(ok->duration, 6.016);
  // No average rate: the base rate; no container duration: the stream's.
  auto base =
      parse_clip_media(R"({"streams":[{"width":1280,"height":720,"r_frame_rate":"30000/1001","avg_frame_rate":"0/0",)"
                       R"("duration":"4.5"}],"format":{}})");
  ASSERT_TRUE(base) << base.error().message;
  EXPECT_EQ(base->frame_rate, "30000/1001");
  EXPECT_DOUBLE_EQ(base->duration, 4.5);

  // Every refused answer has a different part missing or unusable, and the exact message is
  // compared so the cause can be told from the text.
  struct {
    const char* json;
    const char* error;
  } refused[] = {
      {"", "ffprobe gave no readable answer for the clip"},
      {R"({"streams":[],"format":{"duration":"3"}})", "the clip has no video stream"},
      {R"({"streams":[{"width":0,"height":1080,"avg_frame_rate":"30/1"}],"format":{"duration":"3"}})",
       "ffprobe gave no picture size for the clip"},
      {R"({"streams":[{"width":640,"height":360,"avg_frame_rate":"0/0","r_frame_rate":"0/0"}],"format":{"duration":"3"}})",
       "ffprobe gave no frame rate for the clip"},
      {R"({"streams":[{"width":640,"height":360,"avg_frame_rate":"25/1"}],"format":{"duration":"N/A"}})",
       "ffprobe gave no duration for the clip"},
  };
  for (const auto& r : refused) {
    auto m = parse_clip_media(r.json);
    ASSERT_FALSE(m) << r.json;
    EXPECT_EQ(m.error().message, r.error) << r.json;
  }

  // A render never runs at a made-up rate.
  auto in = inputs(base_reel());
  in.media.frame_rate.clear();
  auto plan = build_render_plan(in, "libx264");
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "the clip's frame rate is unknown");
}

// The text is the last line of ffmpeg's output that gives a cause. Banner lines, progress lines
// and the closing "Conversion failed!" are passed over, and a CR ends a line just as a newline
// does, since ffmpeg rewrites its progress in place. If nothing is left, the status speaks:
// positive is an exit code, negative a signal number, so -11 reads as SIGSEGV.
TEST(ReelRenderCommand, FailureTextNamesTheCause) {
  const std::string banner =
      "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
      "  built with gcc 12 (Debian 12.2.0-14)\n  configuration: --prefix=/usr --enable-gpl\n"
      "  libavutil      57. 28.100 / 57. 28.100\n";
  struct {
    const char* name;
    ExitStatus status;
    std::string err;
    std::string text;
  } cases[] = {
      {"the last line that says something", 1,
       banner + "Input #0, mov,mp4, from 'a.mp4':\n  Duration: 00:00:06.00\n"
                "[h264_vaapi @ 0x55] No VA display found for device /dev/dri/renderD128.\n"
                "Error initializing output stream 0:0 -- Error while opening encoder\n"
                "Conversion failed!\n",
       "Error initializing output stream 0:0 -- Error while opening encoder"},
      {"progress lines and a CR are no reason", 1,
       "frame=   10 fps=0.0 q=0.0 size=       0kB\rframe=   20 fps=19 q=28.0 size=     256kB\r"
       "/clips/x.mp4: Invalid data found when processing input\r\n",
       "/clips/x.mp4: Invalid data found when processing input"},
      {"a full disk is said so", 1,
       "[mp4 @ 0x1] Error writing trailer: No space left on device\n"
       "av_interleaved_write_frame(): No space left on device\nConversion failed!\n",
       "the disk is full: av_interleaved_write_frame(): No space left on device"},
      {"only the banner: the exit status", 183, banner, "exit status: 183"},
      {"nothing at all", 1, "", "exit status: 1"},
      {"a signal", -11, banner, "killed by signal 11 (SIGSEGV)"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_failure_text(c.status, c.err), c.text) << c.name;
}

}  // namespace
}  // namespace vantorel::reels
