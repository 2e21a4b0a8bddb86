// The microphone ring under its lock, and the per-chunk text work of the
// transcriber (overlap removal, tail, the row of a segment).
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>
#include <vector>

#include "audio/capture.hpp"
#include "audio/overlap.hpp"
#include "audio/transcript_segment.hpp"

namespace vantorel {
namespace {

// One read of ffmpeg's output (4,096 samples) decoded and written under the
// ring's lock, as the capture task does it.
void BM_RingWrite(benchmark::State& st) {
  CaptureShared shared;
  SampleDecoder decoder;
  std::vector<char> bytes(CAPTURE_READ_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::vector<float> decoded;
  decoded.reserve(CAPTURE_READ_BYTES / 4 + 1);
  for (auto _ : st) {
    decoded.clear();
    decoder.decode(bytes, decoded);
    std::lock_guard lk(shared.mutex);
    shared.ring.push_samples(decoded);
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(CAPTURE_READ_BYTES / 4));
  st.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * (CAPTURE_READ_BYTES / 4) / CAPTURE_SAMPLE_RATE,
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingWrite);

// A 12-second chunk copied out of a full ring under its lock.
void BM_RingRead(benchmark::State& st) {
  CaptureShared shared;
  std::vector<float> fill(SAMPLE_RING_CAPACITY + 12345, 0.5f);
  shared.ring.push_samples(fill);
  const std::size_t n = 12 * CAPTURE_SAMPLE_RATE;
  for (auto _ : st) {
    std::lock_guard lk(shared.mutex);
    auto out = shared.ring.latest(n);
    benchmark::DoNotOptimize(out.data());
  }
  st.SetItemsProcessed(st.iterations() * static_cast<std::int64_t>(n));
  st.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * 12.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RingRead);

// Overlap removal, the next tail and the row of the segment for 1,000
// chunks of about 30 words each, where each chunk repeats 4 words.
void BM_SegmentsOfThousandChunks(benchmark::State& st) {
  std::vector<std::string> chunks;
  for (int c = 0; c < 1000; ++c) {
    std::string t;
    for (int w = 0; w < 30; ++w) t += "Word" + std::to_string((c * 26 + w) % 997) + " ";
    chunks.push_back(t);
  }
  for (auto _ : st) {
    std::optional<std::string> tail;
    std::size_t total = 0;
    for (const auto& text : chunks) {
      TranscriptSegment seg;
      seg.text = remove_overlap(tail, text);
      tail = tail_words(seg.text, 6);
      auto row = transcription_row(seg);
      total += row.text.size();
    }
    benchmark::DoNotOptimize(total);
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_SegmentsOfThousandChunks)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
