// The model routes: the listing, the prefetch through a fake engine that
// records how it was run, and the whisper.cpp model download against a fake
// model host (a big one through the assembled agent, with its memory watched).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/engine_support.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/stream_server.hpp"
#include "fakes/tls.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Base of the model tests: a started server with its data directory and captured logs. The derived
// fixtures call this SetUp first and then add a fake engine or a fake model host.
class SttModels : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }
  fs::path data() const { return fs::path(current_config(*srv.state)->data_dir); }

  // Always sends a JSON content type. A test of a request without one has to call fetch directly.
  Response post(const std::string& path, const std::string& body) {
    return fetch(srv.port, "POST", path, {bearer(), "content-type: application/json"}, body);
  }
  json models() { return json::parse(fetch(srv.port, "GET", "/api/stt-engine/models", {bearer()}).body); }

  TestServer srv;
  LogCapture logs;
};

TEST_F(SttModels, ListingTakesOnlyTheEngineModelsAndFinishedModelFiles) {
  // With nothing downloaded both keys are still there and hold empty arrays, not null.
  EXPECT_EQ(models(), (json{{"downloaded", json::array()}, {"ggml_downloaded", json::array()}}));

  // One model is a folder and the next a plain file, and both are listed. The name is what follows
  // "faster-whisper-", so silero_vad.onnx and whisper-tiny drop out.
  fs::create_directories(data() / "_models" / "faster-whisper-small.en");
  write_file(data() / "_models" / "faster-whisper-base", "");
  write_file(data() / "_models" / "silero_vad.onnx", "");
  write_file(data() / "_models" / "whisper-tiny", "");
  for (const char* name :
       {"ggml-base.en.bin", "ggml-tiny.bin", "ggml-base.en.bin.part", "whisper-base.bin", "ggml-large-v3.bin.tmp"})
    write_file(data() / name, "x");
  // What an unfinished download leaves: a hidden folder, never a model name.
  fs::create_directories(data() / ".ggml-download-abc123");
  write_file(data() / ".ggml-download-abc123" / "model.bin", "partial");
  // The lists come back sorted: "base" precedes "small.en" although small.en was created first. Of
  // the ggml files only those with both the "ggml-" prefix and a final ".bin" count, which shuts
  // out the .part and .tmp names.
  EXPECT_EQ(models(), (json{{"downloaded", {"base", "small.en"}}, {"ggml_downloaded", {"base.en", "tiny"}}}));
}

// A fake engine in the data directory that records its arguments, two
// variables of its environment and the test sound it was given.
class SttPrefetch : public SttModels {
protected:
  // TMPDIR is set when the members are constructed, so it is in place before SttModels::SetUp
  // starts the server. The folder it names is made here, before any request needs it.
  void SetUp() override {
    SttModels::SetUp();
    fs::create_directories(tmp);
  }

  // The script empties the record file first, so recorded() shows only the latest run. It then
  // writes one line per argument, two lines of environment and the size of the file named by the
  // last argument. The tail decides what the engine prints and, through its last command, its exit
  // code.
  void install_engine(const std::string& tail = "echo transcribed\necho note >&2\n") {
    const fs::path engine = data() / "faster-whisper-xxl";
    write_file(engine,
               "#!/bin/sh\n"
               ": > " +
                   record.string() +
                   "\n"
                   "for a in \"$@\"; do echo \"arg:$a\" >> " +
                   record.string() +
                   "; done\n"
                   "echo \"GLIBC_TUNABLES=$GLIBC_TUNABLES\" >> " +
                   record.string() +
                   "\n"
                   "echo \"CUDA_FORCE_PTX_JIT=$CUDA_FORCE_PTX_JIT\" >> " +
                   record.string() +
                   "\n"
                   "for a in \"$@\"; do last=\"$a\"; done\n"
                   "echo \"wav_bytes:$(wc -c < \"$last\")\" >> " +
                   record.string() + "\n" + tail);
    ::chmod(engine.c_str(), 0755);
  }

  // Gives an empty list when the engine never ran, since a missing file simply yields no lines.
  std::vector<std::string> recorded() {
    std::vector<std::string> lines;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Has to stay ahead of the three members below, which are initialised from its path in the order
  // of declaration.
  TempDir scratch;
  fs::path tmp = scratch.path() / "tmp";
  fs::path record = scratch.path() / "engine-run.txt";
  ScopedEnv tmpdir{"TMPDIR", (scratch.path() / "tmp").string()};
};

TEST_F(SttPrefetch, RunsTheEngineOnceWithTheNameAsSentAndRemovesTheTestSound) {
  install_engine();
  struct Case {
    std::string body, model;
  };
  // A missing or null model falls back to small.en. Mixed case is accepted and handed on
  // unchanged. The language "de" has no effect, as the engine is still told "en". A one-element
  // array is read as an object whose first field is the model.
  for (const Case& c : {Case{"{}", "small.en"}, Case{R"({"model":null})", "small.en"},
                        Case{R"({"model":"Small.EN","language":"de"})", "Small.EN"}, Case{R"(["tiny"])", "tiny"},
                        Case{R"({"model":"DEEPDML/faster-whisper-large-v3-turbo-ct2"})",
                             "DEEPDML/faster-whisper-large-v3-turbo-ct2"}}) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/stt-engine/prefetch", c.body);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"model", c.model}}));
    auto lines = recorded();
    // Eight arguments, two environment lines and one size line make 11. More would mean extra
    // arguments; a second run would not show, because the script starts the record afresh.
    ASSERT_EQ(lines.size(), 11u) << testing::PrintToString(lines);
    const std::vector<std::string> args(lines.begin(), lines.begin() + 7);
    EXPECT_EQ(args, (std::vector<std::string>{"arg:--model", "arg:" + c.model, "arg:--language", "arg:en",
                                              "arg:--output_format", "arg:text", "arg:--"}));
    // Drops the "arg:" prefix. The sound file is the eighth argument and follows "--", so its path
    // cannot be taken for an option.
    const fs::path wav = lines[7].substr(4);
    EXPECT_EQ(wav.filename(), "_vantorel_model_test.wav");
    // A private folder of its own in the temporary directory, not a fixed name there.
    EXPECT_EQ(wav.parent_path().parent_path(), tmp);
    EXPECT_TRUE(wav.parent_path().filename().string().starts_with("vantorel-prefetch-"));
    EXPECT_EQ(lines[8], "GLIBC_TUNABLES=glibc.rtld.execstack=2");
    EXPECT_EQ(lines[9], "CUDA_FORCE_PTX_JIT=1");
    // One second of 16 kHz mono 16-bit sound and its header.
    const long wav_bytes = std::stol(lines[10].substr(10));
    // 16000 samples of 2 bytes are 32000, plus a 44-byte WAV header gives 32044. The upper limit
    // leaves room for a somewhat longer header but not for noticeably more sound.
    EXPECT_GE(wav_bytes, 32044);
    EXPECT_LT(wav_bytes, 32300);
    EXPECT_EQ(entry_names(tmp), std::set<std::string>{}) << "the test sound's folder was left behind";
    EXPECT_TRUE(logs.contains("[stt] prefetching model: " + c.model));
    // The default tail prints "transcribed" and "note", each with a newline, which makes 12 bytes
    // on stdout and 5 on stderr.
    EXPECT_TRUE(logs.contains("[stt] model '" + c.model + "' ready (stdout: 12 bytes, stderr: 5 bytes)"));
  }
}

TEST_F(SttPrefetch, RefusalsAndEngineFailures) {
  struct Case {
    std::string name;
    bool engine;
    std::string engine_tail;
    std::string body;
    unsigned status;
    std::string error;
  };
  // The first case is wrong in two ways and reports the missing engine, so that check comes before
  // the one on the name. A blank after "tiny" is not trimmed away. The failing engine's message
  // carries its whole stderr, both lines with their newlines.
  const std::vector<Case> cases{
      {"no engine, unknown name", false, "", R"({"model":"huge"})", 400, "faster-whisper-xxl not installed"},
      {"unknown name", true, "", R"({"model":"huge"})", 400, "unknown model: huge"},
      {"empty name", true, "", R"({"model":""})", 400, "unknown model: "},
      {"name with a blank", true, "", R"({"model":"tiny "})", 400, "unknown model: tiny "},
      {"engine fails", true, "echo 'no such model' >&2\nexit 3\n", R"({"model":"tiny"})", 500,
       "model prefetch failed: note\nno such model\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without engine and record, so a record found afterwards was written by this
    // case. Removing a file that is not there is no error for fs::remove.
    fs::remove(data() / "faster-whisper-xxl");
    fs::remove(record);
    if (c.engine) install_engine("echo note >&2\n" + c.engine_tail);
    auto r = post("/api/stt-engine/prefetch", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), (json{{"error", c.error}}));
    if (c.status == 400) {
      EXPECT_FALSE(fs::exists(record)) << "the engine ran";
    }
    EXPECT_EQ(entry_names(tmp), std::set<std::string>{});
  }
  // Bodies the reader refuses never reach the route.
  EXPECT_EQ(post("/api/stt-engine/prefetch", R"({"model":5})").status, 422u);
  // An array with one element is accepted in the test above, so it is the second element that gets
  // this one refused.
  EXPECT_EQ(post("/api/stt-engine/prefetch", R"(["tiny","base"])").status, 400u);
  // Goes round post() because that helper would add the content type whose absence is tested here.
  EXPECT_EQ(fetch(srv.port, "POST", "/api/stt-engine/prefetch", {bearer()}).status, 415u);
}

TEST_F(SttPrefetch, EngineThatCannotStartIsReported) {
  // Present (so it counts as installed) but not executable.
  write_file(data() / "faster-whisper-xxl", "not a program");
  // The installed check asks only for presence and lets the request through, so the error comes
  // from the attempt to start the file. By then the test sound may exist, hence the check on the
  // temporary folder below.
  auto r = post("/api/stt-engine/prefetch", "{}");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(json::parse(r.body)["error"], "CLI failed: Permission denied");
  EXPECT_EQ(entry_names(tmp), std::set<std::string>{});
}

class SttGgml : public SttModels {
protected:
  void SetUp() override {
    SttModels::SetUp();
    // The server is already running and no reload follows, so these tests depend on the address
    // being looked up after the start. Its closing slash must not be doubled in the requested
    // path.
    base_env.emplace("VANTOREL_GGML_MODEL_BASE_URL", host.url() + "/models/resolve/main/");
  }
  FakeHttpServer host;
  std::optional<ScopedEnv> base_env;
};

TEST_F(SttGgml, DownloadsOnceAndKeepsTheNameAsSent) {
  host.route("GET", "/models/resolve/main/ggml-base.en.bin",
             [](const FakeRequest&) { return FakeResponse::text(200, "lmgg base model bytes"); });
  // The two bodies differ, so the checks below can tell whether each name really got its own file.
  host.route("GET", "/models/resolve/main/ggml-BASE.EN.bin",
             [](const FakeRequest&) { return FakeResponse::text(200, "GGUF other bytes"); });
  auto r = post("/api/stt-engine/download-ggml", "{}");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"model", "base.en"}}));
  EXPECT_EQ(read_file(data() / "ggml-base.en.bin"), "lmgg base model bytes");
  EXPECT_TRUE(logs.contains("[stt] downloading ggml model: base.en from " + host.url() +
                            "/models/resolve/main/ggml-base.en.bin"));
  // The size is given in whole megabytes, so a body of 21 bytes shows as 0.
  EXPECT_TRUE(logs.contains("[stt] ggml model 'base.en' downloaded (0 MB)"));

  auto again = post("/api/stt-engine/download-ggml", R"({"model":"base.en"})");
  EXPECT_EQ(json::parse(again.body), (json{{"ok", true}, {"model", "base.en"}, {"message", "already downloaded"}}));
  EXPECT_EQ(host.request_count(), 1u);

  // Names that differ only in case are separate models with separate files, so base.en being
  // present does not answer this request.
  auto upper = post("/api/stt-engine/download-ggml", R"({"model":"BASE.EN"})");
  EXPECT_EQ(json::parse(upper.body), (json{{"ok", true}, {"model", "BASE.EN"}}));
  EXPECT_EQ(read_file(data() / "ggml-BASE.EN.bin"), "GGUF other bytes");
  EXPECT_EQ(entries_besides_database(data()), (std::set<std::string>{"ggml-BASE.EN.bin", "ggml-base.en.bin"}));
  // Capitals sort before small letters in byte order, which puts BASE.EN first.
  EXPECT_EQ(models()["ggml_downloaded"], (json{"BASE.EN", "base.en"}));
}

TEST_F(SttGgml, FailedDownloadsLeaveNothingThatCountsAsAModel) {
  host.route("GET", "/models/resolve/main/ggml-tiny.bin",
             [](const FakeRequest&) { return FakeResponse::text(404, "Entry not found"); });
  host.route("GET", "/models/resolve/main/ggml-small.bin", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, std::string(200000, 'm'));
    // The transfer breaks off before the body is complete, so the status is 200 but the download
    // must still count as failed. What follows "download failed: " is left open in the case below.
    r.cut_off = true;
    return r;
  });
  struct Case {
    std::string body;
    unsigned status;
    std::string error;  // its start
  };
  for (const Case& c :
       {Case{R"({"model":"tiny"})", 500, "download failed: HTTP 404 Not Found"},
        Case{R"({"model":"small"})", 500, "download failed: "}, Case{R"({"model":"huge"})", 400, "unknown model: huge"},
        Case{R"({"model":""})", 400, "unknown model: "}}) {
    SCOPED_TRACE(c.body);
    auto r = post("/api/stt-engine/download-ggml", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(json::parse(r.body).value("error", "").starts_with(c.error)) << r.body;
    // Checked after each case, so a partial file or temporary folder is pinned on the request that
    // left it.
    EXPECT_EQ(entries_besides_database(data()), std::set<std::string>{});
  }
  EXPECT_EQ(models()["ggml_downloaded"], json::array());
}

TEST_F(SttGgml, SecondDownloadOfTheSameFileWhileOneRunsIsRefused) {
  host.route("GET", "/models/resolve/main/ggml-tiny.bin", [](const FakeRequest&) {
    FakeResponse r = FakeResponse::text(200, "lmgg tiny model");
    // Keeps the first download open while the other two requests are made.
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  host.route("GET", "/models/resolve/main/ggml-base.bin",
             [](const FakeRequest&) { return FakeResponse::text(200, "GGUF base model"); });
  Response first;
  std::thread t([&] { first = post("/api/stt-engine/download-ggml", R"({"model":"tiny"})"); });
  // The first request has to be at the host before the second is sent, or it would be open which
  // of the two is refused.
  ASSERT_TRUE(host.wait_for_requests(1));
  auto second = post("/api/stt-engine/download-ggml", R"({"model":"tiny"})");
  // Another model is not held up.
  auto other = post("/api/stt-engine/download-ggml", R"({"model":"base"})");
  t.join();
  EXPECT_EQ(second.status, 409u);
  // The conflict names the file, since the guard is per file: base goes through while tiny is
  // still held.
  EXPECT_EQ(json::parse(second.body)["error"], "conflict: a download of ggml-tiny.bin is already running");
  EXPECT_EQ(other.status, 200u);
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(read_file(data() / "ggml-tiny.bin"), "lmgg tiny model");
}

// A model of 1.5 GB through the assembled agent from a fast local stream:
// written as it arrives, so the agent's memory stays flat; a stream that
// breaks off halfway installs nothing and leaves no temporary file.
TEST(SttGgmlLarge, BigModelStreamsToDiskAndACutOffOneLeavesNothing) {
  constexpr std::uint64_t kBytes = 1'500'000'000;
  FakeStreamServer stream;
  RunningAgent agent;
  // The host is chosen by the stored setting; the file name arrives as the
  // last query value, which the stream server ignores.
  ASSERT_TRUE(agent.set_config("ggml_model_base_url",
                               stream.url() + "/source?bytes=" + std::to_string(kBytes) + "&gguf=1&file="));
  ASSERT_TRUE(agent.start());
  // A peak never falls, so it is read once before the download and the growth is charged to it.
  const long before = peak_resident_kib(agent.proc->pid());
  // Uses a client of its own with a wait of three minutes, because the reply comes only when the
  // whole file has been written.
  auto big = [&](const std::string& body) {
    Client c(agent.port);
    c.send(request_text("POST", "/api/stt-engine/download-ggml",
                        {"authorization: Bearer " + agent.token, "content-type: application/json"}, body));
    return c.read_response(false, std::chrono::minutes(3));
  };
  auto r = big(R"({"model":"large-v3"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const fs::path model = agent.dir.path() / "data" / "ggml-large-v3.bin";
  EXPECT_EQ(fs::file_size(model), kBytes);
  {
    std::ifstream in(model, std::ios::binary);
    char head[4] = {};
    in.read(head, sizeof head);
    EXPECT_EQ(std::string(head, sizeof head), "GGUF");
    // Byte 4 is the first after the "GGUF" mark, kBytes - 1 the last of the file and the other
    // lies between. Together they show lost or shifted data without reading 1.5 GB back.
    for (std::uint64_t at : {std::uint64_t{4}, std::uint64_t{123'456'789}, kBytes - 1}) {
      in.seekg(static_cast<std::streamoff>(at));
      EXPECT_EQ(static_cast<char>(in.get()), FakeStreamServer::pattern_byte(at)) << at;
    }
  }
  EXPECT_EQ(stream.requests().back().target,
            "/source?bytes=" + std::to_string(kBytes) + "&gguf=1&file=/ggml-large-v3.bin");
  // 1,500,000,000 / 1,048,576 is about 1430.5, and the log cuts the fraction off instead of
  // rounding up to 1431.
  EXPECT_NE(agent.log().find("[stt] ggml model 'large-v3' downloaded (1430 MB)"), std::string::npos);
  const long after = peak_resident_kib(agent.proc->pid());
  if (kPeakMemoryTellsWhatIsHeld) {
    // The limit is 128 MiB in KiB. Holding the whole body would add about 1,464,800 KiB, so it is
    // far exceeded if the download is collected in memory.
    EXPECT_LT(after - before, 128 * 1024) << "peak resident set grew from " << before << " to " << after << " KiB";
  }
  // Otherwise the next request would be answered with "already downloaded", and the search for
  // leftovers would find this file.
  fs::remove(model);

  // Changes the setting under the running agent. The stream now stops after 750,000,000 bytes
  // while still being asked for 1,500,000,000.
  ASSERT_TRUE(agent.set_config("ggml_model_base_url", stream.url() + "/source?bytes=" + std::to_string(kBytes) +
                                                          "&drop_at=" + std::to_string(kBytes / 2) + "&gguf=1&file="));
  auto cut = big(R"({"model":"large-v3"})");
  EXPECT_EQ(cut.status, 500u);
  EXPECT_TRUE(json::parse(cut.body).value("error", "").starts_with("download failed: ")) << cut.body;
  for (const auto& n : entry_names(agent.dir.path() / "data")) {
    EXPECT_FALSE(n.starts_with("ggml-")) << n;
    EXPECT_FALSE(n.starts_with(".ggml-download-")) << n;
  }
}

}  // namespace
}  // namespace vantorel::test
