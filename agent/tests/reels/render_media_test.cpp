// Real renders with Debian's ffmpeg (libass, x264) from generated clips:
// every layout and size, burnt-in karaoke subtitles, and the censor bleep.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/streamer_media.hpp"
#include "reels/mp4_file.hpp"
#include "reels_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;

// Starting reel for the tests here: a draft with subtitles and censoring on, no cuts set and the
// camera crop as bottom slot. Tests that need something else overwrite fields afterwards, so a
// changed default here reaches those that don't.
model::SocialReel reel_of(std::string aspect, std::string res, std::string layout) {
  model::SocialReel r;
  r.id = 1;
  r.aspect_ratio = std::move(aspect);
  r.output_resolution = std::move(res);
  r.layout_preset = std::move(layout);
  r.render_status = "draft";
  r.subtitle_style_json = "{}";
  r.bottom_slot = "cam_crop";
  r.subtitles_enabled = true;
  r.censor_enabled = true;
  return r;
}

// The 10 s source clip is encoded once per suite and shared through dir_, while each test gets its
// own work directory for outputs. Tests must only read from dir_, or they would affect those that
// run later.
class ReelRender : public ::testing::Test {
protected:
  // Runs for ReelRender and again for the derived ReelLayouts. Both use the same static pointer,
  // which works because googletest runs suites one after the other and the teardown deletes and
  // clears it in between.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_TRUE(make_clip(*dir_ / "clip.mp4", 10));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The media facts are probed from the shared clip at this moment. A test that swaps clip_path
  // afterwards must set media again, as the karaoke test does, or the plan would describe the
  // wrong file.
  reels::RenderInputs inputs(model::SocialReel reel, const std::string& name) {
    reels::RenderInputs in;
    in.reel = std::move(reel);
    in.clip_path = (*dir_ / "clip.mp4").string();
    in.output_path = (work.path() / (name + ".mp4")).string();
    in.fonts_dir = (work.path() / "fonts").string();
    in.scratch_dir = work.path().string();
    in.media = clip_media(in.clip_path);
    return in;
  }

  static TempDir* dir_;
  TempDir work;
};
TempDir* ReelRender::dir_ = nullptr;

struct LayoutCase {
  const char* name;
  const char* aspect;
  const char* res;
  const char* layout;
  const char* bottom;
  // Null leaves the reel's cuts unset; otherwise a JSON list of the parts to remove, in seconds of
  // the clip.
  const char* cuts;
  // Expected picture size, even in both directions as x264 needs for 4:2:0 video: 9:16 at 1080
  // gives 1080 * 9 / 16 = 607.5, expected as 606, and at 720 gives 405, expected as 404.
  unsigned w, h;
  // Expected length after the cuts: 10 s less the 2 s from 2 to 4 is 8, and so is 10 s less two
  // cuts of 1 s.
  double duration;
};

class ReelLayouts : public ReelRender, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(ReelLayouts, RenderAPlayableFileOfTheirSize) {
  const LayoutCase& c = GetParam();
  auto reel = reel_of(c.aspect, c.res, c.layout);
  reel.bottom_slot = c.bottom;
  // Colour and crop are set for all cases, whichever bottom the case picks, so layouts that use
  // neither must cope with their presence.
  reel.bottom_color = "#204060";
  reel.bottom_crop_x = 0.5;
  reel.bottom_crop_y = 0.5;
  reel.bottom_crop_w = 0.5;
  reel.bottom_crop_h = 0.5;
  if (c.cuts) reel.cuts_json = c.cuts;
  auto in = inputs(reel, c.name);
  // The words meet the cuts of split_solid_cuts: the cut from 1 to 2 takes the second half of
  // "hello", and "world" ends exactly where the cut at 6 begins.
  in.words = {{"hello", 0.5, 1.5, {}}, {"world", 5.0, 6.0, {}}};
  auto run = render_to_end(in);
  ASSERT_TRUE(run.started) << run.error;
  // Shows the last 2000 characters of ffmpeg's log, where the error usually is. The size test
  // comes first because the unsigned subtraction would wrap on a shorter log and substr would
  // throw.
  ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  auto info = video_info(in.output_path);
  EXPECT_EQ(info.width, c.w);
  EXPECT_EQ(info.height, c.h);
  EXPECT_NEAR(info.duration, c.duration, 0.25);
  EXPECT_EQ(info.streams, "video,audio");
}

// The case name becomes part of the test name and of the output file name, so it must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ReelLayouts,
    ::testing::Values(LayoutCase{"portrait_1080", "9:16", "1080", "full", "none", nullptr, 606, 1080, 10},
                      LayoutCase{"portrait_720_pip", "9:16", "720", "full", "cam_crop", nullptr, 404, 720, 10},
                      LayoutCase{"square_1440", "1:1", "1440", "full", "none", nullptr, 1440, 1440, 10},
                      LayoutCase{"landscape_720", "4:5", "720", "full", "none", nullptr, 720, 404, 10},
                      LayoutCase{"split_camera_cuts", "9:16", "720", "split", "cam_crop", R"([{"start": 2, "end": 4}])",
                                 404, 720, 8},
                      LayoutCase{"split_solid_cuts", "9:16", "720", "split", "solid",
                                 R"([{"start": 1, "end": 2}, {"start": 6, "end": 7}])", 404, 720, 8},
                      LayoutCase{"split_black", "1:1", "720", "split", "other", nullptr, 720, 720, 10}),
    [](const ::testing::TestParamInfo<LayoutCase>& i) { return std::string(i.param.name); });

// Streamer recordings at 25, 30 and 60 fps: the layouts whose bottom is a
// generated picture, with and without cuts, and one plain layout, come out
// whole, at the clip's own rate, and as long as the kept parts.
struct RateCase {
  const char* name;
  const char* layout;
  const char* bottom;
  const char* cuts;
  // Expected length for a 3 s recording: a cut of 0.5 s leaves 2.5.
  double duration;
};

// Found by googletest through argument-dependent lookup; without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class ReelFrameRates : public ::testing::TestWithParam<std::tuple<StreamerMedia, RateCase>> {};

TEST_P(ReelFrameRates, OutputRunsAtTheClipsRateAndIsComplete) {
  const auto& [media, c] = GetParam();
  const fs::path clip = streamer_recording(media);
  TempDir work;
  model::SocialReel reel = reel_of("9:16", "720", c.layout);
  reel.bottom_slot = c.bottom;
  reel.bottom_color = "#204060";
  reel.subtitles_enabled = false;
  if (c.cuts) reel.cuts_json = c.cuts;
  reels::RenderInputs in;
  in.reel = reel;
  in.clip_path = clip.string();
  in.output_path = (work / "out.mp4").string();
  in.fonts_dir = (work / "fonts").string();
  in.scratch_dir = work.path().string();
  in.media = clip_media(clip);
  const std::string rate = std::to_string(media.fps) + "/1";
  // Guards the checks below: if the probe read another rate from the recording, comparing the
  // output with it would prove nothing about the render.
  ASSERT_EQ(in.media.frame_rate, rate);

  auto run = render_to_end(in, "libx264", std::chrono::seconds(60));
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.status, 0) << "ffmpeg did not finish: "
                           << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  // The exit status and the file are checked separately, since a status of 0 says nothing about
  // the boxes on disk.
  EXPECT_TRUE(reels::is_complete_mp4(in.output_path)) << "a whole file with its movie header";
  // ffprobe reports rates as fractions such as "25/1", and the duration and frame count as JSON
  // strings, hence the stod calls below. The average rate comes from frames over time and the
  // other from the timestamps, so both matching points to a constant rate.
  auto probed =
      run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=avg_frame_rate,r_frame_rate,nb_frames:format=duration", "-of", "json", in.output_path});
  ASSERT_EQ(probed.status, 0) << probed.err;
  auto j = nlohmann::json::parse(probed.out);
  const auto& v = j["streams"][0];
  EXPECT_EQ(v["avg_frame_rate"], rate);
  EXPECT_EQ(v["r_frame_rate"], rate);
  const double duration = std::stod(j["format"]["duration"].get<std::string>());
  EXPECT_NEAR(duration, c.duration, 0.1);
  const double frames = std::stod(v["nb_frames"].get<std::string>());
  // Worked for a 2.5 s result: 150 frames at 60 fps and 62.5 at 25 fps, so 61 to 64 pass there.
  // The tolerance covers a cut that falls between two frames.
  EXPECT_NEAR(frames, c.duration * media.fps, 2.0) << "every frame of the kept parts, no more";
  EXPECT_EQ(video_info(in.output_path).streams, "video,audio");
}

// Crosses each recording of the table with the three cases. The test name joins both names, so a
// failure tells which recording and which layout it was.
INSTANTIATE_TEST_SUITE_P(
    StreamerMedia, ReelFrameRates,
    ::testing::Combine(::testing::ValuesIn(streamer_media_table(3)),
                       ::testing::Values(RateCase{"split_solid_cuts", "split", "solid", R"([{"start": 1, "end": 1.5}])",
                                                  2.5},
                                         RateCase{"split_black", "split", "none", nullptr, 3},
                                         RateCase{"full_cuts", "full", "none", R"([{"start": 0.5, "end": 1}])", 2.5})),
    [](const auto& info) { return std::get<0>(info.param).name() + "_" + std::string(std::get<1>(info.param).name); });

// Red pixels (R high, G and B low) in rows [y0, y1) of a frame at `t` seconds.
int red_pixels(const fs::path& video, double t, unsigned width, unsigned height, unsigned y0, unsigned y1) {
  // Seeks to the time, decodes one frame and writes it to standard output as packed RGB, 3 bytes a
  // pixel without a header.
  auto frame = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-ss", std::to_string(t), "-i",
                            video.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
  // A 404x720 frame must be 872640 bytes. Another size means no frame or a wrong picture size, and
  // -1 then fails both the "more than 200" and the "equal to 0" checks of the caller.
  if (frame.out.size() != std::size_t{width} * height * 3) return -1;
  int n = 0;
  for (unsigned y = y0; y < y1 && y < height; ++y)
    for (unsigned x = 0; x < width; ++x) {
      // Rows are stored one after another without padding. The cast matters because plain char may
      // be signed, and a red value of 200 would then compare as negative.
      const auto* p = reinterpret_cast<const unsigned char*>(frame.out.data()) + (std::size_t{y} * width + x) * 3;
      // Limits rather than exact red, because encoding shifts colours. Mid grey fails on R (128),
      // white fails on G and B.
      if (p[0] > 180 && p[1] < 90 && p[2] < 90) ++n;
    }
  return n;
}

TEST_F(ReelRender, KaraokeWordIsDrawnInItsColourInTheTextRegion) {
  // A grey clip, and a fonts directory whose path the filter graph must escape.
  TempDir grey;
  // Grey has no red of its own, so red pixels can only come from the subtitles. At 6 s the clip
  // still has a picture at 5.0, after the last word.
  ASSERT_TRUE(make_clip(grey / "grey.mp4", 6, "color=c=0x808080:size=320x240:rate=25"));
  auto reel = reel_of("9:16", "720", "full");
  reel.subtitle_style_json =
      R"({"font":"DejaVu Sans","font_size":60,"karaoke":true,"karaoke_color":"#FF0000","color":"#FFFFFF",)"
      R"("sub_y":0.8,"words_per_line":3})";
  auto in = inputs(reel, "karaoke");
  in.clip_path = (grey / "grey.mp4").string();
  in.media = clip_media(in.clip_path);
  // Quote, comma, brackets and semicolon all have a meaning in ffmpeg's filter syntax. The
  // directory serves for the fonts and for the scratch files, so both paths go through the
  // escaping.
  const fs::path odd = work.path() / "it's, [odd]; dir";
  fs::create_directories(odd / "fonts");
  fs::copy_file(kDejaVu, odd / "fonts" / "DejaVu_Sans.ttf");
  in.fonts_dir = (odd / "fonts").string();
  in.scratch_dir = odd.string();
  in.words = {{"ONE", 1.0, 2.5, {}}, {"TWO", 2.5, 4.0, {}}};
  auto run = render_to_end(in);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  // The line's bottom sits at 0.8 of the height: the text lies just above it.
  const unsigned W = 404, H = 720, y0 = 480, y1 = 580;
  // 0.8 of 720 is row 576, so rows 480 to 580 hold the line with a little slack below. At 1.8 s
  // "ONE" is being spoken.
  const int during_one = red_pixels(in.output_path, 1.8, W, H, y0, y1);
  const int after = red_pixels(in.output_path, 5.0, W, H, y0, y1);
  const int above = red_pixels(in.output_path, 1.8, W, H, 0, 400);
  EXPECT_GT(during_one, 200) << "the spoken word is drawn in the highlight colour";
  EXPECT_EQ(after, 0) << "no subtitle after the last word";
  EXPECT_EQ(above, 0) << "nothing red outside the text region";
}

TEST_F(ReelRender, CensoredWordIsToneOnlyInItsSpanAndTheRestKeepsItsLevel) {
  auto reel = reel_of("9:16", "720", "full");
  reel.subtitles_enabled = false;
  reel.censor_words_json = R"([{"word":"damn","replacement":"dang","bleep":true}])";
  auto in = inputs(reel, "bleep");
  // The listed "damn" has to match "Damn!" despite the capital and the exclamation mark; the
  // single planned bleep below confirms it.
  in.words = {{"well", 1.0, 2.0, {}}, {"Damn!", 4.0, 5.0, {}}, {"ok", 7.0, 8.0, {}}};
  auto run = render_to_end(in);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_EQ(run.status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
  ASSERT_EQ(run.plan.bleeps.size(), 1u);

  const fs::path src = *dir_ / "clip.mp4";
  const fs::path out = in.output_path;
  // The windows stay 0.2 s inside the span and end 0.5 s before it, so filter edges don't blur the
  // levels. The expected tone: 0.125 * 0.3 = 0.0375 of full scale, a peak of -28.5 dB, or about
  // -31.5 dB as RMS for a sine.
  const double tone_in_span = band_level(out, 4.2, 4.8, 1000);
  const double voice_in_span = band_level(out, 4.2, 4.8, 440);
  const double tone_outside = band_level(out, 1.0, 3.5, 1000);
  const double voice_outside = band_level(out, 1.0, 3.5, 440);
  const double voice_source = band_level(src, 1.0, 3.5, 440);
  // The lavfi tone is 1/8 of full scale and the bleep plays it at 0.3: about -31 dB.
  EXPECT_GT(tone_in_span, -40) << "the 1 kHz tone sounds inside the span";
  // 30 dB less is about 1/32 of the amplitude, measured against the source clip rather than a
  // fixed level.
  EXPECT_LT(voice_in_span, voice_source - 30) << "the word itself is muted";
  EXPECT_LT(tone_outside, tone_in_span - 30) << "no tone outside the span";
  EXPECT_NEAR(voice_outside, voice_source, 1.0) << "the rest keeps its level";
}

TEST(ReelOutputFile, OnlyAWholeMp4CountsAsComplete) {
  TempDir dir;
  const fs::path whole = dir / "whole.mp4";
  ASSERT_TRUE(make_clip(whole, 1));
  const fs::path tail_moov = dir / "tail.mp4";
  // Copying the streams without further options makes ffmpeg write the movie header after the
  // media data, so the half file made from it below lacks that header.
  ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", whole.string(), "-c", "copy",
                         tail_moov.string()})
                .status,
            0);
  const std::string bytes = read_file(tail_moov);
  write_file(dir / "cut_short.mp4", bytes.substr(0, bytes.size() / 2));
  // Four bytes are too few for even an 8-byte box header, so a file with data after its last box
  // is refused.
  write_file(dir / "trailing.mp4", bytes + "junk");
  write_file(dir / "empty.mp4", "");
  ASSERT_EQ(run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", whole.string(), "-c", "copy",
                         (dir / "clip.mkv").string()})
                .status,
            0);
  // The target is whole, yet the link is expected to be refused: the path itself must be a regular
  // file.
  fs::create_symlink(whole, dir / "link.mp4");
  // Opening a pipe for reading blocks until a writer comes, so a check that opened it before
  // looking at its type would hang this test.
  ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);

  struct {
    const char* name;
    bool complete;
  } cases[] = {{"whole.mp4", true},     {"tail.mp4", true},   {"cut_short.mp4", false},
               {"trailing.mp4", false}, {"empty.mp4", false}, {"clip.mkv", false},
               {"link.mp4", false},     {"fifo.mp4", false},  {"missing.mp4", false}};
  // missing.mp4 is never created: an absent file must give false rather than an exception.
  for (const auto& c : cases) EXPECT_EQ(reels::is_complete_mp4((dir / c.name).string()), c.complete) << c.name;
}

}  // namespace
}  // namespace vantorel::test
