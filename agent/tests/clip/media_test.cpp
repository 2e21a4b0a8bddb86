// Cutting, measuring and transcoding with the real ffmpeg and ffprobe, and
// the runner's failure paths with small stand-in programs.
#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>

#include "clip/container_duration.hpp"
#include "clip/engine.hpp"
#include "clip/extract.hpp"
#include "clip/transcode.hpp"
#include "fakes/streamer_media.hpp"
#include "infra/atomic_file.hpp"
#include "media_support.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

MediaTools real_tools() {
  MediaTools t;
  t.ffmpeg = "ffmpeg";
  t.ffprobe = "ffprobe";
  return t;
}

class Media : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    ASSERT_TRUE(test::make_recording(*dir_ / "rec.mkv", 12));
  }
  static void TearDownTestSuite() { delete dir_; }
  static fs::path recording() { return *dir_ / "rec.mkv"; }
  test::TempDir out;
  static test::TempDir* dir_;
};
test::TempDir* Media::dir_ = nullptr;

TEST_F(Media, CutsByStreamCopyIntoANewDirectory) {
  auto target = out / "nested" / "deeper" / "clip.mkv";
  auto r = test::run_coro(extract_clip(real_tools(), recording().string(), target.string(), 2.5, 7.5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, target.string());
  EXPECT_EQ(r->size, fs::file_size(target));
  auto p = test::probe(target);
  EXPECT_NEAR(p.duration, 5.0, 0.6);
  EXPECT_NEAR(r->duration, p.duration, 0.01) << "the measured duration, not the requested one";
  EXPECT_EQ(p.streams, "video,audio");
}

TEST_F(Media, ErrorsOfTheCut) {
  // A recording that is not there: no ffmpeg run at all.
  auto missing =
      test::run_coro(extract_clip(real_tools(), (out / "nope.mkv").string(), (out / "c.mkv").string(), 0, 1));
  EXPECT_EQ(missing.error(), "recording file not found: " + (out / "nope.mkv").string());

  // A failed cut leaves nothing where it wrote: not its partial file, not
  // the file at its name. A full disk is named as such.
  const fs::path clips = out / "clips";
  const std::string write_then = "for a; do out=$a; done; head -c 100000 /dev/zero > \"$out\"; ";
  struct Case {
    const char* name;
    std::string ffmpeg_body;
    std::string want_prefix;
  } cases[] = {
      // Both runs fail with one line of 2000 characters: its last 500 are kept.
      {"both fail", "i=0; while [ $i -lt 40 ]; do printf 'e%049d' $i >&2; i=$((i+1)); done; exit 1\n",
       "ffmpeg failed: "},
      {"exit 0 without a file", "for a; do out=$a; done; rm -f \"$out\"; exit 0\n", "clip file not found after ffmpeg"},
      {"empty file", "for a; do out=$a; done; : > \"$out\"; exit 0\n", "clip file is empty"},
      {"cannot start", "", "failed to run ffmpeg: "},
      {"written then failed", write_then + "echo 'Conversion failed!' >&2; exit 1\n",
       "ffmpeg failed: Conversion failed!"},
      {"disk full",
       write_then + "echo \"[matroska @ 0x1] Error writing packet: No space left on device\" >&2; "
                    "echo 'Error closing file: No space left on device' >&2; exit 1\n",
       "ffmpeg failed: the disk is full (no space left on device in " + clips.string() + "): "},
  };
  for (const auto& c : cases) {
    MediaTools tools = real_tools();
    tools.ffmpeg = (out / (std::string(c.name) + ".sh")).string();
    if (!c.ffmpeg_body.empty()) test::write_script(tools.ffmpeg, c.ffmpeg_body);
    auto r = test::run_coro(extract_clip(tools, recording().string(), (clips / "x.mkv").string(), 0, 1));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.want_prefix, 0), 0u) << c.name << ": " << r.error();
    if (std::string(c.name) == "both fail") {
      EXPECT_EQ(r.error().size(), std::string("ffmpeg failed: ").size() + 500);
      EXPECT_EQ(r.error().substr(r.error().size() - 4), "0039");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 0) << c.name;
  }

  // A range that cannot be cut runs no ffmpeg and makes no file.
  MediaTools tools = real_tools();
  const auto calls = out / "calls";
  tools.ffmpeg = (out / "logging.sh").string();
  test::write_script(tools.ffmpeg, "echo \"$@\" >> '" + calls.string() + "'\nexit 1\n");
  const std::pair<double, double> ranges[] = {{20, 10}, {4, 4}, {-2, 3}, {0, std::nan("")}};
  for (const auto& [from, to] : ranges) {
    auto r = test::run_coro(extract_clip(tools, recording().string(), (clips / "x.mkv").string(), from, to));
    ASSERT_FALSE(r) << from << " " << to;
    EXPECT_EQ(r.error().rfind("invalid clip range: ", 0), 0u) << r.error();
  }
  EXPECT_FALSE(fs::exists(calls));
  EXPECT_EQ(std::distance(fs::directory_iterator(clips), fs::directory_iterator()), 0);
}

// The cut writes only a file it created itself, and its commit replaces a
// link at the clip's name instead of writing through it.
TEST_F(Media, TheCutNeverWritesThroughALink) {
  const fs::path clips = out / "clips";
  fs::create_directories(clips);
  const fs::path victim = out / "keyfile";
  test::write_file(victim, "secret");
  const fs::path target = clips / "clip_manual_1_1.mkv";
  fs::create_symlink(victim, target);
  // A link planted at the next partial name (this process and the next
  // number) is passed over, not opened.
  const std::string seen = partial_output_path(target.string());
  const auto dash = seen.rfind('-'), dot = seen.rfind('.');
  const std::string next = seen.substr(0, dash + 1) +
                           std::to_string(std::stoul(seen.substr(dash + 1, dot - dash - 1)) + 1) + seen.substr(dot);
  fs::create_symlink(victim, next);

  auto r = test::run_coro(extract_clip(real_tools(), recording().string(), target.string(), 0, 2));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(test::read_file(victim), "secret");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
  EXPECT_NEAR(test::probe(target).duration, 2.0, 0.6);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(next))) << "the planted link was left alone";

  // Left uncommitted, the cut lies under a fresh hidden name beside the target.
  auto held = test::run_coro(extract_clip(real_tools(), recording().string(), (clips / "b.mkv").string(), 0, 1, false));
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->path, (clips / "b.mkv").string());
  EXPECT_EQ(fs::path(held->partial_path).parent_path(), clips);
  EXPECT_TRUE(is_partial_output_name(fs::path(held->partial_path).filename().string()));
  EXPECT_EQ(fs::path(held->partial_path).extension(), ".mkv");
  EXPECT_EQ(held->size, fs::file_size(held->partial_path));
  EXPECT_FALSE(fs::exists(clips / "b.mkv"));
}

TEST_F(Media, RetryWithoutFaststartArgumentsAndProbeFallback) {
  // The stand-in refuses "-movflags", logs its arguments, and writes the output.
  auto log = out / "args.log";
  MediaTools tools = real_tools();
  tools.ffmpeg = (out / "ffmpeg.sh").string();
  test::write_script(tools.ffmpeg, "echo \"$@\" >> '" + log.string() +
                                       "'\n"
                                       "case \"$*\" in *-movflags*) echo refused >&2; exit 1;; esac\n"
                                       "for a; do out=$a; done; echo data > \"$out\"\n");
  tools.ffprobe = (out / "ffprobe.sh").string();
  test::write_script(tools.ffprobe, "echo N/A\n");
  auto r = test::run_coro(extract_clip(tools, recording().string(), (out / "c.mkv").string(), 12.5, 42.5));
  ASSERT_TRUE(r) << r.error();
  EXPECT_DOUBLE_EQ(r->duration, 30.0) << "no reading: the requested duration";
  const std::string in = recording().string();
  // Both runs write the same hidden partial file beside the clip, which then takes the clip's name.
  const std::string logged = test::read_file(log);
  const std::string first_line = logged.substr(0, logged.find('\n'));
  const std::string o = first_line.substr(first_line.rfind(' ') + 1);
  EXPECT_EQ(fs::path(o).parent_path(), out.path());
  EXPECT_TRUE(is_partial_output_name(fs::path(o).filename().string())) << o;
  EXPECT_EQ(logged, "-hide_banner -y -ss 12.500 -i " + in +
                        " -t 30.000 -map 0:v? -map 0:a? -c copy -avoid_negative_ts make_zero -movflags +faststart " +
                        o + "\n-hide_banner -y -ss 12.500 -i " + in +
                        " -t 30.000 -map 0:v? -map 0:a? -c copy -avoid_negative_ts make_zero " + o + "\n");
  EXPECT_EQ(test::read_file(out / "c.mkv"), "data\n");
  EXPECT_FALSE(fs::exists(o));
  test::write_script(tools.ffprobe, "echo 29.98\n");
  r = test::run_coro(extract_clip(tools, recording().string(), (out / "c.mkv").string(), 0, 30));
  ASSERT_TRUE(r);
  EXPECT_DOUBLE_EQ(r->duration, 29.98);
}

// The header's duration is ffprobe's figure for the containers it reads,
// wherever the index lies; other containers and damaged files give none.
TEST_F(Media, DeclaredDurationOfTheClipContainers) {
  struct Case {
    const char* file;
    std::vector<std::string> extra;  // output options
    bool read;
  } cases[] = {
      {"a.mkv", {}, true},    {"front.mp4", {"-movflags", "+faststart"}, true},
      {"back.mp4", {}, true},  // the index after the media data
      {"a.mov", {}, true},    {"a.ts", {}, false},
      {"a.flv", {}, false},
  };
  for (const auto& c : cases) {
    const fs::path file = out / c.file;
    std::vector<std::string> argv = {"ffmpeg",
                                     "-v",
                                     "error",
                                     "-y",
                                     "-ss",
                                     "1.3",
                                     "-i",
                                     recording().string(),
                                     "-t",
                                     "4.4",
                                     "-c",
                                     "copy",
                                     "-avoid_negative_ts",
                                     "make_zero"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(file.string());
    ASSERT_EQ(test::run_program(argv).status, 0) << c.file;
    const auto declared = container_duration(file.string());
    if (!c.read) {
      EXPECT_FALSE(declared) << c.file;
      continue;
    }
    ASSERT_TRUE(declared) << c.file;
    EXPECT_NEAR(*declared, test::probe(file).duration, 0.002) << c.file;
  }

  // Damaged: cut short inside the header, or before the movie header, or no media at all.
  const std::string mkv = test::read_file(out / "a.mkv"), mp4 = test::read_file(out / "back.mp4");
  const std::pair<const char*, std::string> damaged[] = {
      {"short.mkv", mkv.substr(0, 60)},        {"short.mp4", mp4.substr(0, mp4.size() - 200)}, {"empty.mkv", ""},
      {"text.mkv", "not a media file at all"}, {"zeros.mp4", std::string(4096, '\0')},
  };
  for (const auto& [name, bytes] : damaged) {
    test::write_file(out / name, bytes);
    EXPECT_FALSE(container_duration((out / name).string())) << name;
  }
  EXPECT_FALSE(container_duration((out / "missing.mkv").string()));
}

// A Matroska cut is measured from its header, without ffprobe; a container
// the engine does not read is still measured by ffprobe.
TEST_F(Media, TheCutIsMeasuredWithoutAProgramStartWhereTheHeaderTellsIt) {
  MediaTools tools = real_tools();
  const auto calls = out / "probe-calls";
  tools.ffprobe = (out / "ffprobe.sh").string();
  test::write_script(tools.ffprobe, "echo \"$@\" >> '" + calls.string() + "'\nexec ffprobe \"$@\"\n");

  auto mkv = test::run_coro(extract_clip(tools, recording().string(), (out / "c.mkv").string(), 2.0, 6.5));
  ASSERT_TRUE(mkv) << mkv.error();
  EXPECT_NEAR(mkv->duration, test::probe(out / "c.mkv").duration, 0.002);
  EXPECT_FALSE(fs::exists(calls)) << test::read_file(calls);

  auto ts = test::run_coro(extract_clip(tools, recording().string(), (out / "c.ts").string(), 2.0, 6.5));
  ASSERT_TRUE(ts) << ts.error();
  EXPECT_NEAR(ts->duration, test::probe(out / "c.ts").duration, 0.002);
  EXPECT_NE(test::read_file(calls).find(".ts"), std::string::npos);
}

TEST_F(Media, AHungProgramIsKilledAtItsTimeLimit) {
  MediaTools tools = real_tools();
  tools.ffmpeg = (out / "hang.sh").string();
  auto pidfile = out / "pid";
  test::write_script(tools.ffmpeg, "echo $$ > '" + pidfile.string() + "'\nexec sleep 600\n");
  tools.cut_limit = 1s;  // the stand-in never ends by itself
  auto started = std::chrono::steady_clock::now();
  auto r = test::run_coro(extract_clip(tools, recording().string(), (out / "c.mkv").string(), 0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "ffmpeg timed out: timed out after 1s");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const int pid = std::stoi(test::read_file(pidfile));
  EXPECT_NE(::kill(pid, 0), 0) << "the child is gone (killed and reaped)";
}

// Cuts past the bound wait for a slot, in order, and the engine's status
// counts them; every one of them is made in the end.
TEST_F(Media, CutsPastTheBoundWaitForTheirTurn) {
  const auto log = out / "runs.log";
  MediaTools tools = real_tools();
  tools.ffmpeg = (out / "slow-ffmpeg.sh").string();
  test::write_script(tools.ffmpeg, "echo + >> '" + log.string() + "'\nsleep 0.4\necho - >> '" + log.string() +
                                       "'\nfor a; do out=$a; done; echo data > \"$out\"\n");
  tools.ffprobe = (out / "ffprobe.sh").string();
  test::write_script(tools.ffprobe, "echo 1.0\n");
  tools.cut_slots = JobLimit::make(2);
  ClipEngine engine;
  engine.tools = tools;

  constexpr int kCuts = 5;
  asio::io_context io;
  int made = 0;
  std::optional<ClipEngineStatus> busy;
  for (int i = 0; i < kCuts; ++i)
    asio::co_spawn(
        io,
        [](MediaTools tools, std::string rec, std::string target, int& made) -> awaitable<void> {
          auto r = co_await extract_clip(tools, std::move(rec), std::move(target), 0, 1);
          if (r) ++made;
        }(tools, recording().string(), (out / ("cut" + std::to_string(i) + ".mkv")).string(), made),
        asio::detached);
  asio::co_spawn(
      io,
      [](ClipEngine& engine, std::optional<ClipEngineStatus>& busy) -> awaitable<void> {
        co_await sleep_for(200ms);
        busy = clip_engine_status(engine);
      }(engine, busy),
      asio::detached);
  io.run();
  EXPECT_EQ(made, kCuts);
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->cuts_running, 2u);
  EXPECT_EQ(busy->cuts_waiting, 3u);
  int now = 0, most = 0;
  for (char c : test::read_file(log)) {
    if (c == '+') most = std::max(most, ++now);
    if (c == '-') --now;
  }
  EXPECT_EQ(most, 2) << test::read_file(log);
  const auto idle = clip_engine_status(engine);
  EXPECT_EQ(idle.cuts_running, 0u);
  EXPECT_EQ(idle.cuts_waiting, 0u);
}

TEST_F(Media, TranscodeCodecsEncoderOrderAndHardwareFallback) {
  EXPECT_EQ(parse_video_codec("h265"), VideoCodec::H265);
  EXPECT_EQ(parse_video_codec("av1"), VideoCodec::Av1);
  for (auto t : {"h264", "H265", "", "AV1"}) EXPECT_EQ(parse_video_codec(t), VideoCodec::H264) << t;
  reset_failed_encoders();
  EXPECT_EQ(choose_encoder(VideoCodec::H265, {"hevc_vaapi", "hevc_nvenc"}).encoder, "hevc_nvenc");
  auto av1 = choose_encoder(VideoCodec::Av1, {});
  EXPECT_EQ(transcode_args("in.mkv", av1, "out.mp4"),
            (std::vector<std::string>{"-y", "-i", "in.mkv", "-c:v", "libsvtav1", "-crf", "30", "-preset", "6", "-c:a",
                                      "libopus", "-b:a", "96k", "-movflags", "+faststart", "out.mp4"}));

  // H264 is the clip itself.
  auto clip = out / "clip_keyword_1714590000_3.mkv";
  ASSERT_TRUE(test::make_recording(clip, 2));
  auto same = test::run_coro(transcode_for_upload(real_tools(), clip.string(), VideoCodec::H264, {}));
  ASSERT_TRUE(same);
  EXPECT_EQ(same->first, clip.string());
  auto gone = test::run_coro(transcode_for_upload(real_tools(), (out / "gone.mkv").string(), VideoCodec::H264, {}));
  EXPECT_EQ(gone.error().rfind("cannot stat " + (out / "gone.mkv").string() + ": ", 0), 0u);

  // ffmpeg lists NVENC here although no such device exists: the encode fails,
  // the software encoder makes the file, and NVENC is not chosen again.
  auto h265 = test::run_coro(transcode_for_upload(real_tools(), clip.string(), VideoCodec::H265, {"hevc_nvenc"}));
  ASSERT_TRUE(h265) << h265.error();
  EXPECT_EQ(h265->first, (out / "clip_keyword_1714590000_3_cloud.mp4").string());
  EXPECT_GT(h265->second, 0u);
  EXPECT_NEAR(test::probe(h265->first).duration, 2.0, 0.3);
  EXPECT_EQ(choose_encoder(VideoCodec::H265, {"hevc_nvenc"}).encoder, "libx265");
  reset_failed_encoders();

  // A failing software encode reports the whole error output.
  MediaTools failing = real_tools();
  failing.ffmpeg = (out / "fail.sh").string();
  test::write_script(failing.ffmpeg, "echo 'no such encoder' >&2; exit 1\n");
  auto bad = test::run_coro(transcode_for_upload(failing, clip.string(), VideoCodec::H265, {}));
  EXPECT_EQ(bad.error(), "ffmpeg transcode failed: no such encoder");
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

// The streamer-like recordings the cut and render suites run over are what
// they claim to be: the suites' coverage of frame rates rests on it.
class StreamerMediaShape : public ::testing::TestWithParam<test::StreamerMedia> {};

TEST_P(StreamerMediaShape, IsFullHdH264AndStereoAacAtItsRate) {
  const auto& m = GetParam();
  auto file = test::streamer_recording(m);
  ASSERT_EQ(file.extension(), "." + m.container);
  auto v = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                              "stream=codec_name,width,height,pix_fmt,r_frame_rate", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(v.out, "h264,1920,1080,yuv420p," + std::to_string(m.fps) + "/1\n");
  auto a = test::run_program({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                              "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", file.string()});
  EXPECT_EQ(a.out, "aac,48000,2\n");
  EXPECT_NEAR(test::probe(file).duration, m.seconds, 0.2);
}

// Cuts by stream copy from each streamer recording (a keyframe every 2 s):
// the cut starts at a keyframe at or before the start asked for, so it is at
// least as long as asked and at most one keyframe interval longer; the
// length reported is the one the file has (an mp4 cut from a keyframe is
// exactly as long as asked). Every cut keeps the frame rate and both tracks
// and decodes without an error.
class StreamerCut : public ::testing::TestWithParam<test::StreamerMedia> {};

TEST_P(StreamerCut, KeepsRateAndTracksAndReportsItsLength) {
  const auto& m = GetParam();
  const auto file = test::streamer_recording(m);
  test::TempDir out;
  struct Span {
    double start, end;
    std::optional<double> length;  // when it is known in advance
  };
  const Span spans[] = {{2.0, 5.0, 3.0}, {1.0, 3.5, std::nullopt}};
  for (const auto& span : spans) {
    const auto clip = out / ("clip_" + std::to_string(static_cast<int>(span.start)) + "." + m.container);
    auto r = test::run_coro(extract_clip(real_tools(), file.string(), clip.string(), span.start, span.end));
    ASSERT_TRUE(r) << r.error();
    const auto probed = test::probe(clip);
    EXPECT_NEAR(r->duration, probed.duration, 0.05) << span.start;
    if (span.length && m.container == "mp4") {
      EXPECT_NEAR(r->duration, *span.length, 0.1) << span.start;
    }
    EXPECT_GE(r->duration, span.end - span.start - 0.1) << span.start;
    EXPECT_LE(r->duration, span.end - span.start + 2.1) << span.start;
    EXPECT_EQ(probed.streams, "video,audio") << span.start;
    auto rate = test::run_program({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                   "stream=r_frame_rate", "-of", "csv=p=0", clip.string()});
    EXPECT_EQ(rate.out, std::to_string(m.fps) + "/1\n") << span.start;
    auto decoded = test::run_program({"ffmpeg", "-v", "error", "-i", clip.string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.err, "") << span.start;
  }
}

INSTANTIATE_TEST_SUITE_P(Recordings, StreamerCut, ::testing::ValuesIn(test::streamer_media_table()),
                         test::StreamerMediaName{});

INSTANTIATE_TEST_SUITE_P(Recordings, StreamerMediaShape, ::testing::ValuesIn(test::streamer_media_table()),
                         test::StreamerMediaName{});

}  // namespace
}  // namespace vantorel
