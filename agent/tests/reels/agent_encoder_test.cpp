// The assembled agent with a logging ffmpeg: hardware encoders it lists but
// this machine cannot run are tried once, off the start path, and every
// render uses the one answer (the software encoder) without failing over;
// the answer outlives a restart with the same ffmpeg; and a render that
// names its encoder never waits for the probe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "db/sqlite.hpp"
#include "fakes/running_agent.hpp"
#include "reels_rig.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::size_t lines_with(const std::string& text, const std::string& part) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    if (text.substr(pos, nl - pos).find(part) != std::string::npos) ++n;
    pos = nl + 1;
  }
  return n;
}

// An ffmpeg first in the agent's PATH that appends each of its command lines
// to the file it returns, then runs `body` (shell code), then the real ffmpeg.
fs::path put_logging_ffmpeg(RunningAgent& agent, const std::string& body) {
  const fs::path bin = agent.dir / "bin";
  fs::create_directories(bin);
  const fs::path calls = agent.dir / "ffmpeg-calls.log";
  write_file(bin / "ffmpeg",
             "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\n" + body + "exec /usr/bin/ffmpeg \"$@\"\n");
  ::chmod((bin / "ffmpeg").c_str(), 0755);
  const char* path = std::getenv("PATH");
  agent.env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  agent.env["VANTOREL_ENDPOINT_FONT_CATALOG"] = "http://127.0.0.1:9";  // no font download: refused at once
  return calls;
}

// An approved clip of `seconds` in the agent's database; its id.
std::int64_t add_clip(RunningAgent& agent, int seconds) {
  EXPECT_TRUE(make_clip(agent.dir / "clip.mp4", seconds));
  auto conn = db::Db::open(agent.db_path());
  EXPECT_TRUE(conn);
  if (!conn) return 0;
  EXPECT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
  EXPECT_TRUE(conn->execute(
      "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
      "VALUES (last_insert_rowid(), 'rec.mkv', ?1, 0, ?2, 'manual', 'approved')",
      (agent.dir / "clip.mp4").string(), seconds));
  return conn->last_insert_rowid();
}

// A new reel of `clip` rendered to its end, which must be "done".
void render_new_reel(RunningAgent& agent, std::int64_t clip, int n) {
  auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
  EXPECT_EQ(made.status, 200u) << made.body;
  const std::string reel = "/api/social-reels/" + std::to_string(json::parse(made.body)["id"].get<std::int64_t>());
  agent.request("PUT", reel, R"({"output_resolution":"720","subtitles_enabled":false})");
  auto started = agent.request("POST", reel + "/render");
  EXPECT_EQ(started.status, 200u) << started.body;
  json row;
  EXPECT_TRUE(agent.poll([&] {
    row = agent.get_json(reel);
    return row.is_object() && row["render_status"] != "rendering";
  })) << "render "
      << n << " did not end\n"
      << agent.log();
  EXPECT_EQ(row["render_status"], "done") << "render " << n << ": " << row.dump();
}

// Listing a hardware encoder that cannot encode here.
constexpr const char* kListsBrokenVaapi =
    "case \"$*\" in *-encoders*)\n"
    "  echo ' V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)'\n"
    "  echo ' V....D libx264              libx264 H.264 (codec h264)'\n"
    "  exit 0;;\n"
    "esac\n"
    "case \"$*\" in *h264_vaapi*)\n"
    "  echo '[h264 @ 0x1] No VA display found' >&2; exit 1;;\n"
    "esac\n";

TEST(AgentEncoders, ListedButBrokenHardwareEncodersAreNeverUsedForARender) {
  RunningAgent agent;
  const fs::path calls =
      put_logging_ffmpeg(agent,
                         "case \"$*\" in *-encoders*)\n"
                         "  echo ' V....D h264_nvenc           NVIDIA NVENC H.264 encoder (codec h264)'\n"
                         "  echo ' V....D h264_vaapi           H.264/AVC (VAAPI) (codec h264)'\n"
                         "  echo ' V....D libx264              libx264 H.264 (codec h264)'\n"
                         "  exit 0;;\n"
                         "esac\n"
                         "case \"$*\" in *h264_nvenc*|*h264_vaapi*)\n"
                         "  sleep 1; echo '[h264 @ 0x1] No capable devices found' >&2; exit 1;;\n"
                         "esac\n");
  ASSERT_TRUE(agent.start());
  const std::int64_t clip = add_clip(agent, 2);
  render_new_reel(agent, clip, 1);
  render_new_reel(agent, clip, 2);

  const std::string log = agent.log();
  EXPECT_EQ(lines_with(log, "[render] encoder=libx264"), 2u) << log;
  EXPECT_EQ(lines_with(log, "renders use libx264 from now on"), 0u) << "no render failed over\n" << log;
  EXPECT_NE(log.find("encoder detection: gpu=[]"), std::string::npos) << log;
  // Each listed hardware encoder was tried once, at start, and never by a render.
  const std::string ran = read_file(calls);
  EXPECT_EQ(lines_with(ran, "h264_nvenc"), 1u) << ran;
  EXPECT_EQ(lines_with(ran, "h264_vaapi"), 1u) << ran;
  EXPECT_EQ(lines_with(ran, "-filter_complex"), 2u) << ran;
}

// The answer is kept in the data folder for the ffmpeg binary it was found
// with: a restart with the same binary runs no ffmpeg to find it, a binary
// with another modification time is probed again.
TEST(AgentEncoders, ARestartWithTheSameFfmpegProbesNothing) {
  RunningAgent agent;
  const fs::path calls = put_logging_ffmpeg(agent, kListsBrokenVaapi);
  const fs::path answers = fs::path(agent.env.at("VANTOREL_DATA_DIR")) / "encoders.json";
  // One start until the encoders are known; the wrapper's log of it.
  auto start_once = [&](const char* which) {
    SCOPED_TRACE(which);
    fs::remove(calls);
    EXPECT_TRUE(agent.start());
    EXPECT_TRUE(agent.poll([&] { return agent.log().find("encoder detection: gpu=[]") != std::string::npos; }))
        << agent.log();
    EXPECT_TRUE(agent.stop().has_value());
    return read_file(calls);
  };

  const std::string first = start_once("first start");
  EXPECT_EQ(lines_with(first, "-encoders"), 1u) << first;
  EXPECT_EQ(lines_with(first, "h264_vaapi"), 1u) << first;
  ASSERT_TRUE(fs::exists(answers));

  const std::string again = start_once("same ffmpeg");
  EXPECT_EQ(lines_with(again, "-encoders"), 0u) << again;
  EXPECT_EQ(lines_with(again, "h264_vaapi"), 0u) << again;

  struct timespec times[2] = {{.tv_sec = 1'600'000'000, .tv_nsec = 0}, {.tv_sec = 1'600'000'000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (agent.dir / "bin" / "ffmpeg").c_str(), times, 0), 0);
  const std::string touched = start_once("touched ffmpeg");
  EXPECT_EQ(lines_with(touched, "-encoders"), 1u) << touched;
  EXPECT_EQ(lines_with(touched, "h264_vaapi"), 1u) << touched;

  // A stored answer the agent cannot use is ignored and replaced.
  write_file(answers, "{\"format\":1,\"gpu\":[\"h264_vaapi\"");
  const std::string corrupt = start_once("corrupt answer");
  EXPECT_EQ(lines_with(corrupt, "-encoders"), 1u) << corrupt;
  EXPECT_EQ(lines_with(start_once("replaced answer"), "-encoders"), 0u);
}

// A render with a named encoder starts it while ffmpeg is still listing
// its encoders: the listing waits for the test to open a gate.
TEST(AgentEncoders, ARenderWithANamedEncoderDoesNotWaitForTheProbe) {
  RunningAgent agent;
  const fs::path gate = agent.dir / "gate";
  const fs::path calls = put_logging_ffmpeg(agent,
                                            "case \"$*\" in *-encoders*)\n"
                                            "  n=0; while [ ! -e '" +
                                                gate.string() +
                                                "' ] && [ $n -lt 180 ]; do sleep 0.05; n=$((n+1)); done\n"
                                                "  echo 'listing ends' >> '" +
                                                (agent.dir / "ffmpeg-calls.log").string() +
                                                "'\n"
                                                "  exit 0;;\n"
                                                "esac\n");
  ASSERT_TRUE(agent.set_config("render_encoding", "libx264"));
  ASSERT_TRUE(agent.start());
  const std::int64_t clip = add_clip(agent, 2);
  render_new_reel(agent, clip, 1);
  const std::string during = read_file(calls);
  EXPECT_EQ(lines_with(during, "-filter_complex"), 1u) << during;
  EXPECT_EQ(lines_with(during, "listing ends"), 0u) << "the render waited for the listing\n" << during;
  EXPECT_NE(agent.log().find("[render] encoder=libx264"), std::string::npos) << agent.log();

  write_file(gate, "");
  EXPECT_TRUE(agent.poll([&] { return agent.log().find("encoder detection:") != std::string::npos; })) << agent.log();
  const std::string ran = read_file(calls);
  ASSERT_NE(ran.find("listing ends"), std::string::npos) << ran;
  EXPECT_LT(ran.find("-encoders"), ran.find("-filter_complex")) << ran;
  EXPECT_LT(ran.find("-filter_complex"), ran.find("listing ends")) << ran;
}

// With one render slot, a second render waits: its start says so and names
// no process, the reel reads "rendering", and it runs once the slot is free.
TEST(AgentRenders, PastTheBoundARenderWaitsForASlot) {
  RunningAgent agent;
  agent.env["VANTOREL_MEDIA_JOBS"] = "1";
  agent.env["VANTOREL_ENDPOINT_FONT_CATALOG"] = "http://127.0.0.1:9";
  ASSERT_TRUE(make_clip(agent.dir / "clip.mp4", 30));
  ASSERT_TRUE(agent.start());
  std::int64_t clip = 0;
  {
    auto conn = db::Db::open(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute("INSERT INTO streams (started_at) VALUES ('2026-03-01 18:00:00')"));
    ASSERT_TRUE(conn->execute(
        "INSERT INTO clips (stream_id, recording_path, clip_path, start_seconds, end_seconds, trigger_type, status) "
        "VALUES (last_insert_rowid(), 'rec.mkv', ?1, 0, 30, 'manual', 'approved')",
        (agent.dir / "clip.mp4").string()));
    clip = conn->last_insert_rowid();
  }
  auto new_reel = [&](const std::string& edit) {
    auto made = agent.request("POST", "/api/social-reels", R"({"clip_id":)" + std::to_string(clip) + "}");
    EXPECT_EQ(made.status, 200u) << made.body;
    const std::string reel = "/api/social-reels/" + std::to_string(json::parse(made.body)["id"].get<std::int64_t>());
    agent.request("PUT", reel, edit);
    return reel;
  };
  const std::string first = new_reel(R"({"output_resolution":"1440","subtitles_enabled":false})");
  const std::string second =
      new_reel(R"({"output_resolution":"720","subtitles_enabled":false,"trim_start":0,"trim_end":2})");

  auto a = json::parse(agent.request("POST", first + "/render").body);
  EXPECT_EQ(a["render_status"], "rendering");
  EXPECT_TRUE(a["pid"].is_number()) << a.dump();
  auto b = json::parse(agent.request("POST", second + "/render").body);
  EXPECT_EQ(b["render_status"], "rendering") << b.dump();
  EXPECT_EQ(b["pid"], nullptr) << b.dump();
  EXPECT_EQ(b["queued"], true) << b.dump();
  EXPECT_EQ(agent.get_json(second)["render_status"], "rendering");
  EXPECT_EQ(agent.request("POST", second + "/render").status, 400u) << "the waiting render holds its claim";

  // The running render is cancelled: the waiting one takes the slot and ends.
  agent.request("DELETE", first + "/render");
  json row;
  EXPECT_TRUE(agent.poll([&] {
    row = agent.get_json(second);
    return row.is_object() && row["render_status"] != "rendering";
  })) << agent.log();
  EXPECT_EQ(row["render_status"], "done") << row.dump();
  EXPECT_EQ(agent.get_json(first)["render_status"], "cancelled");
  EXPECT_NE(agent.log().find("waits for a free render slot"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::test
