// The updater against a real HTTPS manifest server on 127.0.0.1, with
// packages signed by the minisign command: announcements, installs, their
// failures, the package-manager rule and one install at a time.
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

namespace vantorel::updater_test {
namespace {

using namespace std::chrono_literals;
using updater::Announcement;
using updater::Installed;
using updater::Result;

const std::string kOldProgram = "#!/bin/sh\necho old program\n";

// Keeps the permission bits and drops the file type. stat follows links, and a missing file gives
// 0 because `st` starts zeroed.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Files in a directory other than the program itself (left-over temporary files).
std::vector<std::string> others_in(const fs::path& dir, const std::string& program) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != program) out.push_back(e.path().filename().string());
  return out;
}

// Puts a package signed by `signer` and a manifest that offers it on the
// server; `tamper` changes a byte of the served package after signing. The
// trusted comment binds the version ("version:<version>") unless given;
// `edit_signature` changes the .minisig text after signing.
void publish_release(const HttpsServer& server, const fs::path& staging, const std::string& version,
                     const std::string& package, const MinisignKey& signer, bool tamper = false, bool legacy = false,
                     const std::optional<std::string>& trusted_comment = std::nullopt,
                     const std::function<void(std::string&)>& edit_signature = {}) {
  auto staged = staging / ("pkg-" + version);
  // The staged copy is what gets signed; it lies outside the server's directory, so a tampered
  // package can differ from it while the signature stays that of the original.
  test_files::write_file(staged, package);
  std::string sig = sign(staged, signer, legacy, trusted_comment.value_or("version:" + version));
  if (edit_signature) edit_signature(sig);
  std::string served = package;
  // Flips one bit in the middle and keeps the size: in "new program" index 5 turns from "r" into
  // "R". The package must not be empty.
  if (tamper) served[served.size() / 2] ^= 0x20;
  // The package goes up before the manifest, so an updater that is already checking does not see
  // an offer whose package is not there yet.
  server.put("pkg-" + version, served);
  // The manifest carries the whole .minisig text in base64, which spares escaping its newlines.
  // The version is pasted in as it stands, so it must need no JSON escaping.
  server.put("latest.json", R"({"version": ")" + version + R"(", "notes": "", "platforms": {")" +
                                std::string(updater::platform_key()) + R"(": {"url": ")" +
                                server.url("pkg-" + version) + R"(", "signature": ")" + base64(sig) + R"("}}})");
}

// Each test gets a server, a staging directory and an old program of its own, so request logs and
// program files do not mix between tests; the signing keys are shared by the suite. A test
// publishes a release, builds an Updater from config(), callbacks() and options(), then waits on
// `lines_` for the outcome. The Updater is a local of the test body, so it ends before the members
// its callbacks write to.
class UpdaterTest : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    keys_ = new test_files::TempDir();
    key_ = new MinisignKey(make_key(keys_->path(), "release"));
    other_ = new MinisignKey(make_key(keys_->path(), "other"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete keys_;
  }

  void SetUp() override {
    program_ = program_dir_ / "vantorel-shell";
    test_files::write_file(program_, kOldProgram);
    fs::permissions(program_, fs::perms(0755));
  }

  // The running version is 0.2.21, so 0.2.22 is the usual update in these tests. The key is given
  // as the base64 of the whole key file.
  updater::Config config() const { return {"0.2.21", server_.url("latest.json"), base64(key_->public_text())}; }

  // `executable` is where the program claims to run from, and `install_target` is the file an
  // install replaces. Tests change the first to look like a package-managed install while the
  // second stays in the temporary directory.
  updater::Options options(std::optional<fs::path> executable = std::nullopt) const {
    updater::Options o;
    o.executable = executable ? *executable : program_;
    o.install_target = program_;
    return o;
  }

  updater::Callbacks callbacks() {
    updater::Callbacks cb;
    cb.log = [this](const std::string& line) { lines_.add(line); };
    // The announcement is stored before its line is added. A test that has waited for "(announced"
    // can therefore read announcements() at once and find it there.
    cb.on_update_available = [this](const Announcement& a) {
      {
        std::lock_guard lock(mutex_);
        announcements_.push_back(a);
      }
      lines_.add("(announced " + a.version + ")");
    };
    // Same order as above: the path is recorded first, then "(restart)" wakes the test.
    cb.on_restart = [this](const Installed& i) {
      {
        std::lock_guard lock(mutex_);
        restarts_.push_back(i.restart_path);
      }
      lines_.add("(restart)");
    };
    return cb;
  }

  void publish(const std::string& version, const std::string& package, bool tamper = false, bool legacy = false,
               const MinisignKey* signer = nullptr) {
    publish_release(server_, staging_.path(), version, package, signer ? *signer : *key_, tamper, legacy);
  }
  // A package whose signature carries `trusted_comment` under a manifest offering `version`.
  void publish_commented(const std::string& version, const std::string& trusted_comment,
                         const std::function<void(std::string&)>& edit_signature = {}) {
    publish_release(server_, staging_.path(), version, "new program", *key_, false, false, trusted_comment,
                    edit_signature);
  }

  // Returns a copy made under the lock, as a running updater may add another announcement while
  // the test looks at the result.
  std::vector<Announcement> announcements() {
    std::lock_guard lock(mutex_);
    return announcements_;
  }
  std::vector<fs::path> restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  // The page command's answer.
  static Result<Installed> page_install(updater::Updater& up) {
    // The promise is shared with the callback, so an answer that comes after the timeout below
    // still has somewhere to go once this function has returned.
    auto answer = std::make_shared<std::promise<Result<Installed>>>();
    auto future = answer->get_future();
    up.install_update([answer](Result<Installed> r) { answer->set_value(std::move(r)); });
    // A missing answer becomes an error result, so the test fails with a message instead of
    // hanging.
    if (future.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("(no answer)"));
    return future.get();
  }

  // Checks content, mode and directory: a failed install must not leave its temporary download
  // beside the program either.
  void expect_program_unchanged() {
    EXPECT_EQ(test_files::read_file(program_), kOldProgram);
    EXPECT_EQ(mode_of(program_), 0755u);
    EXPECT_TRUE(others_in(program_dir_.path(), "vantorel-shell").empty());
  }

  static test_files::TempDir* keys_;
  static MinisignKey* key_;
  static MinisignKey* other_;

  // Its constructor also sets SSL_CERT_FILE, which has to be done before an Updater connects.
  HttpsServer server_;
  test_files::TempDir staging_;
  test_files::TempDir program_dir_;
  fs::path program_;
  Lines lines_;
  // Guards `announcements_` and `restarts_`; `lines_` has a lock of its own.
  std::mutex mutex_;
  std::vector<Announcement> announcements_;
  std::vector<fs::path> restarts_;
};
test_files::TempDir* UpdaterTest::keys_ = nullptr;
MinisignKey* UpdaterTest::key_ = nullptr;
MinisignKey* UpdaterTest::other_ = nullptr;

TEST_F(UpdaterTest, NewerVersionIsAnnounced) {
  publish("0.2.22", "new program");
  updater::Updater up(config(), callbacks(), options());
  EXPECT_FALSE(up.package_managed());
  up.check_for_updates();
  ASSERT_TRUE(lines_.wait("(announced"));
  auto all = lines_.all();
  // Two lines in all: the updater's own and the one the fixture's callback adds.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "[updater] update available: v0.2.22");  // printed before the announcement
  auto a = announcements();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].version, "0.2.22");
  EXPECT_FALSE(a[0].package_managed);
  EXPECT_EQ(a[0].event_name(), "update-available");
  EXPECT_EQ(a[0].tray_entry().label, "Update available (v0.2.22)");
  // A check does not download the package.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/latest.json"});
}

TEST_F(UpdaterTest, SameOrOlderVersionAnnouncesNothing) {
  // A pre-release sorts below its release, so 0.2.21-rc.1 is older than the running 0.2.21.
  for (const char* version : {"0.2.21", "0.2.20", "0.1.0", "0.2.21-rc.1"}) {
    SCOPED_TRACE(version);
    // A fresh collector for each version. With the shared one, the wait below would be met at once
    // by the line of the round before.
    Lines lines;
    publish(version, "program");
    auto cb = callbacks();
    cb.log = [&](const std::string& line) { lines.add(line); };
    updater::Updater up(config(), cb, options());
    up.check_for_updates();
    ASSERT_TRUE(lines.wait("[updater] no update available"));
    EXPECT_EQ(lines.all().size(), 1u);
  }
  EXPECT_TRUE(announcements().empty());
}

TEST_F(UpdaterTest, ChecksAgainAfterTheInterval) {
  publish("0.2.21", "program");
  auto o = options();
  // Short enough for the second check to come while the test waits, after the manifest has been
  // replaced below.
  o.check_interval = 100ms;
  updater::Updater up(config(), callbacks(), o);
  up.check_for_updates();
  up.check_for_updates();  // a second start does nothing
  ASSERT_TRUE(lines_.wait("[updater] no update available"));
  publish("0.2.22", "new program");
  ASSERT_TRUE(lines_.wait("[updater] update available: v0.2.22"));
  // The line is printed before the announcement is made.
  ASSERT_TRUE(lines_.wait("(announced 0.2.22)"));
  EXPECT_FALSE(announcements().empty());
}

// An update whose install failed would fail again: the hourly check stops
// offering it until a newer version appears.
TEST_F(UpdaterTest, AVersionThatFailedToInstallIsNotOfferedAgain) {
  // The served package is tampered with, so the version is announced normally and fails when it is
  // installed.
  publish("0.2.22", "new program", true);
  auto o = options();
  o.check_interval = 100ms;
  updater::Updater up(config(), callbacks(), o);
  up.check_for_updates();
  ASSERT_TRUE(lines_.wait("(announced 0.2.22)"));
  auto r = page_install(up);
  ASSERT_FALSE(r);
  ASSERT_TRUE(lines_.wait("[updater] update v0.2.22 not offered again: its install failed"));
  // Checks run every 100 ms, so 0.2.22 may have been announced more than once before its install
  // failed. Counting from here judges just the announcements that came after the refusal.
  const std::size_t announced = announcements().size();
  publish("0.2.23", "newer program");
  ASSERT_TRUE(lines_.wait("(announced 0.2.23)"));
  auto a = announcements();
  // Leaves out the last entry, which the next line requires to be 0.2.23.
  for (std::size_t i = announced; i + 1 < a.size(); ++i) EXPECT_NE(a[i].version, "0.2.22");
  EXPECT_EQ(a.back().version, "0.2.23");
  // Installing by hand stays possible, and the newer version installs.
  ASSERT_TRUE(page_install(up));
  EXPECT_EQ(test_files::read_file(program_), "newer program");
}

// A killed install leaves its download beside the program; the next start
// removes it and nothing else.
TEST_F(UpdaterTest, TheDownloadOfAKilledInstallIsRemovedAtStart) {
  publish("0.2.21", "program");
  // Both have the form of a dot, the program's name, ".update-" and six characters; the literal
  // XXXXXX counts as well.
  const char* leftovers[] = {".vantorel-shell.update-a1B2c3", ".vantorel-shell.update-XXXXXX"};
  // Each misses the form in one way: three characters instead of six, another program's name, no
  // leading dot, and text after the six characters.
  const char* kept_files[] = {".vantorel-shell.update-abc", ".other.update-a1B2c3", "vantorel-shell.update-a1B2c3",
                              ".vantorel-shell.update-a1B2c3.keep"};
  for (const char* name : leftovers) test_files::write_file(program_dir_ / name, "partial download");
  for (const char* name : kept_files) test_files::write_file(program_dir_ / name, "someone else's");
  // The directory and the link below do have fitting names with six characters, "dir123" and
  // "link12". They must stay because they are not regular files.
  fs::create_directories(program_dir_ / ".vantorel-shell.update-dir123" / "inside");
  fs::create_symlink(program_, program_dir_ / ".vantorel-shell.update-link12");

  updater::Updater up(config(), callbacks(), options());
  up.check_for_updates();
  // The removal must be finished by the time the first check reports, since the files are looked
  // at right after this line.
  ASSERT_TRUE(lines_.wait("[updater] no update available"));
  for (const char* name : leftovers) {
    EXPECT_FALSE(fs::exists(program_dir_ / name)) << name;
    EXPECT_TRUE(
        lines_.any_starts_with(std::string("[updater] removed the download of an interrupted install: ") + name))
        << name;
  }
  for (const char* name : kept_files) EXPECT_EQ(test_files::read_file(program_dir_ / name), "someone else's") << name;
  EXPECT_TRUE(fs::is_directory(program_dir_ / ".vantorel-shell.update-dir123" / "inside"));
  EXPECT_TRUE(fs::is_symlink(program_dir_ / ".vantorel-shell.update-link12"));
  // The link above points at the program, so a cleanup that followed links would have hit it.
  EXPECT_EQ(test_files::read_file(program_), kOldProgram);
}

TEST_F(UpdaterTest, CheckAndInitFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void(updater::Config&)> change;
    const char* line;
  };
  // The first case changes nothing in the settings: no release was published, so the server itself
  // answers 404. The others fail on the settings alone.
  const Case cases[] = {
      {"manifest missing", [](updater::Config&) {},
       "[updater] check failed: cannot fetch the update manifest: HTTP status 404"},
      {"no key", [](updater::Config& c) { c.public_key = ""; },
       "[updater] init failed: no update public key was built in; updates are refused"},
      {"bad key", [](updater::Config& c) { c.public_key = "garbage"; },
       "[updater] init failed: invalid update public key"},
      {"no address", [](updater::Config& c) { c.manifest_url = ""; },
       "[updater] init failed: no update manifest address was built in"},
      {"plain http", [](updater::Config& c) { c.manifest_url = "http://127.0.0.1:1/latest.json"; },
       "[updater] init failed: the update manifest address is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines;
    auto cb = callbacks();
    cb.log = [&](const std::string& line) { lines.add(line); };
    auto cfg = config();
    c.change(cfg);
    updater::Updater up(cfg, cb, options());
    up.check_for_updates();
    // Takes the first line the updater prints, whatever it says, so an unexpected message is shown
    // at once instead of after a timeout.
    auto line = lines.wait("[updater] ");
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with(c.line)) << *line;
    // The page command fails with the same reason.
    if (std::string(c.name) != "manifest missing") {
      auto r = page_install(up);
      ASSERT_FALSE(r);
      // The page gets the bare reason, which must be part of the logged line after its "init
      // failed" prefix.
      EXPECT_NE(line->find(r.error()), std::string::npos) << r.error();
    }
  }
  expect_program_unchanged();
}

TEST_F(UpdaterTest, AnUntrustedCertificateIsRefused) {
  publish("0.2.22", "new program");
  const char* trusted = std::getenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted);
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = trusted;
  // A trust store without the test certificate: verification stays on.
  auto empty = staging_ / "empty.pem";
  test_files::write_file(empty, "");
  ::setenv("SSL_CERT_FILE", empty.c_str(), 1);
  {
    updater::Updater up(config(), callbacks(), options());
    up.check_for_updates();
    // The variable is put back before the assertions: a failed ASSERT leaves the test at once, and
    // later tests in this process would go on with the empty trust store.
    auto line = lines_.wait("[updater] ");
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("[updater] check failed: cannot fetch the update manifest:")) << *line;
  }
  EXPECT_TRUE(announcements().empty());
}

TEST_F(UpdaterTest, GoodPackageReplacesTheProgram) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    Lines lines;
    test_files::write_file(program_, kOldProgram);
    // Differs from the 0755 of SetUp, so the mode check below shows that the old file's mode is
    // carried over and not a fixed one set.
    fs::permissions(program_, fs::perms(0750));
    // The last character differs between the rounds, so the second round cannot pass with the
    // package of the first.
    std::string package = "#!/bin/sh\necho new program\n" + std::string(300000, '#') + (legacy ? "l" : "p");
    publish("0.2.22", package, false, legacy);
    auto cb = callbacks();
    cb.log = [&](const std::string& line) { lines.add(line); };
    // `record` takes the fixture's callback before this assignment replaces it, so the restart
    // path is still stored for the check after the loop.
    cb.on_restart = [&, record = cb.on_restart](const Installed& i) {
      record(i);
      lines.add("(restart)");
    };
    updater::Updater up(config(), cb, options());
    up.install_from_tray();
    ASSERT_TRUE(lines.wait("(restart)"));
    EXPECT_EQ(lines.all(), (std::vector<std::string>{"[updater] user triggered install",
                                                     "[updater] installed, restarting", "(restart)"}));
    EXPECT_EQ(test_files::read_file(program_), package);
    // The owner's execute bit must be set whatever the old mode was. Here 0750 already has it, so
    // the expected value is 0750.
    EXPECT_EQ(mode_of(program_), 0750u | 0100u);
    EXPECT_EQ(::access(program_.c_str(), X_OK), 0);
    EXPECT_TRUE(others_in(program_dir_.path(), "vantorel-shell").empty());
  }
  auto r = restarts();
  // One restart for each round, legacy and prehashed.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], program_);
}

TEST_F(UpdaterTest, PageCommandInstallsAndAnswers) {
  publish("0.2.22", "new program");
  updater::Updater up(config(), callbacks(), options());
  auto r = page_install(up);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->restart_path, program_);
  EXPECT_EQ(test_files::read_file(program_), "new program");
  EXPECT_TRUE(lines_.all().empty());  // the page command prints nothing
  EXPECT_TRUE(restarts().empty());    // the shell restarts from the answer
  // Installed once: a second request waits for the restart.
  auto again = page_install(up);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("restart"), std::string::npos) << again.error();
}

TEST_F(UpdaterTest, FailedInstallsLeaveTheProgramUnchanged) {
  struct Case {
    const char* name;
    std::function<void(UpdaterTest&)> prepare;
    const char* tray_line;  // the line after "[updater] user triggered install"
    const char* page_error;
    // False means the refusal comes before any download: the manifest already carries the
    // signature, so its key, trusted comment and signed version can be judged without the package.
    // True also covers a request that ends in 404.
    bool downloads;  // whether the package is fetched at all
  };
  // The signed version guards against an old, properly signed package being offered under a higher
  // number. With the manifest at 0.2.22 and the signature saying 0.2.20, the signature itself
  // verifies and the mismatch alone stops the install.
  const Case cases[] = {
      {"tampered package", [](UpdaterTest& t) { t.publish("0.2.22", "new program", true); },
       "[updater] install failed: signature check failed: the package does not match its signature",
       "signature check failed", true},
      {"tampered legacy package", [](UpdaterTest& t) { t.publish("0.2.22", "new program", true, true); },
       "[updater] install failed: signature check failed", "signature check failed", true},
      {"signed with another key", [](UpdaterTest& t) { t.publish("0.2.22", "new program", false, false, other_); },
       "[updater] install failed: the package was signed with another key than the update key", "another key", false},
      {"older signed package under a newer manifest version",
       [](UpdaterTest& t) { t.publish_commented("0.2.22", "version:0.2.20"); },
       "[updater] install failed: the package is signed as version 0.2.20, the manifest offers 0.2.22",
       "signed as version 0.2.20", false},
      {"package signed as the running version", [](UpdaterTest& t) { t.publish_commented("0.2.22", "version:0.2.21"); },
       "[updater] install failed: the package is signed as version 0.2.21", "signed as version 0.2.21", false},
      {"no version field", [](UpdaterTest& t) { t.publish_commented("0.2.22", "vantorel-shell 0.2.22 version"); },
       "[updater] install failed: the package's signature names no version", "names no version", false},
      {"invalid signed version", [](UpdaterTest& t) { t.publish_commented("0.2.22", "version:latest"); },
       "[updater] install failed: the package's signature names an invalid version", "invalid version", false},
      {"trusted comment changed after signing",
       [](UpdaterTest& t) {
         t.publish_commented("0.2.22", "version:0.2.20", [](std::string& sig) {
           auto at = sig.find("version:0.2.20");
           ASSERT_NE(at, std::string::npos);
           // "version:0.2.20" has 14 characters. After the change the version matches the
           // manifest, so it is the global signature over the trusted comment that has to refuse
           // it.
           sig.replace(at, 14, "version:0.2.22");
         });
       },
       "[updater] install failed: signature check failed: the trusted comment does not verify",
       "trusted comment does not verify", false},
      {"package missing",
       [](UpdaterTest& t) {
         t.publish("0.2.22", "new program");
         // The manifest stays and still offers the package, so the failure comes from the download
         // and not from the check.
         fs::remove(t.server_.dir() / "pkg-0.2.22");
       },
       "[updater] install failed: download failed: HTTP status 404", "HTTP status 404", true},
      {"withdrawn update", [](UpdaterTest& t) { t.publish("0.2.21", "program"); },
       "[updater] no update found on re-check", "No update available", false},
      {"manifest missing", [](UpdaterTest&) {}, "[updater] no update found on re-check",
       "cannot fetch the update manifest", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the manifest and request log of the round before, so the last case really finds no
    // manifest and the download check counts this round alone. Removing a file that is not there
    // is no error.
    fs::remove(server_.dir() / "latest.json");
    fs::remove(server_.dir() / "requests.log");
    c.prepare(*this);
    {
      Lines lines;
      auto cb = callbacks();
      cb.log = [&](const std::string& line) { lines.add(line); };
      updater::Updater up(config(), cb, options());
      up.install_from_tray();
      // Waits for a count and not for the expected text, so a wrong second line is shown by the
      // comparison below instead of running into the timeout.
      ASSERT_TRUE(lines.wait_count(2));
      auto all = lines.all();
      ASSERT_EQ(all.size(), 2u);
      EXPECT_EQ(all[0], "[updater] user triggered install");
      EXPECT_TRUE(all[1].starts_with(c.tray_line)) << all[1];
      expect_program_unchanged();
    }
    {
      // A new Updater, so nothing the tray install left in the first one can influence the page
      // command's answer.
      updater::Updater up(config(), callbacks(), options());
      auto r = page_install(up);
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.page_error), std::string::npos) << r.error();
      expect_program_unchanged();
    }
    bool fetched = false;
    // The log covers both installs of this round, so a false `downloads` means that neither the
    // tray nor the page command asked for the package.
    for (const auto& req : server_.requests()) fetched |= req == "/pkg-0.2.22";
    EXPECT_EQ(fetched, c.downloads);
  }
  EXPECT_TRUE(restarts().empty());
}

TEST_F(UpdaterTest, ALinkedProgramIsReplacedThroughTheLink) {
  auto link = program_dir_ / "shell-link";
  fs::create_symlink(program_, link);
  publish("0.2.22", "new program");
  auto o = options();
  // Just the target is the link; the executable stays the real path.
  o.install_target = link;
  updater::Updater up(config(), callbacks(), o);
  auto r = page_install(up);
  ASSERT_TRUE(r) << r.error();
  // Renaming the new file over the link would have turned the link into a plain file and left the
  // real program old.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test_files::read_file(program_), "new program");
}

TEST_F(UpdaterTest, PackageManagedInstallOnlyAnnounces) {
  publish("0.2.22", "new program");
  // The path need not exist: where the program runs from is enough to count as package-managed.
  // The install target is still the temporary program, so a wrong install would show below.
  updater::Updater up(config(), callbacks(), options(fs::path("/opt/vantorel/vantorel-shell")));
  EXPECT_TRUE(up.package_managed());
  up.check_for_updates();
  ASSERT_TRUE(lines_.wait("(announced"));
  auto all = lines_.all();
  // The detection notice, the update line and the "(announced" line of the fixture.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "[updater] package manager install detected, skipping auto-updater");
  EXPECT_EQ(all[1], "[updater] update v0.2.22 available \u2014 update via your package manager");
  auto a = announcements();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].package_managed);
  EXPECT_EQ(a[0].event_name(), "update-available-pkg");
  EXPECT_FALSE(a[0].tray_entry().enabled);

  auto r = page_install(up);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("package manager"), std::string::npos) << r.error();
  up.install_from_tray();
  ASSERT_TRUE(lines_.wait("[updater] install refused: this installation is updated by the package manager"));
  expect_program_unchanged();
  // The single request is that of the check: both install attempts were refused without even
  // fetching the manifest again.
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/latest.json"});
}

TEST_F(UpdaterTest, PackageManagedCheckFailuresPrintNothing) {
  // No manifest on the server: the check fails silently every time.
  auto o = options(fs::path("/usr/bin/vantorel-shell"));
  o.check_interval = 50ms;
  updater::Updater up(config(), callbacks(), o);
  up.check_for_updates();
  ASSERT_TRUE(server_.wait_request("/latest.json"));
  // Wait for a second check, so the first one's outcome is surely handled.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // wait_request() cannot tell a second request for the same path from the first, so the log is
  // counted here. The deadline keeps a stopped check from hanging the test.
  while (server_.requests().size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(server_.requests().size(), 2u);
  // The notice at the start is the sole line; two failed checks have added nothing to it.
  EXPECT_EQ(lines_.all(),
            std::vector<std::string>{"[updater] package manager install detected, skipping auto-updater"});
}

TEST_F(UpdaterTest, OneInstallAtATime) {
  publish("0.2.22", "new program");
  test_files::write_file(server_.dir() / "pkg-0.2.22.hold", "");  // keeps the first download running
  updater::Updater up(config(), callbacks(), options());
  up.install_from_tray();
  // Once the package has been asked for, the first install is surely under way, and the held
  // answer keeps it there while the others are tried.
  ASSERT_TRUE(server_.wait_request("/pkg-0.2.22"));

  auto second = page_install(up);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "an update install is already running");
  up.install_from_tray();
  ASSERT_TRUE(lines_.wait("[updater] install refused: an update install is already running"));
  EXPECT_EQ(test_files::read_file(program_), kOldProgram);

  // Lets the server answer. The first install must finish normally, undisturbed by the two refused
  // ones.
  fs::remove(server_.dir() / "pkg-0.2.22.hold");
  ASSERT_TRUE(lines_.wait("(restart)"));
  EXPECT_EQ(test_files::read_file(program_), "new program");
  EXPECT_EQ(restarts().size(), 1u);
  int downloads = 0;
  // Adds 1 for each matching entry, the comparison being a bool.
  for (const auto& r : server_.requests()) downloads += r == "/pkg-0.2.22";
  EXPECT_EQ(downloads, 1);
}

TEST_F(UpdaterTest, EndingTheUpdaterCancelsADownload) {
  publish("0.2.22", "new program");
  test_files::write_file(server_.dir() / "pkg-0.2.22.hold", "");
  {
    updater::Updater up(config(), callbacks(), options());
    up.install_from_tray();
    ASSERT_TRUE(server_.wait_request("/pkg-0.2.22"));
  }  // returns without the server ever answering
  // Looked up without waiting: the failure must have been logged by the time the destructor
  // returned.
  EXPECT_TRUE(lines_.any_starts_with("[updater] install failed: download failed: cancelled"));
  expect_program_unchanged();
  EXPECT_TRUE(restarts().empty());
}

TEST_F(UpdaterTest, CallbacksGoThroughPost) {
  publish("0.2.22", "new program");
  // A stand-in for the shell's main loop: each callback on a thread of the test's own.
  std::mutex posted_mutex;
  std::vector<std::thread> posted;
  // Declared after `posted`, so it is destroyed first and joins the threads on every way out, a
  // failed ASSERT included. Destroying a std::thread that is still joinable would end the whole
  // program.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } join_all{posted};
  auto cb = callbacks();
  cb.post = [&](std::function<void()> fn) {
    // `posted` may be added to from a thread of the updater, so it is changed and counted under
    // this lock.
    std::lock_guard lock(posted_mutex);
    posted.emplace_back(std::move(fn));
  };
  {
    updater::Updater up(config(), cb, options());
    up.check_for_updates();
    ASSERT_TRUE(lines_.wait("(announced"));
    up.install_from_tray();
    ASSERT_TRUE(lines_.wait("(restart)"));
  }
  std::lock_guard lock(posted_mutex);
  // One for the announcement and one for the restart. Log lines do not go through post; with them
  // the count would be higher.
  EXPECT_EQ(posted.size(), 2u);
}

TEST(InstallTargetTest, AppImageVariable) {
  test_files::TempDir dir;
  auto image = dir / "Vantorel.AppImage";
  test_files::write_file(image, "image");
  // Stands for the path inside a mounted AppImage, which is not the file to replace. It need not
  // exist, as it is just handed back when APPIMAGE is of no use.
  fs::path exe = "/tmp/.mount_x/usr/bin/vantorel-shell";
  struct Case {
    std::optional<std::string> appimage;
    fs::path target;
  };
  // The variable counts only when it is an absolute path to an existing regular file; otherwise
  // the executable itself is the target.
  const Case cases[] = {
      {std::nullopt, exe},
      {"", exe},
      {image.string(), image},
      {"Vantorel.AppImage", exe},         // not absolute
      {(dir / "missing").string(), exe},  // not a file
      {dir.path().string(), exe},         // a directory
  };
  for (const auto& c : cases) {
    if (c.appimage)
      ::setenv("APPIMAGE", c.appimage->c_str(), 1);
    else
      ::unsetenv("APPIMAGE");
    EXPECT_EQ(updater::install_target(exe), c.target) << c.appimage.value_or("(unset)");
  }
  ::unsetenv("APPIMAGE");
}

// The test build of the settings: compiled with a key made at configure time
// and a manifest address on a fixed local port, as the shipped build is with
// its own.
TEST(BuildConfigTest, TheCompiledSettingsAreUsed) {
  auto cfg = updater::build_config();
  EXPECT_EQ(cfg.current_version, "0.2.21");
  EXPECT_EQ(cfg.manifest_url, "https://127.0.0.1:" + std::to_string(VANTOREL_UPDATER_TEST_PORT) + "/latest.json");
  MinisignKey key{fs::path(VANTOREL_UPDATER_BUILD_KEY_DIR) / "test.pub",
                  fs::path(VANTOREL_UPDATER_BUILD_KEY_DIR) / "test.key"};
  // The compiled key is the bare key line, while the fixture's config() passes the base64 of the
  // whole file; both forms are accepted.
  EXPECT_EQ(cfg.public_key, key.key_line());  // read from the key file when CMake configured

  // The manifest address is compiled in, so the server has to take that very port; its constructor
  // retries while the port is busy.
  HttpsServer server(VANTOREL_UPDATER_TEST_PORT);
  test_files::TempDir staging, program_dir;
  auto program = program_dir / "vantorel-shell";
  test_files::write_file(program, kOldProgram);
  // Signs with the secret half of the compiled key, so the install below passes only if the
  // compiled key is really the one used.
  publish_release(server, staging.path(), "0.2.22", "new program", key);

  Lines lines;
  updater::Callbacks cb;
  cb.log = [&](const std::string& line) { lines.add(line); };
  cb.on_restart = [&](const Installed&) { lines.add("(restart)"); };
  updater::Options o;
  o.executable = o.install_target = program;
  updater::Updater up(updater::build_config(), cb, o);
  up.check_for_updates();
  // Waits for the updater's own line, as no announcement callback is set here.
  ASSERT_TRUE(lines.wait("[updater] update available: v0.2.22"));
  up.install_from_tray();
  ASSERT_TRUE(lines.wait("(restart)"));
  EXPECT_EQ(test_files::read_file(program), "new program");
}

}  // namespace
}  // namespace vantorel::updater_test
