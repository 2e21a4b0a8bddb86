// The audio device list over real HTTP: a fake `pactl` on PATH for the
// reading of its listing, a hung one killed at the time limit, none at all,
// and the real one against a headless sound server with a null sink through
// the agent binary.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test asks GET /api/audio-devices over HTTP and compares the JSON with this default entry,
// followed by what the sound side should yield. FakePactl changes PATH in the test's own process,
// where TestServer runs, so it has to be made before the request and stay alive until the answer
// is in. The two tests on the agent binary steer it through PULSE_SERVER in its environment
// instead, with HeadlessSoundServer or a socket that does not exist at the other end.
const json kDefaultAudioDevice = {{"name", "default"}, {"description", "System Default"}};

// The stream is a temporary and closes at the end of its statement, so the script is complete
// before it is run; Linux refuses to execute a file still open for writing. An existing script is
// overwritten, which print() relies on.
void write_fake_program(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A directory put first on PATH whose `pactl` prints `listing` for
// "list sources short" (and nothing for any other arguments).
struct FakePactl {
  TempDir dir;
  std::unique_ptr<ScopedEnv> path;

  // An empty body writes no program at all. The directory goes before the old PATH, so its pactl
  // is found ahead of a real one while the scripts still reach cat and sleep.
  explicit FakePactl(const std::string& body, bool keep_system_path = true) {
    const char* old = std::getenv("PATH");
    if (!body.empty()) write_fake_program(dir / "pactl", body);
    // Copied into a string before PATH is set again, as the pointer from getenv need not survive
    // the change.
    const std::string rest = keep_system_path && old ? std::string(":") + old : std::string();
    path = std::make_unique<ScopedEnv>("PATH", dir.path().string() + rest);
  }
  void print(const std::string& listing) {
    // The listing goes through a file and cat, not into the script's text, so tabs, carriage
    // returns, the byte 0xff and a missing last line feed reach the server untouched by shell
    // quoting.
    std::ofstream(dir / "listing", std::ios::binary) << listing;
    write_fake_program(dir / "pactl",
                       "[ \"$*\" = \"list sources short\" ] || exit 3\ncat '" + (dir / "listing").string() + "'\n");
  }
};

Response get_audio_devices(TestServer& srv) { return fetch(srv.port, "GET", "/api/audio-devices", {bearer()}); }

TEST(StorageAudioDevices, ListingLinesBecomeDevicesAfterTheDefault) {
  const std::string mic = "0\talsa_input.usb-mic.analog-stereo\tmodule-alsa-card.c\ts16le 2ch 48000Hz\tSUSPENDED";
  const std::string monitor = "1\talsa_output.pci.analog-stereo.monitor\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tIDLE";
  const json mic_device = {{"name", "alsa_input.usb-mic.analog-stereo"},
                           {"description", "alsa_input.usb-mic.analog-stereo"}};
  const json monitor_device = {{"name", "alsa_output.pci.analog-stereo.monitor"},
                               {"description", "alsa_output.pci.analog-stereo.monitor (Desktop Audio)"}};
  struct Case {
    const char* name;
    std::string listing;
    json devices;  // after the default
  };
  const std::vector<Case> cases = {
      {"one microphone", mic + "\n", json::array({mic_device})},
      {"a monitor source", mic + "\n" + monitor + "\n", json::array({mic_device, monitor_device})},
      {"CRLF line ends", mic + "\r\n" + monitor + "\r\n", json::array({mic_device, monitor_device})},
      {"last line without line feed", mic + "\n" + monitor, json::array({mic_device, monitor_device})},
      {"capital Monitor is no monitor", "2\tMonitorMic\tm\ts\tIDLE\n",
       json::array({{{"name", "MonitorMic"}, {"description", "MonitorMic"}}})},
      {"monitor anywhere in the name", "3\tmy-monitor-in\tm\n",
       json::array({{{"name", "my-monitor-in"}, {"description", "my-monitor-in (Desktop Audio)"}}})},
      {"line without tab and empty lines skipped", "no tabs here\n\n" + mic + "\n\n", json::array({mic_device})},
      {"two fields are enough, blanks kept", "7\t  spaced name \n",
       json::array({{{"name", "  spaced name "}, {"description", "  spaced name "}}})},
      {"empty second field", "8\t\tmodule\n", json::array({{{"name", ""}, {"description", ""}}})},
      {"invalid UTF-8 replaced", "4\tmic\xff\tm\n",
       json::array({{{"name", "mic\xEF\xBF\xBD"}, {"description", "mic\xEF\xBF\xBD"}}})},
      {"nothing printed", "", json::array()},
  };
  FakePactl pactl("exit 1\n");
  TestServer srv;
  srv.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pactl.print(c.listing);
    auto r = get_audio_devices(srv);
    ASSERT_EQ(r.status, 200u) << r.body;
    json want = json::array({kDefaultAudioDevice});
    for (const auto& d : c.devices) want.push_back(d);
    // json compares objects without regard to key order, so this settles the values and the order
    // of the devices, and the text check below settles the key order of the first entry.
    EXPECT_EQ(json::parse(r.body), want);
    // Each entry's keys in their order.
    EXPECT_TRUE(r.body.starts_with(R"([{"name":"default","description":"System Default"})")) << r.body;
  }
}

TEST(StorageAudioDevices, FailingPactlWithNothingOnStandardOutputGivesTheDefaultAlone) {
  FakePactl pactl("echo 'Connection failure: Connection refused' >&2\nexit 1\n");
  TestServer srv;
  srv.start();
  auto r = get_audio_devices(srv);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"([{"name":"default","description":"System Default"}])");
}

// A program that cannot be started is an error, unlike one that runs and fails; the system's own
// text for it is looked for in the answer.
TEST(StorageAudioDevices, NoPactlAtAllIsAnError) {
  FakePactl none("", false);  // PATH holds only an empty directory
  TestServer srv;
  srv.start();
  auto r = get_audio_devices(srv);
  EXPECT_EQ(r.status, 500u);
  const std::string error = json::parse(r.body)["error"];
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
}

bool pactl_process_gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie waiting for a reaper other than the agent has ended too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state letter stands two places after the last ')', and the name in parentheses may itself
  // hold blanks or a ')'. In "4711 (sleep) Z 1" the ')' is at 11 and the Z at 13. An empty line,
  // from a process gone since the kill, gives false.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(StorageAudioDevices, HungPactlIsKilledWithItsChildrenAtTheTimeLimit) {
  TempDir marks;
  // $$ is the shell and $! its background sleep; wait keeps the shell alive, so both are running
  // when the limit strikes and both numbers are already on disk.
  FakePactl pactl("echo $$ > '" + (marks / "pid").string() + "'\nsleep 300 &\necho $! > '" +
                  (marks / "child").string() + "'\nwait\n");
  TestServer srv;
  srv.start();
  const auto start = std::chrono::steady_clock::now();
  auto r = get_audio_devices(srv);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":"pactl did not finish within 10 s"})");
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 30s);
  const int pid = std::stoi(read_file(marks / "pid"));
  const int child = std::stoi(read_file(marks / "child"));
  // The program itself has to be gone by the time the answer arrives, whereas its sleep is given
  // up to 100 times 20 ms, 2 s in all.
  EXPECT_TRUE(pactl_process_gone(pid));
  // The group's kill reaches the program's own children.
  for (int i = 0; i < 100 && !pactl_process_gone(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(pactl_process_gone(child));
}

// A headless sound server with one null sink, on a socket of its own.
struct HeadlessSoundServer {
  TempDir dir;
  std::unique_ptr<Process> proc;
  fs::path socket = dir / "pulse.sock";

  // True once the socket exists, false when the program is missing, exits early or has made no
  // socket after 200 times 25 ms, 5 s in all; the caller then skips its test.
  bool start() {
    std::map<std::string, std::string> env = {{"HOME", dir.path().string()}, {"XDG_RUNTIME_DIR", dir.path().string()}};
    if (const char* p = std::getenv("PATH")) env["PATH"] = p;
    const fs::path program = "/usr/bin/pulseaudio";
    if (!fs::exists(program)) return false;
    // -n leaves out the default startup script, so the null sink and the socket are all that is
    // asked for, and the idle time of -1 keeps the server from quitting before a client comes.
    proc = std::make_unique<Process>(
        std::vector<std::string>{program.string(), "--daemonize=no", "--exit-idle-time=-1", "-n",
                                 "--load=module-null-sink sink_name=testsink",
                                 "--load=module-native-protocol-unix socket=" + socket.string()},
        env, dir.path());
    for (int i = 0; i < 200; ++i) {
      if (fs::exists(socket)) return true;
      if (proc->wait_exit(25ms)) return false;
    }
    return false;
  }
  ~HeadlessSoundServer() {
    // Null when start() found no program. The process is ended here, before the members go, as its
    // socket lies in dir.
    if (proc) {
      proc->signal(SIGTERM);
      if (!proc->wait_exit(5s)) {
        proc->signal(SIGKILL);
        proc->wait_exit(5s);
      }
    }
  }
};

TEST(StorageAudioDevices, AgentListsTheRealSoundServersMonitorSource) {
  HeadlessSoundServer sound;
  if (!sound.start()) GTEST_SKIP() << "no headless sound server here";
  RunningAgent agent;
  agent.env["PULSE_SERVER"] = "unix:" + sound.socket.string();
  ASSERT_TRUE(agent.start());
  auto r = agent.request("GET", "/api/audio-devices");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto devices = json::parse(r.body);
  ASSERT_GE(devices.size(), 2u) << r.body;
  EXPECT_EQ(devices[0], kDefaultAudioDevice);
  // A sink called testsink brings a source called testsink.monitor; it is searched for, as its
  // place in the list is not fixed.
  EXPECT_NE(std::find(devices.begin(), devices.end(),
                      json{{"name", "testsink.monitor"}, {"description", "testsink.monitor (Desktop Audio)"}}),
            devices.end())
      << r.body;
}

TEST(StorageAudioDevices, AgentWithoutSoundServerListsTheDefaultAlone) {
  TempDir nowhere;
  RunningAgent agent;
  agent.env["PULSE_SERVER"] = "unix:" + (nowhere / "no.sock").string();
  agent.env["XDG_RUNTIME_DIR"] = nowhere.path().string();
  ASSERT_TRUE(agent.start());
  auto r = agent.request("GET", "/api/audio-devices");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"([{"name":"default","description":"System Default"}])");
}

}  // namespace
}  // namespace vantorel::test
