// The running agent against the real broadcaster: Debian's OBS Studio with
// its built-in WebSocket server, under a virtual X display, in a network
// namespace of its own (this program runs inside it, see in_netns.sh). The
// test drives OBS through OBS's own requests on a second connection and reads
// the outcome back from the agent's status route, its event stream and its
// database.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "clip/media_support.hpp"
#include "common/test_files.hpp"
#include "db/sqlite.hpp"
#include "fakes/model_server.hpp"
#include "fakes/running_agent.hpp"
#include "infra/websocket.hpp"
#include "obs/events.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr unsigned short kObsPort = 4455;

using test_files::write_file;

bool port_open(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One OBS Studio with a throw-away home: a profile recording 640x360 MKV
// files into its own directory, the WebSocket server on kObsPort with a
// password, no first-run wizard, no tray, no confirmation at exit.
class ObsStudio {
public:
  explicit ObsStudio(std::string password) : password_(std::move(password)) {
    const fs::path home = dir_ / "home", config = home / ".config" / "obs-studio";
    fs::create_directories(recording_dir());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    write_file(config / "global.ini",
               "[General]\nFirstRun=true\nLastVersion=486539266\nEnableAutoUpdates=false\nConfirmOnExit=false\n"
               "[Basic]\nProfile=Test\nProfileDir=Test\nSceneCollection=Test\nSceneCollectionFile=Test\n"
               "[BasicWindow]\nPreviewEnabled=false\nSysTrayEnabled=false\nWarnBeforeStoppingRecord=false\n"
               "[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                   std::to_string(kObsPort) + "\nAlertsEnabled=false\nAuthRequired=true\nServerPassword=" + password_ +
                   "\n");
    write_file(config / "basic" / "profiles" / "Test" / "basic.ini",
               "[General]\nName=Test\n[Output]\nMode=Simple\n[SimpleOutput]\nFilePath=" + recording_dir().string() +
                   "\nRecFormat=mkv\nRecQuality=Stream\nVBitrate=6000\nRecEncoder=x264\n"
                   "[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSCommon=30\n"
                   "[Audio]\nSampleRate=48000\nChannelSetup=Stereo\n");
    std::map<std::string, std::string> env{{"HOME", home.string()},
                                           {"XDG_CONFIG_HOME", (home / ".config").string()},
                                           {"XDG_RUNTIME_DIR", (home / "run").string()},
                                           {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                           {"QT_QPA_PLATFORM", "xcb"},
                                           {"TZ", "UTC"}};
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    // setsid makes OBS, the X server and xvfb-run one process group; the
    // output goes to a file, so nothing waits on a full pipe.
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "exec setsid xvfb-run -a -s '-screen 0 1280x720x24 -nolisten tcp' obs --multi "
                                 "--disable-missing-files-check >\"$0\" 2>&1",
                                 log_path().string()},
        env, dir_.path());
  }

  // OBS sometimes hangs at exit: an interrupt, a few seconds, then the whole
  // group is killed. Its shutdown never fails a test.
  ~ObsStudio() {
    const int group = proc_->pid();
    ::kill(-group, SIGINT);
    if (!proc_->wait_exit(8s)) ::kill(-group, SIGKILL);
    ::kill(-group, SIGKILL);
    proc_->wait_exit(10s);
  }

  // Polls the WebSocket port, then asks for the version: OBS answers its
  // requests a moment after the port opens.
  ::testing::AssertionResult wait_ready() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!port_open(kObsPort)) {
      if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure() << "no port\n" << log();
      std::this_thread::sleep_for(200ms);
    }
    for (;;) {
      auto v = request("GetVersion");
      if (v) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline)
        return ::testing::AssertionFailure() << v.error().message << "\n" << log();
      std::this_thread::sleep_for(500ms);
    }
  }

  // One request on a connection of its own (Hello, Identify, the request,
  // its response); the response's "d". Events on the way are skipped.
  Result<json> request(const std::string& type, json data = json::object()) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, exchange(type, std::move(data)), asio::use_future);
    io.run_for(30s);
    if (fut.wait_for(0s) != std::future_status::ready) return fail("no response to " + type + " within 30 s");
    return fut.get();
  }

  // A looping media source of moving noise in the scene. OBS writes its file
  // through a large buffer: a black, silent picture would leave the growing
  // file empty for minutes, noise fills it within a second.
  Status show_noise() {
    const fs::path noise = dir_ / "noise.mkv";
    auto made = run_program({"ffmpeg",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=s=640x360:r=30,noise=alls=80:allf=t",
                             "-f",
                             "lavfi",
                             "-i",
                             "sine=f=440",
                             "-t",
                             "10",
                             "-c:v",
                             "libx264",
                             "-preset",
                             "ultrafast",
                             "-c:a",
                             "aac",
                             noise.string()});
    if (made.status != 0) return fail("noise file: " + made.err);
    auto input = request("CreateInput", {{"sceneName", "Scene"},
                                         {"inputName", "Noise"},
                                         {"inputKind", "ffmpeg_source"},
                                         {"inputSettings", {{"local_file", noise.string()}, {"looping", true}}}});
    if (!input) return fail(input.error());
    return {};
  }

  fs::path recording_dir() const { return dir_ / "recordings"; }
  std::string log() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

private:
  fs::path log_path() const { return dir_ / "obs.log"; }

  awaitable<Result<json>> exchange(std::string type, json data) {
    auto connected = co_await ws::Connection::connect("ws://127.0.0.1:" + std::to_string(kObsPort));
    if (!connected) co_return fail(connected.error());
    auto& conn = **connected;
    auto next = [&](std::uint64_t op) -> awaitable<Result<json>> {
      for (;;) {
        auto in = co_await conn.read();
        if (in.is_end()) co_return fail("connection ended: " + in.data + " " + ws::describe_close(in.close));
        auto msg = json::parse(in.data, nullptr, false);
        if (obs_has(msg, op)) co_return msg;
      }
    };
    auto hello = co_await next(0);
    if (!hello) co_return fail(hello.error());
    auto auth = hello_authentication(*hello, password_);
    if (!auth) co_return fail(auth.error());
    auto sent = co_await conn.send_text(identify_message(*auth));
    if (!sent) co_return fail(sent.error());
    auto identified = co_await next(2);
    if (!identified) co_return fail(identified.error());
    json req = {{"op", 6}, {"d", {{"requestType", type}, {"requestId", "test-1"}, {"requestData", data}}}};
    sent = co_await conn.send_text(req.dump());
    if (!sent) co_return fail(sent.error());
    auto response = co_await next(7);
    if (!response) co_return fail(response.error());
    co_await conn.close();
    const json& d = (*response)["d"];
    if (!d.value("requestStatus", json::object()).value("result", false))
      co_return fail(type + " refused: " + d.dump());
    co_return d;
  }

  static bool obs_has(const json& msg, std::uint64_t op) { return !msg.is_discarded() && has_op(msg, op); }

  TempDir dir_;
  std::string password_;
  std::unique_ptr<Process> proc_;
};

// The agent pointed at OBS in this namespace, recordings read from OBS's directory.
void point_at_obs(RunningAgent& agent, const ObsStudio& obs, const std::string& password) {
  agent.env["VANTOREL_OBS_WS_HOST"] = "127.0.0.1";
  agent.env["VANTOREL_OBS_WS_PORT"] = std::to_string(kObsPort);
  agent.env["VANTOREL_OBS_PASSWORD"] = password;
  agent.env["VANTOREL_RECORDING_DIR"] = obs.recording_dir().string();
  agent.env["TZ"] = "UTC";
}

TEST(ObsStudio, TheAgentFollowsSceneAndARecordingStartedAndStoppedInObs) {
  const std::string password = "obs-pw-7Q";
  ObsStudio obs(password);
  ASSERT_TRUE(obs.wait_ready());
  RunningAgent agent;
  point_at_obs(agent, obs, password);
  ASSERT_TRUE(agent.start());
  EventStreamReader events(agent.port, agent.token);
  ASSERT_EQ(events.status, 200u);

  // Connected: the canvas of the profile.
  json status;
  EXPECT_TRUE(agent.poll([&] {
    status = agent.get_json("/api/obs/status");
    return status.is_object() && status.value("connected", false) && status.value("canvas_width", 0) == 640;
  })) << status.dump()
      << "\n"
      << agent.log();
  EXPECT_EQ(status.value("canvas_height", 0), 360);
  EXPECT_FALSE(status.value("is_recording", true));

  // A scene made and switched to in OBS (the state query at connect does not
  // ask for the scene: it is known from the first switch).
  ASSERT_TRUE(obs.request("CreateScene", {{"sceneName", "Second"}}));
  ASSERT_TRUE(obs.request("SetCurrentProgramScene", {{"sceneName", "Second"}}));
  EXPECT_TRUE(events.wait_for("obs", [](const json& s) { return s["current_scene"] == "Second"; })) << agent.log();

  // Recording: the status, the event stream and an open stream row follow.
  auto started = obs.request("StartRecord");
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(events.wait_for("obs", [](const json& s) { return s.value("is_recording", false); })) << agent.log();
  EXPECT_TRUE(agent.poll([&] {
    return agent.get_json("/api/obs/status").value("is_recording", false) &&
           agent.scalar("SELECT COUNT(*) FROM streams WHERE mode = 'recording' AND ended_at IS NULL") == 1;
  })) << agent.log();
  std::this_thread::sleep_for(4s);  // a few seconds of picture in the file

  auto stopped = obs.request("StopRecord");
  ASSERT_TRUE(stopped) << stopped.error().message;
  const fs::path file = stopped->value("responseData", json::object()).value("outputPath", "");
  EXPECT_EQ(file.parent_path(), obs.recording_dir());
  EXPECT_TRUE(events.wait_for("obs", [](const json& s) { return !s.value("is_recording", true); })) << agent.log();
  EXPECT_TRUE(agent.poll([&] {
    return !agent.get_json("/api/obs/status").value("is_recording", true) &&
           agent.scalar("SELECT COUNT(*) FROM streams WHERE mode = 'recording' AND ended_at IS NOT NULL") == 1;
  })) << agent.log();
  EXPECT_GE(probe(file).duration, 3.0) << file;

  // An orderly stop; the password never reached the log.
  EXPECT_EQ(agent.stop(), std::optional<int>(0));
  EXPECT_EQ(agent.log().find(password), std::string::npos);
}

TEST(ObsStudio, AWrongPasswordIsReportedAndTheStatusStaysDisconnected) {
  ObsStudio obs("right-password");
  ASSERT_TRUE(obs.wait_ready());
  RunningAgent agent;
  point_at_obs(agent, obs, "wrong-password");
  ASSERT_TRUE(agent.start());
  EXPECT_TRUE(agent.poll([&] { return agent.log().find("Authentication failed") != std::string::npos; }, 30s))
      << agent.log();
  EXPECT_FALSE(agent.get_json("/api/obs/status").value("connected", true));
  EXPECT_EQ(agent.log().find("wrong-password"), std::string::npos);
}

// The AI layer on a real recording: the clip loop (its interval shortened)
// cuts the span of a confident verdict from the file OBS is writing, and
// the stop of the recording writes the stream's summary.
TEST(ObsStudio, AnAiVerdictIsCutFromTheRecordingAndItsStopWritesTheSummary) {
  const std::string password = "obs-pw-ai";
  ObsStudio obs(password);
  ASSERT_TRUE(obs.wait_ready());
  FakeModelServer models;
  models.answer(kClipLoopSentence,
                R"({"clip": true, "confidence": 0.9, "reason": "big laugh", "start_seconds_ago": 6, )"
                R"("duration_seconds": 4})");
  models.answer(kSummarySentence,
                R"({"summary":"A short test night","topics":[{"start_ms":0,"end_ms":5000,"label":"Warm-up"}]})");
  RunningAgent agent;
  point_at_obs(agent, obs, password);
  agent.env["VANTOREL_AI_API_KEY"] = "sk-obs-test";
  agent.env["VANTOREL_AI_BASE_URL"] = models.url() + "/v1";
  agent.env["VANTOREL_AI_PROVIDER"] = "openai";
  agent.env["VANTOREL_AI_MODEL"] = "gpt-test";
  agent.env["VANTOREL_AI_AUTO_SUMMARY"] = "true";
  agent.env["VANTOREL_AI_CLIP_MIN_INTERVAL_S"] = "1";
  // The loop's first wait follows the settings it reads at its start.
  for (auto [key, value] :
       {std::pair{"ai_clip_enabled", "true"}, {"ai_clip_interval_s", "1"}, {"ai_clip_cooldown_s", "600"}})
    ASSERT_TRUE(agent.set_config(key, value));
  ASSERT_TRUE(agent.start());
  EventStreamReader events(agent.port, agent.token);
  ASSERT_TRUE(agent.poll([&] { return agent.get_json("/api/obs/status").value("connected", false); })) << agent.log();

  auto shown = obs.show_noise();
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_TRUE(obs.request("StartRecord"));
  std::optional<std::int64_t> stream;
  ASSERT_TRUE(agent.poll([&] {
    stream = agent.scalar("SELECT id FROM streams WHERE ended_at IS NULL");
    return stream.has_value();
  })) << agent.log();
  // Quiet until something is said: the loop asks nothing.
  std::this_thread::sleep_for(8s);
  EXPECT_EQ(models.requests().size(), 0u);
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  {
    auto conn = db::open_db(agent.db_path());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->execute("INSERT INTO transcriptions (stream_id, start_time, end_time, text) VALUES (?1, ?2, "
                      "?3, 'that was the funniest thing ever')",
                      *stream, now_ms - 3000, now_ms - 1000));
  }

  // One clip, cut from OBS's file and announced: it starts six seconds back
  // and ends at the decision (the verdict's length is at least 45 s, more
  // than the recording has), or where OBS's buffered file ends by then; a
  // stream copy starts at the key frame before. The row holds the length
  // really cut.
  auto announced = events.wait_for(
      "new-clip", [](const json& c) { return c.value("trigger_type", "") == "ai_decision"; }, 30s);
  ASSERT_TRUE(announced) << agent.log();
  std::optional<std::string> clip_path;
  ASSERT_TRUE(agent.poll([&] {
    clip_path = agent.text("SELECT clip_path FROM clips WHERE trigger_type = 'ai_decision'");
    return clip_path.has_value();
  })) << agent.log();
  EXPECT_EQ(agent.scalar("SELECT COUNT(*) FROM clips"), 1);
  EXPECT_EQ(fs::path(*agent.text("SELECT recording_path FROM clips")).parent_path(), obs.recording_dir());
  const double cut = probe(*clip_path).duration;
  EXPECT_GT(cut, 2.0) << *clip_path;
  EXPECT_LT(cut, 15.0) << *clip_path;  // a stream copy starts at the key frame before
  EXPECT_NEAR(*agent.scalar("SELECT CAST(ROUND((end_seconds - start_seconds) * 10) AS INTEGER) FROM clips"), cut * 10,
              1.0);

  // The stop ends the stream row and writes its summary.
  ASSERT_TRUE(obs.request("StopRecord"));
  auto summary = events.wait_for(
      "stream-summary", [](const json& s) { return s.value("summary", "") != ""; }, 30s);
  ASSERT_TRUE(summary) << agent.log();
  EXPECT_EQ(summary->data["summary"], "A short test night");
  EXPECT_EQ(
      agent.text("SELECT provider || '/' || model FROM stream_summaries WHERE stream_id = " + std::to_string(*stream)),
      "openai/gpt-test");
  EXPECT_EQ(agent.text("SELECT label FROM stream_topics"), "Warm-up");
  EXPECT_EQ(agent.log().find("sk-obs-test"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::test
