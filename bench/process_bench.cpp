// Starting many programs at once: how long the event loop's thread stands
// still while 50 short programs start together (the burst a stream of clip
// cuts makes), with the agent's memory filled as a running agent's is.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

#include "infra/process.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

void BM_BurstOfStartsEventLoopStall(benchmark::State& state) {
  std::vector<char> ballast(static_cast<std::size_t>(state.range(0)) << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  constexpr int kPrograms = 50;
  double worst_ms = 0;
  for (auto _ : state) {
    asio::io_context io;
    int finished = 0;
    bool ticking = true;
    std::chrono::steady_clock::duration worst{};
    asio::co_spawn(
        io,
        [](bool& ticking, std::chrono::steady_clock::duration& worst) -> awaitable<void> {
          auto last = std::chrono::steady_clock::now();
          while (ticking) {
            co_await sleep_for(1ms);
            const auto now = std::chrono::steady_clock::now();
            worst = std::max(worst, now - last);
            last = now;
          }
        }(ticking, worst),
        asio::detached);
    for (int i = 0; i < kPrograms; ++i)
      asio::co_spawn(
          io,
          [](int& finished, bool& ticking) -> awaitable<void> {
            ProcessOptions o;
            o.argv = {"/bin/true"};
            (void)co_await run_program(o, 30s);
            if (++finished == kPrograms) ticking = false;
          }(finished, ticking),
          asio::detached);
    io.run();
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(worst).count());
  }
  state.counters["worst_stall_ms"] = worst_ms;
  benchmark::DoNotOptimize(ballast.data());
}
BENCHMARK(BM_BurstOfStartsEventLoopStall)->Arg(64)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantorel

BENCHMARK_MAIN();
