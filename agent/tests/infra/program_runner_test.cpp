#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "common/test_files.hpp"
#include "infra/process.hpp"

namespace vantorel {
namespace {

using namespace std::chrono_literals;

Result<CapturedRun> run_async(ProcessOptions opts, std::optional<std::chrono::milliseconds> limit,
                              std::size_t output_limit = kUnboundedOutput) {
  asio::io_context io;
  std::optional<Result<CapturedRun>> got;
  asio::co_spawn(
      io, [&]() -> awaitable<void> { got = co_await run_program(opts, limit, output_limit); }, asio::detached);
  io.run();
  if (!got) return fail("the run did not finish");
  return std::move(*got);
}

TEST(ProgramRunner, CapturesOutputAndExitStatus) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::chrono::milliseconds> limit;
    std::size_t output_limit;
    ExitStatus status;
    std::string out, err;
  };
  const Case cases[] = {
      {"both streams and an exit code", "echo out; echo err >&2; exit 3", 10s, kUnboundedOutput, 3, "out\n", "err\n"},
      {"no time limit", "printf abc", std::nullopt, kUnboundedOutput, 0, "abc", ""},
      {"killed by a signal", "kill -TERM $$", 10s, kUnboundedOutput, -SIGTERM, "", ""},
      {"output past the limit is dropped", "printf 123456789; printf abcdefgh >&2", 10s, 4, 0, "1234", "abcd"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", c.script};
    auto r = run_async(o, c.limit, c.output_limit);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_FALSE(r->timed_out) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST(ProgramRunner, ChildPastItsLimitIsKilledAndReaped) {
  test_files::TempDir dir;
  const std::string pid_file = (dir / "pid").string();
  ProcessOptions o;
  // The shell becomes the sleeper, so the pid it wrote is the child's.
  o.argv = {"/bin/sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 30"};
  const auto started = std::chrono::steady_clock::now();
  auto r = run_async(o, 300ms);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status, -SIGKILL);

  const std::string pid_text = test_files::read_file(pid_file);
  ASSERT_FALSE(pid_text.empty());
  const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  // Reaped already: no child of that id is left to wait for, and no zombie holds it.
  int st = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(pid, &st, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ProgramRunner, ProgramThatCannotStartIsAnError) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = run_async(o, 1s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("failed to start /nonexistent/program"), std::string::npos) << r.error().message;
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Under the sanitizers the spawner forks each child (their run-time cannot
// live with a child sharing the agent's memory), and the fork of a process
// this large stalls every thread of it while the page tables are copied.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kChildrenAreForked = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kChildrenAreForked = true;
#else
constexpr bool kChildrenAreForked = false;
#endif
#else
constexpr bool kChildrenAreForked = false;
#endif

// Programs are started on the spawner thread: a burst of starts leaves the
// event loop's thread free, so a timer on it keeps its beat. The agent's
// memory is made large, as a running agent's is, since starting a program
// from the loop's thread costs time in proportion to it.
TEST(ProgramRunner, ABurstOfStartsLeavesTheEventLoopResponsive) {
  std::vector<char> ballast(std::size_t{384} << 20);
  for (std::size_t i = 0; i < ballast.size(); i += 4096) ballast[i] = 1;
  asio::io_context io;  // one thread: the test's
  constexpr int kPrograms = 150;
  int finished = 0, succeeded = 0;
  std::chrono::steady_clock::duration worst{};
  bool ticking = true;
  asio::co_spawn(
      io,
      [](bool& ticking, std::chrono::steady_clock::duration& worst) -> awaitable<void> {
        auto last = std::chrono::steady_clock::now();
        while (ticking) {
          co_await sleep_for(5ms);
          const auto now = std::chrono::steady_clock::now();
          worst = std::max(worst, now - last);
          last = now;
        }
      }(ticking, worst),
      asio::detached);
  for (int i = 0; i < kPrograms; ++i)
    asio::co_spawn(
        io,
        [](int& finished, int& succeeded, bool& ticking) -> awaitable<void> {
          ProcessOptions o;
          o.argv = {"/bin/true"};
          auto r = co_await run_program(o, 30s);
          if (r && r->status == 0) ++succeeded;
          if (++finished == kPrograms) ticking = false;
        }(finished, succeeded, ticking),
        asio::detached);
  io.run();
  EXPECT_EQ(succeeded, kPrograms);
  // With forked children the burst still runs (for its races and leaks), but
  // the beat says nothing of the agent's own start path.
  if (!kChildrenAreForked) {
    EXPECT_LT(worst, 500ms) << "the event loop stood still for "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count() << " ms";
  }
  EXPECT_EQ(ballast[4096], 1);
}

}  // namespace
}  // namespace vantorel
