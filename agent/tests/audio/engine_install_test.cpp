// The engine's status and install routes against a fake release host that
// serves real 7z archives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include "audio/engine_support.hpp"
#include "db/sqlite.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/running_agent.hpp"
#include "fakes/tls.hpp"
#include "server/server_fixture.hpp"

namespace vantorel::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every test gets a started server, a fake release host and a log capture. A test builds an
// archive, registers its bytes on the host, stores its digest with use_host and calls install.
// Nothing clears the log capture between the cases of one test, so log checks see what earlier
// cases wrote as well.
class SttInstall : public ::testing::Test {
protected:
  void SetUp() override { srv.start(); }

  fs::path data() const { return fs::path(current_config(*srv.state)->data_dir); }

  // Points the install at the fake host through the environment (the
  // setting's default) and sets the digest row.
  void use_host(const std::string& sha256) {
    // The variable is set before set_row, which ends with a reload of the settings. On a repeated
    // call emplace first destroys the old ScopedEnv and then makes the new one. The address ends
    // in a slash here, and the install test expects no doubled slash in the path it requests.
    release_env.emplace("VANTOREL_STT_ENGINE_RELEASE_URL", host.url() + kReleasePath + "/");
    set_row("stt_engine_archive_sha256", sha256);
  }

  // Writes straight to the config table and then reloads, because the server is already running by
  // then. INSERT OR REPLACE lets a loop store a new value for the same key on each pass. An empty
  // value is stored as a row, which is how the case without a digest is made. A failed ASSERT
  // leaves only this helper, not the calling test.
  void set_row(const std::string& key, const std::string& value) {
    auto c = open_state_db(*srv.state);
    ASSERT_TRUE(c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value));
    reload_settings(*srv.state);
  }

  // Blocks until the route has answered, so a test that needs two installs at once has to run one
  // of them on a thread.
  Response install() { return post("/api/stt-engine/download"); }
  Response post(const std::string& path) { return fetch(srv.port, "POST", path, {bearer()}); }
  json status() { return json::parse(fetch(srv.port, "GET", "/api/stt-engine/status", {bearer()}).body); }

  // Nothing of an install is in the data directory.
  void expect_nothing_installed() {
    // Comparing whole sets makes a failure print the name of whatever was left behind.
    EXPECT_EQ(entries_besides_database(data()), std::set<std::string>{}) << "data directory holds more than before";
  }

  TestServer srv;
  FakeHttpServer host;
  std::optional<ScopedEnv> release_env;
  LogCapture logs;
};

TEST_F(SttInstall, InstallsProgramDataAndLibrariesAndKeepsNothingElse) {
  const auto archive = build_engine_archive(srv.dir.path(), "Faster-Whisper-XXL_r245.4_linux");
  serve_archive(host, archive.bytes);
  use_host(archive.sha256);
  // An older data folder is replaced, not merged.
  fs::create_directories(data() / "_xxl_data");
  // The new archive has no stale.txt, so finding it after the install would mean the old folder
  // was merged.
  write_file(data() / "_xxl_data" / "stale.txt", "old");

  auto r = install();
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string program = (data() / "faster-whisper-xxl").string();
  EXPECT_EQ(json::parse(r.body), (json{{"ok", true}, {"message", "installed"}, {"path", program}}));
  EXPECT_EQ(file_mode(program), 0755u);
  EXPECT_EQ(read_file(program), kEngineScriptText);
  EXPECT_EQ(read_file(data() / "_xxl_data" / "vocab.txt"), "new vocabulary\n");
  EXPECT_FALSE(fs::exists(data() / "_xxl_data" / "stale.txt"));
  EXPECT_EQ(read_file(data() / "libx.so.1"), "library one");
  EXPECT_EQ(read_file(data() / "libx.so"), "library");
  // No archive, no unpacked folder, no notes, no scratch folder.
  EXPECT_EQ(entries_besides_database(data()),
            (std::set<std::string>{"_xxl_data", "faster-whisper-xxl", "libx.so", "libx.so.1"}));

  auto seen = host.requests();
  // Exactly one request: the install neither probes the address first nor fetches the archive
  // twice.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, std::string(kReleasePath) + "/" + kEngineArchiveName);
  EXPECT_TRUE(
      logs.contains("downloading faster-whisper-xxl from " + host.url() + kReleasePath + "/" + kEngineArchiveName));
  EXPECT_TRUE(logs.contains(std::string("extracting ") + kEngineArchiveName + " to " + data().string()));
  EXPECT_TRUE(logs.contains("faster-whisper-xxl installed at " + program));
  EXPECT_FALSE(logs.contains("trying 7z CLI fallback"));

  EXPECT_EQ(status(), (json{{"installed", true}, {"path", program}}));
  // The program is in place now, so the answer changes from "installed" to "already installed"
  // with the same path, and the host's count stays at 1.
  auto again = install();
  EXPECT_EQ(json::parse(again.body), (json{{"ok", true}, {"message", "already installed"}, {"path", program}}));
  EXPECT_EQ(host.request_count(), 1u) << "the second install went to the host";
}

TEST_F(SttInstall, TopFolderWithoutTheReleaseNameAndTheCommandFallbackInstallAlike) {
  struct Case {
    std::string top, method;
    bool fallback;
  };
  // Deflate64 is a method the in-process reader lacks: the 7z command unpacks it.
  for (const Case& c :
       {Case{"Faster-Whisper-XXL", "LZMA2", false}, Case{"Faster-Whisper-XXL_r245.4_linux", "Deflate64", true}}) {
    SCOPED_TRACE(c.top + " " + c.method);
    // Without this the second pass would find the program of the first, answer "already installed"
    // and never touch the new archive.
    for (const auto& n : entries_besides_database(data())) fs::remove_all(data() / n);
    const auto archive = build_engine_archive(srv.dir.path(), c.top, c.method);
    serve_archive(host, archive.bytes);
    // Each pass builds a different archive, so the stored digest has to be replaced along with the
    // served bytes.
    use_host(archive.sha256);
    auto r = install();
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], "installed");
    EXPECT_EQ(file_mode(data() / "faster-whisper-xxl"), 0755u);
    EXPECT_EQ(entries_besides_database(data()),
              (std::set<std::string>{"_xxl_data", "faster-whisper-xxl", "libx.so", "libx.so.1"}));
    // The count covers the whole test, so the case without fallback has to come first: a warning
    // from an earlier Deflate64 pass would still be counted and make it fail.
    EXPECT_EQ(logs.count_at("warn", "libarchive extraction failed: ") > 0, c.fallback) << logs.dump();
    if (c.fallback) {
      EXPECT_TRUE(logs.contains(", trying 7z CLI fallback"));
    }
  }
}

TEST_F(SttInstall, FailuresAnswer500AndLeaveNothingBehind) {
  const auto good = build_engine_archive(srv.dir.path(), "Faster-Whisper-XXL_r245.4_linux");
  // An empty top folder puts the program at the root of the archive. The digest matches, so the
  // install gets as far as unpacking and fails while looking for the program.
  const auto flat = build_engine_archive(srv.dir.path(), "");
  // The first entry is a well-formed program and only the second climbs out, so this also shows
  // that a good entry ahead of a bad one is not left installed.
  const auto climbing = write_hand_archive(
      {{"Faster-Whisper-XXL_r245.4_linux/faster-whisper-xxl", "x", ""}, {"../outside.txt", "escaped", ""}});
  const auto linked = write_hand_archive({{"Faster-Whisper-XXL_r245.4_linux/faster-whisper-xxl", "", "/etc/passwd"}});
  const auto absolute = write_hand_archive({{"/tmp/vantorel-absolute-entry.txt", "escaped", ""}});
  struct Case {
    std::string name;
    std::string served;  // empty: the host answers 404
    std::string digest;
    std::string message;  // the start of the error
  };
  // 64 hex digits have the form of a SHA-256 digest, so this value gets past the format check and
  // fails only in the comparison with the downloaded bytes. "xyz" in a later case stops at the
  // format check.
  const std::string wrong_digest(64, 'a');
  const std::vector<Case> cases{
      {"wrong digest", good.bytes, wrong_digest,
       "archive checksum mismatch: expected SHA-256 " + wrong_digest + ", got " + good.sha256},
      {"no digest set", good.bytes, "", "stt_engine_archive_sha256 is not set"},
      {"digest not hex", good.bytes, "xyz", "stt_engine_archive_sha256 is not a SHA-256 digest"},
      {"not on the host", "", good.sha256, "download returned HTTP 404 Not Found"},
      {"program at the top level", flat.bytes, flat.sha256,
       "could not find extracted binary in expected subdirectories"},
      {"entry climbing out", climbing.bytes, climbing.sha256,
       "archive refused: archive entry leaves the extraction folder: ../outside.txt"},
      {"absolute entry", absolute.bytes, absolute.sha256,
       "archive refused: archive entry leaves the extraction folder: /tmp/vantorel-absolute-entry.txt"},
      {"link out of the folder", linked.bytes, linked.sha256, "archive refused: archive link points out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.clear_requests();
    // All cases share one path, so each registration has to take the place of the one before.
    // Otherwise the 404 case would be served the previous archive.
    if (c.served.empty())
      host.route("GET", std::string(kReleasePath) + "/" + kEngineArchiveName,
                 [](const FakeRequest&) { return FakeResponse::text(404, "Not Found"); });
    else
      serve_archive(host, c.served);
    use_host(c.digest);
    auto r = install();
    EXPECT_EQ(r.status, 500u);
    // A reply without an "error" key gives an empty string here, which fails the prefix check with
    // a readable message instead of throwing.
    const std::string error = json::parse(r.body).value("error", "");
    EXPECT_TRUE(error.starts_with(c.message)) << error;
    expect_nothing_installed();
    // An entry unpacked directly into the data directory would escape to this place. One that
    // escapes from a folder inside the data directory would land in the directory itself, where
    // expect_nothing_installed sees it.
    EXPECT_FALSE(fs::exists(data().parent_path() / "outside.txt"));
    EXPECT_FALSE(fs::exists("/tmp/vantorel-absolute-entry.txt"));
    EXPECT_EQ(status(), (json{{"installed", false}, {"path", ""}}));
  }
  // A refused archive never goes on to the command, and no digest means no download.
  EXPECT_FALSE(logs.contains("trying 7z CLI fallback")) << logs.dump();
}

TEST_F(SttInstall, StoredSettingWinsOverTheEnvironment) {
  const auto archive = build_engine_archive(srv.dir.path(), "Faster-Whisper-XXL_r245.4_linux");
  serve_archive(host, archive.bytes);
  // This host has no archive and serves only to be counted. If the environment won, the request
  // would arrive here, and the digest of 64 'b's would not match the archive either.
  FakeHttpServer elsewhere;
  ScopedEnv env_url("VANTOREL_STT_ENGINE_RELEASE_URL", elsewhere.url() + kReleasePath);
  ScopedEnv env_digest("VANTOREL_STT_ENGINE_ARCHIVE_SHA256", std::string(64, 'b'));
  set_row("stt_engine_release_url", host.url() + kReleasePath);
  set_row("stt_engine_archive_sha256", archive.sha256);
  auto r = install();
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(elsewhere.request_count(), 0u);
  EXPECT_EQ(host.request_count(), 1u);
}

TEST_F(SttInstall, SecondInstallWhileOneRunsIsRefused) {
  const auto archive = build_engine_archive(srv.dir.path(), "Faster-Whisper-XXL_r245.4_linux");
  // The handler keeps its own copy of the bytes, because the host belongs to the fixture and
  // outlives the locals of this test.
  const std::string bytes = archive.bytes;
  host.route("GET", std::string(kReleasePath) + "/" + kEngineArchiveName, [bytes](const FakeRequest&) {
    FakeResponse r;
    r.body = bytes;
    // The delay holds the first install in its download long enough for the second request to
    // arrive while it runs.
    r.delay = std::chrono::milliseconds(1500);
    return r;
  });
  use_host(archive.sha256);
  Response first;
  std::thread t([&] { first = install(); });
  // Waiting until the host has seen the first request makes sure that the first install is under
  // way. Without it the second could win the race and the roles would swap.
  ASSERT_TRUE(host.wait_for_requests(1));
  auto second = install();
  // `first` is written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(json::parse(second.body)["error"], "conflict: an install of faster-whisper-xxl is already running");
  EXPECT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(host.request_count(), 1u);
}

TEST(SttEngineStatus, ConfiguredCommandCountsOnlyWhenItNamesTheEngineAndExists) {
  TempDir tmp;
  // The engine's name is in the folder and the program is just called "run", so the whole
  // configured path has to be looked at, not only its last part. whisper-cli is the opposite case:
  // it exists but lacks the name.
  const fs::path existing = tmp.path() / "faster-whisper-r2" / "run";
  fs::create_directories(existing.parent_path());
  write_file(existing, "#!/bin/sh\n");
  write_file(tmp.path() / "whisper-cli", "#!/bin/sh\n");
  struct Case {
    std::string cli;
    json expected;
  };
  const std::vector<Case> cases{
      {existing.string(), json{{"installed", true}, {"path", existing.string()}}},
      {(tmp.path() / "faster-whisper-missing").string(), json{{"installed", false}, {"path", ""}}},
      {(tmp.path() / "whisper-cli").string(), json{{"installed", false}, {"path", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cli);
    ServerSetup setup;
    const std::string cli = c.cli;
    // The command path goes in through the setup, before the server is built, so each case needs a
    // server of its own and the shared fixture does not fit.
    setup.configure = [cli](Config& cfg) { cfg.whisper_cli_path = cli; };
    TestServer srv(setup);
    srv.start();
    auto r = fetch(srv.port, "GET", "/api/stt-engine/status", {bearer()});
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(json::parse(r.body), c.expected);
  }
}

// The command fallback as the assembled agent runs it, with the search path
// it was started with.
TEST(SttInstallFallback, CommandMissingOrFailingEndsTheInstall) {
  struct Case {
    std::string name;
    std::string fake_7z;  // a script put on the search path; empty: no 7z at all
    std::string message;
  };
  const std::vector<Case> cases{
      {"no 7z", "",
       "7z extraction failed and 7z CLI not available: No such file or directory. Install p7zip-full (Linux) or "
       "7-Zip (Windows)"},
      {"7z fails", "#!/bin/sh\nexit 2\n", "7z CLI extraction failed with exit code Some(2)"},
      {"7z killed", "#!/bin/sh\nkill -9 $$\n", "7z CLI extraction failed with exit code None"},
  };
  TempDir work;
  // Deflate64 makes the in-process reader fail, so every case below reaches the 7z command.
  const auto archive = build_engine_archive(work.path(), "Faster-Whisper-XXL_r245.4_linux", "Deflate64");
  FakeHttpServer host;
  serve_archive(host, archive.bytes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningAgent agent;
    const fs::path bin = agent.dir.path() / "bin";
    fs::create_directories(bin);
    if (!c.fake_7z.empty()) {
      write_file(bin / "7z", c.fake_7z);
      ::chmod((bin / "7z").c_str(), 0755);
    }
    // The search path holds nothing but this folder, so a 7z installed on the machine cannot be
    // picked up. The scripts still run: they name /bin/sh in full and use only exit and kill,
    // which the shell has built in.
    agent.env["PATH"] = bin.string();
    agent.env["VANTOREL_STT_ENGINE_RELEASE_URL"] = host.url() + kReleasePath;
    agent.env["VANTOREL_STT_ENGINE_ARCHIVE_SHA256"] = archive.sha256;
    // A process takes its environment when it starts, so the variables have to be filled in before
    // this call.
    ASSERT_TRUE(agent.start());
    auto r = agent.request("POST", "/api/stt-engine/download");
    EXPECT_EQ(r.status, 500u);
    // A script that exits has a code, 2 here, shown as Some(2). One ended by a signal has no exit
    // code, shown as None.
    EXPECT_EQ(json::parse(r.body)["error"], c.message);
    // The agent keeps files of its own in this directory, so the check names what must be absent
    // instead of expecting an empty set.
    for (const auto& n : entry_names(agent.dir.path() / "data")) {
      EXPECT_FALSE(n.starts_with(".stt-install-")) << n;
      EXPECT_NE(n, kEngineArchiveName);
      EXPECT_NE(n, "faster-whisper-xxl");
    }
    EXPECT_NE(agent.log().find("libarchive extraction failed: "), std::string::npos);
  }
}

}  // namespace
}  // namespace vantorel::test
