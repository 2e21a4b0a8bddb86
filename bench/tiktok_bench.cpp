// TikTok webcast frames decoded to events, one core: a mixed capture made by
// the tests' frame encoder (chat, likes, gifts, viewer counts, member joins
// the reader skips, an end-of-stream control), mostly gzipped as TikTok
// sends it, run through the same step the connection uses per frame.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "../agent/tests/fakes/tiktok_frames.hpp"
#include "chat/tiktok_dispatch.hpp"
#include "chat/tiktok_proto.hpp"

namespace {

namespace frames = vantorel::test::tiktok_frames;
using vantorel::Bytes;

// A capture of `count` frames of 4-12 messages each; `gzip_share` of them gzipped.
std::vector<Bytes> make_capture(std::size_t count, double gzip_share) {
  std::mt19937 rng(42);
  std::uniform_int_distribution<int> pick(0, 99), len(4, 12), name(0, 499);
  const std::string texts[] = {"hello",
                               "LOL that was amazing",
                               "gg",
                               "where are you streaming from?",
                               "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5",
                               "first time here, love it"};
  std::vector<Bytes> out;
  out.reserve(count);
  for (std::size_t f = 0; f < count; ++f) {
    std::vector<frames::Message> msgs;
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      const int id = name(rng);
      const Bytes user =
          frames::user(7000000000000ull + id, "Viewer " + std::to_string(id), "viewer_" + std::to_string(id));
      const int p = pick(rng);
      if (p < 55)
        msgs.push_back({"WebcastChatMessage", frames::chat(user, texts[id % 6])});
      else if (p < 75)
        msgs.push_back({"WebcastLikeMessage", frames::like(1 + id % 15, 100000 + f * 7, user)});
      else if (p < 85)
        msgs.push_back({"WebcastGiftMessage", frames::gift(1 + id % 5, user, 1 + id % 30, "Rose")});
      else if (p < 92)
        msgs.push_back({"WebcastRoomUserSeqMessage", frames::viewers(1200 + id)});
      else if (p < 99)
        msgs.push_back({"WebcastMemberMessage", frames::chat(user, "joined")});
      else
        msgs.push_back({"WebcastControlMessage", frames::control(3)});
    }
    Bytes body = frames::response(msgs, "internal-ext-" + std::to_string(f), f % 3 == 0, "cursor-" + std::to_string(f));
    const bool gz = static_cast<double>(pick(rng)) < gzip_share * 100.0;
    out.push_back(frames::push_frame("pb", "msg", gz ? frames::gzip(body) : body));
  }
  return out;
}

void run_capture(benchmark::State& state, double gzip_share) {
  const auto capture = make_capture(2000, gzip_share);
  std::size_t bytes = 0;
  for (const auto& f : capture) bytes += f.size();
  std::int64_t events = 0;
  std::string ext;
  for (auto _ : state) {
    for (const auto& f : capture) {
      auto out = vantorel::tiktok::process_webcast_frame(f, ext);
      events += static_cast<std::int64_t>(out.events.size());
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(events);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["frames/s"] = benchmark::Counter(
      static_cast<double>(capture.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The realistic mix: 90 % of frames gzipped.
void BM_WebcastFramesMixedGzip(benchmark::State& state) { run_capture(state, 0.9); }
// Without inflation, the decoder alone.
void BM_WebcastFramesPlain(benchmark::State& state) { run_capture(state, 0.0); }

}  // namespace

BENCHMARK(BM_WebcastFramesMixedGzip)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebcastFramesPlain)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
