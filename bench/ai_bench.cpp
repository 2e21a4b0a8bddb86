// The stream context of a four-hour stream: 5,000 transcription segments,
// 20,000 chat lines, 200 clips and 300 events, built from a real database
// file as the stream-end summary builds it; reports the prompt size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "ai/prompt.hpp"
#include "bench_database.hpp"
#include "db/clips.hpp"

namespace {

using namespace vantorel;

// Must stay the same moment as started_at in the streams row, since segment times are absolute
// milliseconds counted from here.
constexpr std::int64_t kStartMs = 1772388000000;  // 2026-03-01 18:00:00 UTC
constexpr int kSegments = 5000;
constexpr int kChat = 20000;
constexpr int kClips = 200;
constexpr int kEvents = 300;

// The static local builds the database on the first call and hands out the same one afterwards, so
// the cost of filling it is paid once.
const bench::BenchDatabase& bench_file() {
  static bench::BenchDatabase f([](db::Db& d) {
    (void)d.execute(
        "INSERT INTO streams (id, started_at, ended_at, title, game) VALUES (1, '2026-03-01 18:00:00', "
        "'2026-03-01 22:00:00', 'Marathon', 'Chess')");
    for (int i = 0; i < kSegments; ++i) {
      // 5,000 segments 2,880 ms apart fill 14,400,000 ms, which is four hours. Each lasts 2,500
      // ms, so neighbours never overlap and the last ends 380 ms before the stream does.
      const std::int64_t t = kStartMs + std::int64_t{i} * 2880;
      (void)d.execute("INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (1, ?1, ?2, ?3)", t,
                      t + 2500, "and that is segment number " + std::to_string(i) + " of a very long stream");
    }
    for (int i = 0; i < kChat; ++i)
      (void)d.execute(
          "INSERT INTO chat_messages (stream_id, platform, username, message) VALUES (1, 'twitch', ?1, 'hello chat')",
          "viewer" + std::to_string(i % 700));
    // Clip times are seconds from zero, not absolute: 200 clips 72 s apart also cover 14,400 s.
    for (int i = 0; i < kClips; ++i)
      (void)db::insert_clip(d, 1, "/rec/stream.mkv", "/clips/" + std::to_string(i) + ".mp4", i * 72.0, i * 72.0 + 30,
                            "chat_spike", "clip " + std::to_string(i), std::nullopt);
    for (int i = 0; i < kEvents; ++i)
      (void)d.execute(
          "INSERT INTO events (stream_id, platform, event_type, username, display_name, amount) VALUES (1, 'twitch', "
          "'bits', ?1, ?1, ?2)",
          "fan" + std::to_string(i), i);
  });
  return f;
}

void BM_StreamContext4h(benchmark::State& state) {
  // Building the file and opening the connection happen before the timed loop, so the loop
  // measures the context alone.
  auto conn = db::open_db(bench_file().path());
  if (!conn) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto ctx = ai::build_stream_context(*conn, 1, true);
    if (!ctx) std::abort();
    // Kept from the latest pass; the database does not change between passes.
    bytes = ctx->system_text.size() + ctx->user_text.size();
    benchmark::DoNotOptimize(ctx);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_StreamContext4h)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
