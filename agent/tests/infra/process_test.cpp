#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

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
        auto c = ChildProcess::spawn(ex, o);
        EXPECT_TRUE(c);
        co_await asio::async_write((*c)->stdin_pipe(), asio::buffer(std::string("ping\n")), use_awaitable);
        (*c)->close_stdin();
        auto out = co_await read_all((*c)->stdout_pipe());
        EXPECT_EQ(out, "ping\n");
        EXPECT_EQ(co_await (*c)->wait(), 0);

        ProcessOptions s;
        s.argv = {"/bin/sleep", "30"};
        auto sleeper = ChildProcess::spawn(ex, s);
        dropped_pid = (*sleeper)->pid();
      },
      asio::detached);
  io.run();
  // The sleeper went out of scope: it was killed and reaped.
  int st;
  EXPECT_EQ(::waitpid(dropped_pid, &st, WNOHANG), -1);
}

TEST(ChildProcess, ExplicitEnvironmentOnly) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", "echo \"$ONLY_THIS:$HOME\""};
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
  EXPECT_EQ(s.gpu, (std::vector<std::string>{"h264_vaapi", "h264_nvenc"}));
  EXPECT_TRUE(s.libx265);
  EXPECT_TRUE(s.libopus);
  EXPECT_FALSE(s.libsvtav1);
  auto none = parse_encoder_list("");
  EXPECT_TRUE(none.gpu.empty());
}

}  // namespace
}  // namespace vantorel
