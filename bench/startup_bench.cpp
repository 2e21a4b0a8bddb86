// Start-up of the real agent binary: time from exec to the token line on a
// fresh data directory, and the idle resident memory after 10 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/test_files.hpp"

namespace {

using vantorel::test_files::TempDir;

struct Started {
  pid_t pid;
  int out;
};

Started start_agent(const std::string& home, int port) {
  int p[2];
  // Both ends close on exec, so the agent inherits neither. The copy that adddup2 puts on
  // descriptor 1 lacks the flag and stays open as its stdout.
  pipe2(p, O_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // The agent gets just these variables, nothing from the caller's environment, and its data and
  // recordings stay under `home`.
  std::vector<std::string> env = {"HOME=" + home,
                                  "VANTOREL_DATA_DIR=" + home + "/data",
                                  "VANTOREL_RECORDING_DIR=" + home + "/rec",
                                  "VANTOREL_PORT=" + std::to_string(port),
                                  "PATH=/usr/bin:/bin",
                                  "NO_COLOR=1"};
  // Points into the strings of `env`, which must stay unchanged until the spawn; the null entry
  // ends the list.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = VANTOREL_AGENT_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid;
  posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end gone, an agent that exits early gives end of file in wait_token
  // instead of a full timeout.
  close(p[1]);
  return {pid, p[0]};
}

// Collects output until the first newline, since a read may return part of a line, then checks how
// the first line begins. The 10 s limit applies to each wait, not to the whole call.
bool wait_token(int fd) {
  std::string buf;
  char c[4096];
  for (;;) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, c, sizeof c);
    if (n <= 0) return false;
    buf.append(c, static_cast<std::size_t>(n));
    if (buf.find('\n') != std::string::npos) return buf.rfind("VANTOREL_TOKEN=", 0) == 0;
  }
}

// Reaps the process before returning, so callers can then remove its directory without it still
// writing there.
void stop(Started s) {
  kill(s.pid, SIGKILL);
  int st;
  waitpid(s.pid, &st, 0);
  close(s.out);
}

void BM_ExecToTokenLine(benchmark::State& state) {
  int port = 19420;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<TempDir>();
    state.ResumeTiming();
    // A new port for each iteration: 19420, then 19421.
    auto s = start_agent(home->path().string(), port++);
    bool ok = wait_token(s.out);
    state.PauseTiming();
    stop(s);
    home.reset();
    if (!ok) state.SkipWithError("no token line");
    state.ResumeTiming();
  }
}
// Real time, because the work happens in another process, which this thread's CPU time would miss.
BENCHMARK(BM_ExecToTokenLine)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

// In KiB, or -1 without a VmRSS line; stol skips the blanks and stops at the unit, so "VmRSS:
// 5120 kB" gives 5120.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_IdleRssAfter10s(benchmark::State& state) {
  for (auto _ : state) {
    const TempDir home;
    auto s = start_agent(home.path().string(), 19500);
    wait_token(s.out);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    state.counters["rss_MB"] = static_cast<double>(rss_kb(s.pid)) / 1024.0;
    stop(s);
  }
}
BENCHMARK(BM_IdleRssAfter10s)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
