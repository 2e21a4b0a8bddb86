// The encoder answer kept between runs, against a logging stand-in for
// ffmpeg: a stored answer is used only for the very binary it was found
// with and only when everything in it is known; anything else probes again
// and replaces it. The listed hardware encoders are tried side by side.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "coro_runner.hpp"
#include "fakes/tls.hpp"
#include "infra/encoder_store.hpp"
#include "infra/ffmpeg.hpp"
#include "support.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An ffmpeg that writes each of its command lines to `calls`, lists
// h264_vaapi and libx265, and fails every test encode.
struct FakeFfmpeg {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  TempDir dir;
  fs::path program = dir / "ffmpeg";
  fs::path calls = dir / "calls.log";
  fs::path answers = dir / "data" / "encoders.json";

  // The argument is the shell code of the `-c:v` branch and has to end with `;;`, because `esac`
  // follows it directly.
  explicit FakeFfmpeg(const std::string& encodes = "  echo 'No VA display found' >&2; exit 1;;\n") {
    // The command line is logged before any branch is taken, so a run that fails or hangs still
    // leaves its trace in `calls`.
    write_file(program,
               "#!/bin/sh\n"
               "echo \"$*\" >> " +
                   shell_quote(calls.string()) +
                   "\n"
                   "case \"$*\" in *-encoders*)\n"
                   "  echo ' V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)'\n"
                   "  echo ' V....D libx265              libx265 H.265 / HEVC (codec hevc)'\n"
                   "  exit 0;;\n"
                   "esac\n"
                   "case \"$*\" in *-c:v*)\n" +
                   encodes + "esac\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    fs::create_directories(answers.parent_path());
  }

  // Uses EXPECT and an empty fallback because gtest's ASSERT macros return without a value and so
  // do not compile in a function that returns one.
  ProgramStamp stamp() const {
    auto s = program_stamp(program.string());
    EXPECT_TRUE(s) << program;
    return s.value_or(ProgramStamp{});
  }

  // One start: the answer the probe (or the kept answer) gives.
  EncoderSupport find(std::chrono::milliseconds limit = 10s) const {
    asio::thread_pool pool(2);
    EncoderSupport got;
    run_coro(
        [&](asio::any_io_executor ex) -> awaitable<void> {
          // A new check for each call means nothing is carried over in memory: what a second
          // find() knows of the first can only come from the answer file.
          EncoderCheck check(ex);
          check.start(pool, {.ffmpeg = program.string(), .limit = limit, .answer_file = answers.string()});
          got = co_await check.support();
        },
        3, &pool);
    return got;
  }

  std::string ran() const { return read_file(calls); }
};

// The values are the reverse of what probing FakeFfmpeg gives (no hardware encoder, libx265 true,
// libsvtav1 false), so a result shows whether it came from the file or from a probe.
json answer_for(const ProgramStamp& s, json gpu = json::array({"h264_nvenc"})) {
  return {{"format", 1},           {"ffmpeg", {{"path", s.path}, {"size", s.size}, {"mtime_ns", s.mtime_ns}}},
          {"gpu", std::move(gpu)}, {"libx265", false},
          {"libsvtav1", true},     {"libopus", false}};
}

TEST(EncoderAnswer, TheSameBinaryReadsTheKeptAnswerAndRunsNothing) {
  FakeFfmpeg ffmpeg;
  write_file(ffmpeg.answers, answer_for(ffmpeg.stamp()).dump());
  const EncoderSupport got = ffmpeg.find();
  EXPECT_EQ(got.gpu, std::vector<std::string>{"h264_nvenc"});
  EXPECT_FALSE(got.libx265);
  EXPECT_TRUE(got.libsvtav1);
  // An empty log means the program was not started at all, not even to list its encoders.
  EXPECT_EQ(ffmpeg.ran(), "");
}

TEST(EncoderAnswer, AnUnusableStoredAnswerIsIgnoredAndReplaced) {
  struct Case {
    const char* name;
    std::function<std::string(const ProgramStamp&)> stored;
  };
  // Builds a case by changing one thing in an otherwise valid answer. The inner lambda copies
  // `edit`, since the parameter is gone by the time the case is run.
  auto edited = [](std::function<void(json&)> edit) {
    return [edit](const ProgramStamp& s) {
      json doc = answer_for(s);
      edit(doc);
      return doc.dump();
    };
  };
  // Each entry spoils the answer in one way. In the last, 70000 trailing spaces are still valid
  // JSON, so the size of the file alone has to rule it out.
  const std::vector<Case> cases = {
      {"cut short", [](const ProgramStamp& s) { return answer_for(s).dump().substr(0, 40); }},
      {"empty", [](const ProgramStamp&) { return std::string(); }},
      {"not an object", [](const ProgramStamp&) { return std::string("[\"h264_nvenc\"]"); }},
      {"another path", edited([](json& d) { d["ffmpeg"]["path"] = "/opt/other/ffmpeg"; })},
      {"another size", edited([](json& d) { d["ffmpeg"]["size"] = d["ffmpeg"]["size"].get<std::uint64_t>() + 1; })},
      {"another mtime",
       edited([](json& d) { d["ffmpeg"]["mtime_ns"] = d["ffmpeg"]["mtime_ns"].get<std::int64_t>() - 1; })},
      {"another format", edited([](json& d) { d["format"] = 2; })},
      {"unknown encoder", edited([](json& d) {
         // The first name is a good one: a single unknown entry must discard the whole answer, not
         // just be left out of the list.
         d["gpu"] = json::array({"h264_nvenc", "h264_nvenc -y /etc/x"});
       })},
      {"encoder twice", edited([](json& d) {
         d["gpu"] = json::array({"h264_nvenc", "h264_nvenc"});
       })},
      {"encoder not text", edited([](json& d) { d["gpu"] = json::array({7}); })},
      {"list not array", edited([](json& d) { d["gpu"] = "h264_nvenc"; })},
      {"flag missing", edited([](json& d) { d.erase("libopus"); })},
      {"flag as text", edited([](json& d) { d["libx265"] = "true"; })},
      {"far too big", [](const ProgramStamp& s) { return answer_for(s).dump() + std::string(70000, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new program and directory for each case keep the log and the answer file free of the
    // previous case's traces.
    FakeFfmpeg ffmpeg;
    const ProgramStamp stamp = ffmpeg.stamp();
    write_file(ffmpeg.answers, c.stored(stamp));
    const EncoderSupport got = ffmpeg.find();
    // The probe's own answer: h264_vaapi is listed but cannot encode.
    EXPECT_TRUE(got.gpu.empty());
    // True although the script fails every test encode: for libx265 being listed is enough, while
    // h264_vaapi has to prove itself.
    EXPECT_TRUE(got.libx265);
    EXPECT_FALSE(got.libsvtav1);
    const std::string ran = ffmpeg.ran();
    EXPECT_NE(ran.find("-encoders"), std::string::npos) << ran;
    EXPECT_NE(ran.find("-c:v h264_vaapi"), std::string::npos) << ran;
    // ... which replaced the file.
    auto kept = read_stored_encoders(ffmpeg.answers.string(), stamp);
    // Reading with the stamp taken before the probe shows that the new answer belongs to this
    // binary. It is an ASSERT because the lines below dereference the result.
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(kept->gpu.empty());
    EXPECT_TRUE(kept->libx265);
  }
}

TEST(EncoderAnswer, AChangedBinaryProbesAgain) {
  FakeFfmpeg ffmpeg;
  (void)ffmpeg.find();
  const ProgramStamp first = ffmpeg.stamp();
  ASSERT_TRUE(read_stored_encoders(ffmpeg.answers.string(), first));
  // Clears the log, so that what is read after the next find() stems from that run alone.
  fs::remove(ffmpeg.calls);
  (void)ffmpeg.find();
  EXPECT_EQ(ffmpeg.ran(), "") << "the same binary";

  // Only the modification time changes.
  struct timespec times[2] = {{.tv_sec = 1'600'000'000, .tv_nsec = 0}, {.tv_sec = 1'600'000'000, .tv_nsec = 0}};
  // The first entry sets the access time and the second the modification time. Path and size stay
  // the same, so the stamp can differ by mtime_ns alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, ffmpeg.program.c_str(), times, 0), 0);
  const ProgramStamp touched = ffmpeg.stamp();
  // If the stamp had not changed, the checks below would say nothing about a changed binary.
  ASSERT_NE(touched, first);
  (void)ffmpeg.find();
  EXPECT_NE(ffmpeg.ran().find("-encoders"), std::string::npos) << ffmpeg.ran();
  EXPECT_TRUE(read_stored_encoders(ffmpeg.answers.string(), touched));
  // The file holds one answer, and the new one has taken the place of the one for the old stamp.
  EXPECT_FALSE(read_stored_encoders(ffmpeg.answers.string(), first));
}

TEST(EncoderAnswer, AnAnswerWithoutAVerdictIsNotKept) {
  // The test encode hangs past the limit: nothing is known about h264_vaapi.
  FakeFfmpeg ffmpeg("  exec sleep 30;;\n");
  // The limit of 300 ms ends long before the 30 seconds of sleep. `exec` puts sleep in the shell's
  // place, so a signal sent to the process reaches the sleep itself.
  const EncoderSupport got = ffmpeg.find(300ms);
  EXPECT_TRUE(got.gpu.empty());
  // A timeout is no proof that the encoder fails. Were it stored, later starts with the same
  // binary would take it as settled and not try again.
  EXPECT_FALSE(fs::exists(ffmpeg.answers));
}

TEST(EncoderAnswer, TheListedHardwareEncodersAreTriedSideBySide) {
  // Each test encode logs its start, waits (a bounded while) until the other
  // one has started too, and succeeds only if it did: tried one after the
  // other, the first would give up alone and fail.
  TempDir dir;
  const fs::path program = dir / "ffmpeg";
  const fs::path calls = dir / "calls.log";
  const std::string log = shell_quote(calls.string());
  // Listing exits before the first `echo begin`, so the log holds test encodes only. The wait is
  // at most 100 rounds of 0.05 s, about 5 seconds, and the last command's status becomes the
  // script's exit status.
  write_file(program,
             "#!/bin/sh\n"
             "case \"$*\" in *-encoders*)\n"
             "  echo ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)'\n"
             "  echo ' V....D hevc_nvenc           NVIDIA NVENC hevc encoder (codec hevc)'\n"
             "  echo ' V....D h264_nvenc           listed twice, tried once'\n"
             "  exit 0;;\n"
             "esac\n"
             "echo begin >> " +
                 log +
                 "\n"
                 "n=0\n"
                 "while [ \"$(grep -c begin " +
                 log +
                 ")\" -lt 2 ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n+1)); done\n"
                 "echo end >> " +
                 log +
                 "\n"
                 "[ \"$(grep -c begin " +
                 log + ")\" -ge 2 ]\n");
  ::chmod(program.c_str(), 0755);
  asio::thread_pool pool(2);
  EncoderSupport got;
  run_coro(
      [&](asio::any_io_executor ex) -> awaitable<void> {
        EncoderCheck check(ex);
        // Without an answer file this check has no stored answer to read and has to probe.
        check.start(pool, {.ffmpeg = program.string()});
        got = co_await check.support();
      },
      3, &pool);
  EXPECT_EQ(got.gpu, (std::vector<std::string>{"h264_nvenc", "hevc_nvenc"}));
  // Both starts come before both ends; one after the other would give begin, end, begin, end. A
  // third begin would mean that the encoder listed twice was also tried twice.
  EXPECT_EQ(read_file(calls), "begin\nbegin\nend\nend\n");
}

TEST(EncoderAnswer, TheStampOfABareNameIsTheFileInPathWithLinksResolved) {
  TempDir dir;
  write_file(dir / "real" / "ffmpeg-7", "#!/bin/sh\n");
  ::chmod((dir / "real" / "ffmpeg-7").c_str(), 0755);
  fs::create_directories(dir / "bin");
  fs::create_symlink(dir / "real" / "ffmpeg-7", dir / "bin" / "ffmpeg");
  // Comes first in PATH but lacks the execute bit, so the search has to pass over it and go on to
  // `bin`.
  write_file(dir / "first" / "ffmpeg", "not executable");
  ScopedEnv path("PATH", (dir / "first").string() + ":" + (dir / "bin").string());
  auto s = program_stamp("ffmpeg");
  ASSERT_TRUE(s);
  // The expected path goes through canonical too, because the temporary directory may itself lie
  // behind a link.
  EXPECT_EQ(s->path, fs::canonical(dir / "real" / "ffmpeg-7").string());
  // "#!/bin/sh" and its newline are 10 bytes: the size is that of the link's target, and differs
  // from the 14 bytes of the file passed over.
  EXPECT_EQ(s->size, 10u);
  EXPECT_FALSE(program_stamp("no-such-ffmpeg"));
}

}  // namespace
}  // namespace vantorel::test
