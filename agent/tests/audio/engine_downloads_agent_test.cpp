// The engine and model downloads of the assembled agent: a download cut off
// by the end of the process leaves no work folder (the orderly shutdown
// removes its own, the next start what a killed run left), and an answer
// that is not a whole model file is never installed.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <string>

#include "audio/engine_support.hpp"
#include "fakes/http_server.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/stream_server.hpp"
#include "fakes/tiktok_frames.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The work folders in `data` whose names start with `prefix`.
std::set<std::string> work_folders(const fs::path& data, const std::string& prefix) {
  std::set<std::string> out;
  for (const auto& n : entry_names(data))
    if (n.starts_with(prefix)) out.insert(n);
  return out;
}

// The bytes below `dir`, all files counted.
std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

struct Download {
  const char* name;
  const char* path;
  const char* body;
  const char* work_prefix;
};
constexpr Download kDownloads[] = {
    {"engine install", "/api/stt-engine/download", "", ".stt-install-"},
    {"model download", "/api/stt-engine/download-ggml", R"({"model":"tiny"})", ".ggml-download-"},
};

struct Stop {
  const char* name;
  int signal;
  // SIGINT is the orderly shutdown, which removes the folder itself; SIGTERM
  // and SIGKILL end the process at once, and the next start removes it.
  bool orderly;
};
constexpr Stop kStops[] = {{"SIGKILL", SIGKILL, false}, {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, true}};

TEST(InterruptedDownloads, LeaveNoWorkFolderBehind) {
  for (const Download& d : kDownloads) {
    for (const Stop& stop : kStops) {
      SCOPED_TRACE(std::string(d.name) + ", " + stop.name);
      FakeStreamServer stream;
      RunningAgent agent;
      // An answer of 100 MB at a byte a millisecond: still arriving when the agent ends.
      const std::string slow = stream.url() + "/drip?bytes=100000000&every_ms=1&gguf=1&file=";
      ASSERT_TRUE(agent.set_config("stt_engine_release_url", slow));
      ASSERT_TRUE(agent.set_config("stt_engine_archive_sha256", std::string(64, '0')));
      ASSERT_TRUE(agent.set_config("ggml_model_base_url", slow));
      ASSERT_TRUE(agent.start());
      const fs::path data = agent.dir.path() / "data";

      Client c(agent.port);
      std::vector<std::string> headers{"authorization: Bearer " + agent.token};
      if (*d.body) headers.push_back("content-type: application/json");
      c.send(request_text("POST", d.path, headers, d.body));
      ASSERT_TRUE(stream.wait_for_requests(1));
      ASSERT_TRUE(agent.poll([&] {
        auto folders = work_folders(data, d.work_prefix);
        return folders.size() == 1 && bytes_below(data / *folders.begin()) > 0;
      })) << agent.log();

      if (stop.orderly) {
        EXPECT_EQ(agent.stop(), 0);
        EXPECT_EQ(work_folders(data, "."), (std::set<std::string>{})) << agent.log();
        EXPECT_NE(agent.log().find("[stt] download stopped: the agent is shutting down"), std::string::npos)
            << agent.log();
      } else {
        agent.proc->signal(stop.signal);
        ASSERT_EQ(agent.proc->wait_exit(20s), -stop.signal);
        EXPECT_EQ(work_folders(data, d.work_prefix).size(), 1u);
        ASSERT_TRUE(agent.start());
        EXPECT_EQ(work_folders(data, "."), (std::set<std::string>{}));
        EXPECT_NE(agent.log().find("removed an interrupted download"), std::string::npos) << agent.log();
      }
    }
  }
}

// A folder of another name and a link named like a work folder are left
// alone by the start's clean-up.
TEST(InterruptedDownloads, TheStartRemovesOnlyTheWorkFolders) {
  RunningAgent agent;
  const fs::path data = agent.dir.path() / "data";
  const fs::path outside = agent.dir.path() / "outside";
  fs::create_directories(data / ".stt-install-Ab12Cd" / "unpacked");
  write_file(data / ".stt-install-Ab12Cd" / "unpacked" / "faster-whisper-xxl", "half");
  fs::create_directories(data / ".ggml-download-Xy34Zw");
  write_file(data / ".ggml-download-Xy34Zw" / "model.bin.part", "lmgg half");
  fs::create_directories(data / "_models" / "faster-whisper-tiny");
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "mine");
  fs::create_directory_symlink(outside, data / ".ggml-download-link00");
  ASSERT_TRUE(agent.start());
  EXPECT_EQ(work_folders(data, "."), (std::set<std::string>{".ggml-download-link00"}));
  EXPECT_TRUE(fs::is_directory(data / "_models" / "faster-whisper-tiny"));
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
}

// One agent against a model host whose answers the table sets: each is
// refused with a clear error and leaves nothing, and the retry that follows
// fetches the model again and installs it.
TEST(ModelAnswers, AnAnswerThatIsNotAWholeModelIsNotInstalledAndARetryFetchesAgain) {
  FakeHttpServer host;
  RunningAgent agent;
  ASSERT_TRUE(agent.set_config("ggml_model_base_url", host.url() + "/models"));
  ASSERT_TRUE(agent.start());
  const fs::path data = agent.dir.path() / "data";
  const std::string model_body = "lmgg" + std::string(100'000, 'w');
  const auto zipped = tiktok_frames::gzip(tiktok::as_bytes(model_body));

  struct Case {
    const char* name;
    FakeResponse answer;
    std::string error;
  };
  FakeResponse compressed;
  compressed.body.assign(zipped.begin(), zipped.end());
  compressed.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Encoding", "gzip"}};
  const std::string not_a_model =
      "download failed: the answer is not a whisper.cpp model (no GGML or GGUF header); "
      "the model was not kept";
  const Case cases[] = {
      {"an error text answered with 200", FakeResponse::text(200, "Entry not found"), not_a_model},
      {"an error page", FakeResponse::html(200, "<!doctype html><title>Not here</title>"), not_a_model},
      {"an empty answer", FakeResponse::text(200, ""), not_a_model},
      {"shorter than a header", FakeResponse::text(200, "lmg"), not_a_model},
      {"the header of another format", FakeResponse::text(200, "ggjt" + std::string(5000, 'x')), not_a_model},
      {"the magic in the wrong byte order", FakeResponse::text(200, "ggml" + std::string(5000, 'x')), not_a_model},
      {"another size than announced", compressed,
       "download failed: received 100004 bytes where the server announced " + std::to_string(zipped.size()) +
           "; the model was not kept"},
  };
  const char* good_heads[] = {"lmgg", "GGUF"};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_requests();
    host.route("GET", "/models/ggml-base.bin", [answer = c.answer](const FakeRequest&) { return answer; });
    auto refused = agent.request("POST", "/api/stt-engine/download-ggml", R"({"model":"base"})");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(json::parse(refused.body).value("error", ""), c.error) << refused.body;
    EXPECT_EQ(work_folders(data, "."), (std::set<std::string>{}));
    EXPECT_EQ(work_folders(data, "ggml-"), (std::set<std::string>{}));
    EXPECT_EQ(agent.get_json("/api/stt-engine/models")["ggml_downloaded"], json::array());

    const std::string good = std::string(good_heads[round++ % 2]) + " model of " + c.name;
    host.route("GET", "/models/ggml-base.bin", [good](const FakeRequest&) { return FakeResponse::text(200, good); });
    auto retried = agent.request("POST", "/api/stt-engine/download-ggml", R"({"model":"base"})");
    EXPECT_EQ(json::parse(retried.body), (json{{"ok", true}, {"model", "base"}})) << retried.body;
    EXPECT_EQ(read_file(data / "ggml-base.bin"), good);
    EXPECT_EQ(host.requests_to("/models/ggml-base.bin").size(), 2u);
    EXPECT_EQ(agent.get_json("/api/stt-engine/models")["ggml_downloaded"], json{"base"});
    fs::remove(data / "ggml-base.bin");
  }
}

}  // namespace
}  // namespace vantorel::test
