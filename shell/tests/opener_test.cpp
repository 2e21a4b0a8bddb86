/*
 * Checks which addresses may be opened, how the dashboard address is built, and what the external
 * opener program receives. The launch tests put their own directory on PATH: one holds a stub
 * xdg-open that records its arguments and environment, the other is empty so that the launch
 * fails. Files and captured standard error then show the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/test_files.hpp"
#include "opener.hpp"
#include "support.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::ScopedEnv;
using test_files::TempDir;

TEST(UrlOpening, OnlyHttpAndHttpsAddressesAreAdmitted) {
  for (const char* yes : {"http://x", "https://relay.example/pair?provider=kick", "http://", "https://"})
    EXPECT_TRUE(is_allowed_url(yes)) << yes;
  for (const char* no : {"HTTP://x", "Https://x", "ftp://x", "file:///etc/passwd", "javascript:alert(1)", "mailto:a@b",
                         " http://x", "http:/", ""})
    EXPECT_FALSE(is_allowed_url(no)) << no;
  EXPECT_EQ(open_url("file:///etc/passwd").error(), "Blocked URL with disallowed scheme: file:///etc/passwd");
  EXPECT_EQ(open_url("").error(), "Blocked URL with disallowed scheme: ");
}

TEST(UrlOpening, DashboardAddress) {
  EXPECT_EQ(dashboard_url(9421, std::nullopt), "http://localhost:9421");
  EXPECT_EQ(dashboard_url(9421, "tok"), "http://localhost:9421?token=tok");
  // An empty token still adds the parameter; no token at all leaves the query out.
  EXPECT_EQ(dashboard_url(9421, ""), "http://localhost:9421?token=");
  EXPECT_EQ(without_query("http://localhost:9421?token=tok"), "http://localhost:9421");
}

TEST(UrlOpening, OpenerEnvironmentLosesTheToolkitVariables) {
  // The last three names resemble the toolkit's but must survive, so names are matched whole:
  // LD_LIBRARY_PATHX stays although it begins with LD_LIBRARY_PATH.
  const std::vector<std::string> env = {"LD_LIBRARY_PATH=/x", "GDK_PIXBUF_MODULE_FILE=/y", "GTK_IM_MODULE_FILE=z",
                                        "GTK_PATH=p",         "GTK_EXE_PREFIX=e",          "GTK_DATA_PREFIX=d",
                                        "HOME=/home/u",       "GTK_THEME=Adwaita",         "LD_LIBRARY_PATHX=1"};
  EXPECT_EQ(opener_environment(env),
            (std::vector<std::string>{"HOME=/home/u", "GTK_THEME=Adwaita", "LD_LIBRARY_PATHX=1"}));
}

// A stub opener first on the search path records its argument and environment.
class OpenerStub : public testing::Test {
protected:
  void SetUp() override {
    const fs::path stub = dir / "xdg-open";
    // The environment goes to a temporary name and is renamed last, so once env.txt exists both it
    // and args.txt are complete.
    test_files::write_file(stub, "#!/bin/sh\nenv > \"" + (dir / "env.txt").string() +
                                     ".tmp\"\nprintf '%s\\n' \"$@\" > \"" + (dir / "args.txt").string() + "\"\nmv \"" +
                                     (dir / "env.txt").string() + ".tmp\" \"" + (dir / "env.txt").string() + "\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    // The old search path stays behind the stub's directory because the script itself needs env
    // and mv.
    path_env.emplace("PATH", dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  }
  TempDir dir;
  // Filled in SetUp, once the stub is ready. Declared after dir, it is destroyed first, so PATH is
  // restored before the directory goes.
  std::optional<ScopedEnv> path_env;
};

TEST_F(OpenerStub, OpenerGetsTheAddressWithoutTheToolkitVariables) {
  ScopedEnv ld("LD_LIBRARY_PATH", "/opt/bundle/lib");
  ScopedEnv gtk("GTK_PATH", "/opt/bundle/gtk");
  ScopedEnv marker("VANTOREL_OPENER_TEST", "kept");
  ASSERT_TRUE(open_url("https://relay.example/pair?provider=kick"));
  // The opener runs as a separate process, so its files may appear after open_url has returned.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "env.txt"); }));
  EXPECT_EQ(test_files::read_file(dir / "args.txt"), "https://relay.example/pair?provider=kick\n");
  const std::string env = test_files::read_file(dir / "env.txt");
  EXPECT_EQ(env.find("LD_LIBRARY_PATH="), std::string::npos);
  EXPECT_EQ(env.find("GTK_PATH="), std::string::npos);
  EXPECT_NE(env.find("VANTOREL_OPENER_TEST=kept\n"), std::string::npos);
}

TEST(UrlOpening, MissingOpenerIsPrintedWithoutTheQuery) {
  TempDir empty;
  // With just an empty directory to search, xdg-open cannot be found.
  ScopedEnv path("PATH", empty.path().string());
  testing::internal::CaptureStderr();
  open_dashboard(9421, "secret-token");
  // An admitted address counts as success even when the launch fails; the failure shows up on
  // standard error.
  EXPECT_TRUE(open_url("https://x/?a=b"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[open_url] failed to open http://localhost:9421: "), std::string::npos) << err;
  EXPECT_NE(err.find("[open_url] failed to open https://x/: "), std::string::npos) << err;
  EXPECT_EQ(err.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace vantorel::shell
