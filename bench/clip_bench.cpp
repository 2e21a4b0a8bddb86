// The clip engine's hot paths: the three chat detectors per message, and a
// 30 s stream-copy cut through the engine against a bare ffmpeg run of the
// same span.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <thread>

#include "chat/hub.hpp"
#include "clip/engine.hpp"
#include "clip/extract.hpp"
#include "clip/media_support.hpp"
#include "infra/process.hpp"
#include "model/records.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Times the chat detectors on made-up messages, and a 30 s cut from a test recording, done by
// extract_clip in one benchmark and by a plain ffmpeg process in another. Both cuts read the same
// cached recording and write next to it, which makes their times comparable. main normally runs
// the benchmarks; with `--cut` it makes a single cut and exits, so a timer outside can measure the
// whole process.
void BM_ChatDetectors(benchmark::State& state) {
  ClipEngine engine;
  std::vector<model::KeywordRule> rows;
  std::int64_t id = 1;
  rows.push_back({id++, "CLIP IT", false, 3, 10, "both", true});
  for (const char* p : {"CLIP", "POG", "POGGERS", "LUL", "OMEGALUL", "KEKW"})
    rows.push_back({id++, p, false, 5, 10, "both", true});
  load_keyword_rules(engine.keywords, rows);
  ChatHypeAnalyzer hype;
  const char* texts[] = {"hello there",
                         "KEKW that was great",
                         "lol",
                         "PogChamp PogChamp",
                         "what is going on",
                         "LUL",
                         "first time here, love the stream",
                         ":fire: :fire:"};
  std::vector<LiveChatMessage> msgs;
  for (int i = 0; i < 4096; ++i) {
    LiveChatMessage m;
    m.username = "user" + std::to_string(i % 300);
    m.message = texts[i % 8];
    msgs.push_back(std::move(m));
  }
  std::int64_t t = 1'700'000'000'000;
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index because 4096 is a power of two: 4095 is followed by 0. Changing the
    // number of messages means changing the mask, and it must stay a power of two.
    LiveChatMessage& m = msgs[i++ & 4095];
    // Messages are reused, so each gets a new stamp here; time keeps moving forward by 20 ms even
    // when the index wraps to 0.
    m.timestamp = (t += 20);  // 50 messages per second
    {
      // The three states have separate mutexes, taken in turn and never together. Taking and
      // releasing them is part of the measured time.
      std::unique_lock lk(engine.chat_spike_mutex);
      benchmark::DoNotOptimize(record_chat_message(engine.chat_spike, m.timestamp));
    }
    {
      std::lock_guard lk(engine.keywords_mutex);
      benchmark::DoNotOptimize(match_keywords(engine.keywords, m.message, m.timestamp, KeywordSource::Chat));
    }
    {
      std::lock_guard lk(hype.mutex);
      benchmark::DoNotOptimize(add_and_evaluate(hype, m));
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChatDetectors);

// A 45 s 720p recording, made once.
const fs::path& recording() {
  // The static holds for one run, but the file stays in the temporary directory and a later run
  // takes it as it is. After a change to the recording options the old file has to be deleted.
  static const fs::path path = [] {
    auto dir = fs::temp_directory_path() / "vantorel-clip-bench";
    fs::create_directories(dir);
    auto p = dir / "rec-720p.mkv";
    if (!fs::exists(p))
      (void)test::make_recording(p, {.seconds = 45, .size = "1280x720", .frame_rate = 30, .keyframe_interval = 60});
    return p;
  }();
  return path;
}

MediaTools media_tools() {
  MediaTools tools;
  tools.ffmpeg = "ffmpeg";
  tools.ffprobe = "ffprobe";
  return tools;
}

// One cut through the engine, as a whole program run: `bench_clip --cut REC
// OUT` cuts [10 s, 40 s] of REC into OUT, for timing against the bare ffmpeg
// command from outside.
int cut_once(const std::string& rec, const std::string& out) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, extract_clip(media_tools(), rec, out, 10.0, 40.0), asio::use_future);
  // run() returns once the coroutine has finished and no work is left, so the future is ready when
  // get() is called.
  io.run();
  auto r = fut.get();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("%.3f s\n", r->duration);
  return 0;
}

void BM_CutThroughEngine(benchmark::State& state) {
  const MediaTools tools = media_tools();
  // Calling recording() here creates the file, if need be, before the timed loop starts.
  const auto out = (recording().parent_path() / "engine.mkv").string();
  for (auto _ : state) {
    // A new context for each cut: once run() has returned for lack of work, a context is stopped
    // and would need restart() before running again.
    asio::io_context io;
    auto fut = asio::co_spawn(io, extract_clip(tools, recording().string(), out, 10.0, 40.0), asio::use_future);
    io.run();
    auto r = fut.get();
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_CutThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CutBareFfmpeg(benchmark::State& state) {
  const auto out = (recording().parent_path() / "bare.mkv").string();
  for (auto _ : state) {
    ProcessOptions o;
    // -t is a length, not an end: 10 s plus 30 s gives the engine's span of 10.0 to 40.0. -y lets
    // later iterations overwrite the output of the first.
    o.argv = {"ffmpeg", "-y", "-ss", "10.000", "-i", recording().string(), "-t", "30.000", "-c", "copy", out};
    o.pipe_stdout = false;
    auto r = run_capture(o);
    if (!r || r->status != 0) state.SkipWithError("ffmpeg failed");
  }
}
// ffmpeg works in a child process, so wall time is reported; the CPU time of this thread would
// miss it.
BENCHMARK(BM_CutBareFfmpeg)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
}  // namespace vantorel

int main(int argc, char** argv) {
  // Tested before the library sees the arguments, since ReportUnrecognizedArguments would refuse
  // `--cut`.
  if (argc == 4 && std::string_view(argv[1]) == "--cut") return vantorel::cut_once(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
