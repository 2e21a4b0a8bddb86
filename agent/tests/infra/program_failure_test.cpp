// The failure text of a program run: the signal, else the last line of the
// error output that says something, else the exit status; with the real
// ffmpeg and ffprobe as the programs whose output is read.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "infra/process.hpp"
#include "infra/program_failure.hpp"

namespace vantorel {
namespace {

// Every line of this text ends in a newline, so a case can append its own output and have it start
// on a fresh line. The cases expect none of these lines to be picked: with the banner alone and
// status 1 the reason is "exit status: 1".
constexpr const char* kBanner =
    "ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers\n"
    "  built with gcc 12 (Debian 12.2.0-14)\n"
    "  configuration: --prefix=/usr --extra-version=0+deb12u1 --enable-gpl\n"
    "  libavutil      57. 28.100 / 57. 28.100\n"
    "  libavcodec     59. 37.100 / 59. 37.100\n"
    "  libswresample   4.  7.100 /  4.  7.100\n";

TEST(ProgramFailure, ReasonOfARun) {
  struct Case {
    const char* name;
    // A negative value is the signal number negated and any other value is the exit code, so
    // -SIGKILL must read as signal 9 and 234 as a plain exit status.
    ExitStatus status;
    std::string err;
    std::string reason;
  };
  // The rows fix the order of choice. In the row with carriage returns, "\r" ends a line just as
  // "\n" does: counting back from the end, the "video:" summary and the "frame=   25" line are
  // passed over, and the av_interleaved_write_frame line is the reason. "Conversion failed!" is
  // passed over only when an earlier line says more; alone it is still returned.
  const Case cases[] = {
      {"a crash names its signal, whatever was written", -SIGSEGV, std::string(kBanner) + "frame=  10\r",
       "killed by signal 11 (SIGSEGV)"},
      {"a kill names its signal", -SIGKILL, "", "killed by signal 9 (SIGKILL)"},
      {"the banner alone leaves the exit status", 1, kBanner, "exit status: 1"},
      {"nothing written leaves the exit status", 234, "", "exit status: 234"},
      {"the line after the banner", 1, std::string(kBanner) + "/x/in.mkv: No such file or directory\n",
       "/x/in.mkv: No such file or directory"},
      {"a closing generic line gives way to the reason before it", 1,
       std::string(kBanner) + "[aost#0:1] Unknown encoder 'h264_nvenc'\nConversion failed!\n",
       "[aost#0:1] Unknown encoder 'h264_nvenc'"},
      {"progress lines rewritten with carriage returns are skipped", 1,
       "Input #0, matroska\nframe=   10 fps=0.0 q=-1.0 size=  256kB\rframe=   20 fps=0.0\r"
       "av_interleaved_write_frame(): No space left on device\r\nframe=   25 fps=0.0\r\n"
       "video:100kB audio:10kB subtitle:0kB other streams:0kB global headers:0kB muxing overhead: unknown\n",
       "av_interleaved_write_frame(): No space left on device"},
      {"only a generic line", 1, "Conversion failed!\n", "Conversion failed!"},
      {"surrounding blanks and blank lines", 2, "  \n  real reason  \n\n\n", "real reason"},
      {"invalid UTF-8 is replaced", 1, "bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(program_failure_reason(c.status, c.err), c.reason) << c.name;
}

TEST(ProgramFailure, RealRunsOfTheMediaPrograms) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    // Only a part is compared, since the installed programs choose the wording around it; for the
    // unknown encoder just its name is fixed.
    std::string reason_part;
  };
  const Case cases[] = {
      {"ffmpeg on a missing input",
       {"ffmpeg", "-y", "-i", "/nonexistent/in.mkv", "/tmp/never.mp4"},
       "/nonexistent/in.mkv: No such file or directory"},
      {"ffmpeg with an encoder it does not have",
       {"ffmpeg", "-y", "-f", "lavfi", "-i", "color=c=black:s=64x64:d=0.1", "-c:v", "no_such_encoder", "-f", "null",
        "-"},
       "no_such_encoder"},
      {"ffprobe on a missing file", {"ffprobe", "/nonexistent/clip.mp4"}, "No such file or directory"},
      {"a program killed by a signal",
       {"/bin/sh", "-c", "echo half a line >&2; kill -SEGV $$"},
       "killed by signal 11 (SIGSEGV)"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    auto run = run_capture(o, std::chrono::seconds(60));
    ASSERT_TRUE(run) << c.name << ": " << run.error().message;
    // A run that succeeded has no failure to explain. A death by signal passes here too, as its
    // status is negative.
    ASSERT_NE(run->status, 0) << c.name;
    const std::string reason = program_failure_reason(*run);
    EXPECT_NE(reason.find(c.reason_part), std::string::npos) << c.name << ": " << reason;
    // The installed build prints its own banner, which may differ from kBanner, so this checks
    // that the real one is skipped as well.
    EXPECT_EQ(reason.find("configuration:"), std::string::npos) << c.name << ": " << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << c.name << ": " << reason;
  }
}

}  // namespace
}  // namespace vantorel
