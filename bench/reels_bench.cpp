// Reel production: the ASS script of 2,000 words (target under 5 ms), and a
// 30 s 9:16 subtitled render through the render command against the same
// ffmpeg command run bare in the same run (target at most 1.05x).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clip/media_support.hpp"
#include "common/test_files.hpp"
#include "infra/ffmpeg.hpp"
#include "infra/process.hpp"
#include "reels/ass.hpp"
#include "reels/render_command.hpp"

namespace {

using namespace vantorel;
namespace fs = std::filesystem;

// Word i starts at i * 0.3 s and lasts 0.25 s, so 0.05 s of silence separates neighbours. "B" gets
// words 0, 5, 10 and so on, "A" the rest. The 90 words of the render end at 89 * 0.3 + 0.25 =
// 26.95 s, inside its 30 s clip.
std::vector<reels::AlignedWord> words(int n) {
  std::vector<reels::AlignedWord> w;
  for (int i = 0; i < n; ++i)
    w.push_back({"word" + std::to_string(i), i * 0.3, i * 0.3 + 0.25, std::string(i % 5 == 0 ? "B" : "A")});
  return w;
}

void BM_AssFor2000Words(benchmark::State& state) {
  auto style = *model::deserialize_subtitle_style(R"({"karaoke":true,"bg_enabled":true,"words_per_line":5})");
  const auto ws = words(2000);
  const std::vector<reels::SpeakerConfig> speakers = {{"A", "a", "#FF0000", true, {}},
                                                      {"B", "b", "#00FF00", false, {}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto ass = reels::build_reel_ass(ws, style, 606, 1080, speakers);
    bytes = ass.size();
    benchmark::DoNotOptimize(ass);
  }
  state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AssFor2000Words)->Unit(benchmark::kMillisecond);

// The source clip for the render, encoded once into a temporary directory. The members must stay
// in this order, since dir is initialised from tmp and clip from dir. A failed encode aborts the
// program, because no timing would mean anything without the clip.
struct Media {
  test_files::TempDir tmp;
  fs::path dir = tmp.path();
  fs::path clip = dir / "clip.mp4";
  Media() {
    ProcessOptions o;
    test::MediaShape shape;
    shape.seconds = 30;
    shape.size = "1280x720";
    shape.frame_rate = 30;
    shape.sample_rate = 48000;
    shape.keyframe_interval = std::nullopt;
    shape.pixel_format = "yuv420p";
    shape.audio_bitrate = std::nullopt;
    o.argv = test::media_args(shape, clip.string());
    auto r = run_capture(o, std::chrono::minutes(5));
    if (!r || r->status != 0) std::abort();
  }
};

void BM_SubtitledRenderAgainstBareFfmpeg(benchmark::State& state) {
  // Static, so the clip is encoded on the first call, outside the timed loop, and reused if the
  // function is entered again.
  static Media media;
  reels::RenderInputs in;
  in.reel.id = 1;
  in.reel.aspect_ratio = "9:16";
  in.reel.output_resolution = "1080";
  in.reel.layout_preset = "full";
  in.reel.subtitle_style_json = R"({"karaoke":true})";
  in.reel.crop_x = 0.34;
  in.reel.crop_w = 0.32;
  in.clip_path = media.clip.string();
  in.output_path = (media.dir / "reel.mp4").string();
  in.fonts_dir = (media.dir / "fonts").string();
  in.scratch_dir = media.dir.string();
  // Repeats by hand the size, frame rate and length that Media gives its clip; change both
  // together.
  in.media = {1280, 720, "30/1", 30};
  in.words = words(90);
  double job_s = 0, bare_s = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto t0 = std::chrono::steady_clock::now();
    auto fut = asio::co_spawn(
        io,
        [&]() -> awaitable<std::vector<std::string>> {
          auto started = co_await reels::render_reel(in, "libx264");
          if (!started) std::abort();
          // Stderr is read to its end before waiting: a child that filled the pipe with nobody
          // reading would block and never exit.
          auto err = co_await read_all(started->process->stderr_pipe());
          (void)err;
          int st = co_await started->process->wait();
          if (st != 0) std::abort();
          co_return started->plan.argv;
        },
        asio::use_future);
    io.run();
    // Only valid after io.run(), which does the work on this same thread; calling get() first
    // would block for ever.
    auto argv = fut.get();
    auto t1 = std::chrono::steady_clock::now();
    ProcessOptions bare;
    bare.argv = argv;
    // Runs the very argv the job planned, so both sides do the same encoding and the difference is
    // what render_reel adds around it.
    auto r = run_capture(bare, std::chrono::minutes(10));
    if (!r || r->status != 0) std::abort();
    auto t2 = std::chrono::steady_clock::now();
    job_s += std::chrono::duration<double>(t1 - t0).count();
    bare_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["render_s"] = job_s / static_cast<double>(state.iterations());
  state.counters["bare_s"] = bare_s / static_cast<double>(state.iterations());
  // Taken from the summed times: 42 s of jobs against 40 s bare gives 1.05, the target's limit.
  state.counters["ratio"] = bare_s > 0 ? job_s / bare_s : 0;
}
BENCHMARK(BM_SubtitledRenderAgainstBareFfmpeg)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
