/*
 * Starts real programs through run_capture and ChildProcess and checks their output, their status
 * and that nothing is left running. The early tests let a child end by itself, by time-out or by
 * its owner going out of scope, and one feeds a fixed text to the encoder list parser. The last
 * two kill the parent or signal the process groups, then look for the orphan. For that the test
 * process makes itself a subreaper, a setting that lasts for the rest of its run, and reap_orphan
 * collects what is handed to it.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <thread>

#include "infra/ffmpeg.hpp"
#include "infra/process.hpp"

namespace vantorel {
namespace {

TEST(RunCapture, CapturesBothStreamsAndStatus) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"};
  auto r = run_capture(o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunCapture, TimeOutKillsAndReaps) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "sleep 30"};
  auto r = run_capture(o, std::chrono::milliseconds(100));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  // A time-out is a result and not an error; death by a signal shows as the negative signal
  // number, here -9.
  EXPECT_EQ(r->status, -SIGKILL);
}

TEST(RunCapture, MissingProgramIsAnError) {
  ProcessOptions o;
  o.argv = {"/nonexistent/program"};
  EXPECT_FALSE(run_capture(o));
}

TEST(ChildProcess, AsyncWaitPipesAndNoZombieOnDrop) {
  asio::io_context io;
  int dropped_pid = -1;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        ProcessOptions o;
        o.argv = {"/bin/cat"};
        o.pipe_stdin = true;
        auto c = co_await ChildProcess::spawn(ex, o);
        EXPECT_TRUE(c);
        co_await asio::async_write((*c)->stdin_pipe(), asio::buffer(std::string("ping\n")), use_awaitable);
        (*c)->close_stdin();
        // cat ends only when its input does, and read_all waits for the end of its output. Without
        // closing stdin first, both would wait for ever.
        auto out = co_await read_all((*c)->stdout_pipe());
        EXPECT_EQ(out, "ping\n");
        EXPECT_EQ(co_await (*c)->wait(), 0);

        ProcessOptions s;
        s.argv = {"/bin/sleep", "30"};
        auto sleeper = co_await ChildProcess::spawn(ex, s);
        // Only the number is kept outside; the owning object is destroyed when the coroutine ends.
        dropped_pid = (*sleeper)->pid();
      },
      asio::detached);
  io.run();
  // The sleeper went out of scope: it was killed and reaped.
  int st;
  // -1 means that there is no such child any more. One still running would give 0, an unreaped one
  // its pid.
  EXPECT_EQ(::waitpid(dropped_pid, &st, WNOHANG), -1);
}

TEST(ChildProcess, ExplicitEnvironmentOnly) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$ONLY_THIS:$HOME\""};
  // HOME is not in the list, so the shell expands it to nothing and prints "yes:".
  o.env = std::vector<std::string>{"ONLY_THIS=yes"};
  auto r = run_capture(o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "yes:\n");
}

TEST(EncoderList, SubstringScanInOutputOrder) {
  auto s = parse_encoder_list(
      " V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)\r\n"
      " V....D libx265              libx265 H.265 / HEVC (codec hevc)\n"
      " V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)\n"
      " A....D libopus              libopus Opus (codec opus)\n");
  // The order is that of the text, not the alphabet, and the line that ends in \r\n is read like
  // the others.
  EXPECT_EQ(s.gpu, (std::vector<std::string>{"h264_vaapi", "h264_nvenc"}));
  EXPECT_TRUE(s.libx265);
  EXPECT_TRUE(s.libopus);
  EXPECT_FALSE(s.libsvtav1);
  auto none = parse_encoder_list("");
  EXPECT_TRUE(none.gpu.empty());
}

}  // namespace
}  // namespace vantorel

namespace vantorel {
namespace {

using namespace std::chrono_literals;

// Waits (as the subreaper the orphans were handed to) for `pid` to end; its
// status, or nullopt when it still runs after `limit` (it is then killed).
std::optional<int> reap_orphan(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    // WNOHANG gives 0 while the process runs, so the loop asks again every 10 ms. The raw status
    // is returned for the WIF macros.
    if (::waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
}

// A stand-in for the agent (a forked copy of this test) starts a child and
// is then killed with SIGKILL: the child dies with it.
TEST(ChildProcess, DiesWithAParentKilledBySigkill) {
  // An orphan goes to its nearest subreaper ancestor instead of init; only so can this process
  // wait for a grandchild.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    asio::io_context io;
    ProcessOptions o;
    o.argv = {"sleep", "600"};
    o.pipe_stdout = o.pipe_stderr = false;
    std::unique_ptr<ChildProcess> child;
    asio::co_spawn(
        io,
        [](ProcessOptions o, std::unique_ptr<ChildProcess>& child) -> awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          auto c = co_await ChildProcess::spawn(ex, o);
          // Moved out of the coroutine, whose end would otherwise destroy the object and kill the
          // child too early.
          if (c) child = std::move(*c);
        }(o, child),
        asio::detached);
    io.run();
    // -1 reports that the child did not start.
    int pid = child ? child->pid() : -1;
    (void)!::write(report[1], &pid, sizeof pid);
    // The copy must stay here until it is killed; returning would run the rest of the tests a
    // second time.
    for (;;) ::pause();
  }
  ::close(report[1]);
  int child = -1;
  ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(report[0]);
  // Checked before the pid is used: to kill and waitpid, -1 would stand for many processes and not
  // one.
  ASSERT_GT(child, 0);
  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // 20 s is far below the sleep of 600 s, so a child that ends in time did not simply finish.
  auto st = reap_orphan(child, 20s);
  ASSERT_TRUE(st) << "the child outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(*st));
}

// At shutdown every child's process group is signalled: what a child
// started itself ends too.
TEST(ChildProcess, ShutdownEndsTheProcessGroupsOfTheChildren) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  asio::io_context io;
  ProcessOptions o;
  // The shell prints the pid of its background sleep, then waits, so both are alive when the
  // signal comes.
  o.argv = {"sh", "-c", "sleep 600 & echo $!; wait"};
  std::optional<Result<std::unique_ptr<ChildProcess>>> child;
  asio::co_spawn(
      io,
      [](ProcessOptions o, std::optional<Result<std::unique_ptr<ChildProcess>>>& child) -> awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        child = co_await ChildProcess::spawn(ex, o);
      }(o, child),
      asio::detached);
  io.run();
  ASSERT_TRUE(child && *child) << (child ? child->error().message : std::string("not started"));
  std::string out;
  char buf[64];
  // A read may return only part of the line, so the pid is parsed once the newline is there.
  while (out.find('\n') == std::string::npos) {
    auto n = ::read((**child)->stdout_pipe().native_handle(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  pid_t grandchild = std::stoi(out);
  kill_child_process_groups(SIGKILL);
  // The shell dies of the same signal, which leaves its sleep an orphan for this process to
  // collect.
  auto st = reap_orphan(grandchild, 20s);
  ASSERT_TRUE(st) << "the child's own child outlived the shutdown";
  EXPECT_TRUE(WIFSIGNALED(*st));
  (**child)->kill_and_reap();
}

}  // namespace
}  // namespace vantorel
