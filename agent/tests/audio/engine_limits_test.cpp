// The time limits of the programs the engine routes run: past its limit a
// run is killed and reaped, and the request gets a clear error instead of
// waiting for ever.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "audio/engine_models.hpp"
#include "audio/engine_support.hpp"
#include "coro_runner.hpp"
#include "fakes/tls.hpp"
#include "infra/archive.hpp"
#include "test_state.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A script that writes its process id to `pid_file` and then sleeps far past any limit.
void write_sleeper(const fs::path& program, const fs::path& pid_file) {
  write_file(program, "#!/bin/sh\necho $$ > " + pid_file.string() + "\nexec sleep 60\n");
  ::chmod(program.c_str(), 0755);
}

// Whether the process whose id `pid_file` holds is gone (killed and reaped:
// a zombie would still take the signal).
bool process_gone(const fs::path& pid_file) {
  const int pid = std::stoi(read_file(pid_file));
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

TEST(SttRunLimits, EngineRunPastItsLimitIsKilledAndReaped) {
  TempDir tmp;
  asio::io_context io;
  asio::thread_pool pool(2);
  Config cfg;
  cfg.data_dir = (tmp.path() / "data").string();
  auto state = make_test_state(io.get_executor(), pool, cfg, "token");
  const fs::path engine = tmp.path() / "engine";
  const fs::path pid_file = tmp.path() / "engine.pid";
  write_sleeper(engine, pid_file);
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());

  Status result;
  const auto started = std::chrono::steady_clock::now();
  run_on(io, [&]() -> awaitable<void> {
    PrefetchLimits limits;
    limits.engine = 700ms;
    result = co_await prefetch_stt_model(*state, engine.string(), "tiny", limits);
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "model prefetch did not end within 0.7 s and was stopped");
  EXPECT_TRUE(process_gone(pid_file));
  for (const auto& n : entry_names(tmp.path())) EXPECT_FALSE(n.starts_with("vantorel-prefetch-")) << n;
  state.reset();
  pool.join();
}

TEST(SttRunLimits, SevenZipPastItsLimitIsKilledAndReaped) {
  TempDir tmp;
  const fs::path bin = tmp.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(tmp.path() / "out");
  const fs::path pid_file = tmp.path() / "7z.pid";
  write_sleeper(bin / "7z", pid_file);
  ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));

  Status result;
  run_coro([&](asio::any_io_executor) -> awaitable<void> {
    result = co_await extract_archive_with_7z((tmp.path() / "a.7z").string(), (tmp.path() / "out").string(), 500ms);
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "7z CLI extraction did not end within 0.5 s and was stopped");
  EXPECT_TRUE(process_gone(pid_file));
}

}  // namespace
}  // namespace vantorel::test
