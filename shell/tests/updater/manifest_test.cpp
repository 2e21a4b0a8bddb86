// Versions, the release manifest and the package-manager rule.
#include <gtest/gtest.h>

#include "updater/install.hpp"
#include "updater/manifest.hpp"
#include "updater/updater.hpp"

namespace vantorel::updater_test {
namespace {

using updater::compare_versions;
using updater::parse_version;

TEST(VersionTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of compare(a, b)
  };
  // The pre-release rows follow semantic versioning: a pre-release ranks below its release,
  // numeric parts compare as numbers (2 before 11) and below words, and a longer list wins when
  // the rest is equal. Build text after "+" does not count.
  const Case cases[] = {
      {"0.2.22", "0.2.21", 1},
      {"0.2.21", "0.2.21", 0},
      {"0.2.3", "0.2.21", -1},  // numbers, not text
      {"0.10.0", "0.9.99", 1},
      {"1.0.0", "0.99.99", 1},
      {"v0.2.22", "0.2.22", 0},
      {"0.2.22-beta.1", "0.2.22", -1},
      {"0.2.22-beta.1", "0.2.21", 1},
      {"0.2.22-alpha", "0.2.22-beta", -1},
      {"0.2.22-beta.2", "0.2.22-beta.11", -1},
      {"0.2.22-beta", "0.2.22-beta.1", -1},
      {"0.2.22-1", "0.2.22-alpha", -1},
      {"0.2.22+build.5", "0.2.22", 0},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    int got = compare_versions(*a, *b);
    // Reduces the result to its sign, so compare_versions may return any magnitude: -7 gives 0 - 1
    // = -1.
    EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  }
  // The stored text drops the leading "v", so labels can add their own without doubling it.
  EXPECT_EQ(parse_version("v0.2.22")->text, "0.2.22");
}

TEST(VersionTest, InvalidVersions) {
  // Exactly three numbers are required, without leading zeros, even in a numeric pre-release part
  // such as "01". Empty parts and surrounding spaces are refused, not trimmed, and a number too
  // large to hold is an error instead of wrapping round.
  for (const char* text : {"", "0.2", "0.2.22.1", "0.02.1", "a.b.c", "0.2.-1", "0.2.22-", "0.2.22-01", "0.2.22-a..b",
                           "0.2.22+", " 0.2.22", "0.2.22 ", "0.2.22-be<ta", "99999999999999999999999.0.0"})
    EXPECT_FALSE(parse_version(text)) << text;
}

TEST(ManifestTest, NewerReleases) {
  auto current = *parse_version("0.2.21");
  // The smallest package entry that is accepted: an https address and a signature, listed under
  // its platform.
  const std::string good_package = R"({"linux-x86_64": {"url": "https://h/p", "signature": "c2ln"}})";
  struct Case {
    const char* name;
    std::string json;
    const char* platform;
    std::optional<std::string> version;  // offered version; nullopt: no update
    const char* error;                   // non-empty: the check fails with this text in it
  };
  // The older and pre-release rows have no platforms and still give no error, so the version is
  // compared before packages are looked at. The same gap in a newer release is an error, because
  // there would be nothing to install.
  const Case cases[] = {
      {"newer", R"({"version": "0.2.22", "notes": "n", "platforms": )" + good_package + "}", "linux-x86_64", "0.2.22",
       ""},
      {"newer with v", R"({"version": "v0.2.22", "platforms": )" + good_package + "}", "linux-x86_64", "0.2.22", ""},
      {"same", R"({"version": "0.2.21", "platforms": )" + good_package + "}", "linux-x86_64", std::nullopt, ""},
      {"older", R"({"version": "0.1.99"})", "linux-x86_64", std::nullopt, ""},
      {"pre-release of the running version", R"({"version": "0.2.21-rc.1"})", "linux-x86_64", std::nullopt, ""},
      {"not json", "<html>", "linux-x86_64", std::nullopt, "not a JSON object"},
      {"array", "[]", "linux-x86_64", std::nullopt, "not a JSON object"},
      {"no version", R"({"platforms": {}})", "linux-x86_64", std::nullopt, "has no version"},
      {"number version", R"({"version": 22})", "linux-x86_64", std::nullopt, "has no version"},
      {"bad version", R"({"version": "latest"})", "linux-x86_64", std::nullopt, "invalid version"},
      {"newer without packages", R"({"version": "0.2.22"})", "linux-x86_64", std::nullopt, "no packages"},
      {"newer for another platform", R"({"version": "0.2.22", "platforms": )" + good_package + "}", "linux-aarch64",
       std::nullopt, "no package for linux-aarch64"},
      {"newer without signature", R"({"version": "0.2.22", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})",
       "linux-x86_64", std::nullopt, "lacks its url or signature"},
      {"newer over http",
       R"({"version": "0.2.22", "platforms": {"linux-x86_64": {"url": "http://h/p", "signature": "c2ln"}}})",
       "linux-x86_64", std::nullopt, "not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three outcomes: an error, success holding no release when the manifest is not newer, and
    // success holding the release to offer.
    auto got = updater::newer_release(c.json, current, c.platform);
    // True when the text is not empty, as it tests the first character; such rows end here, since
    // there is no release to inspect.
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->has_value(), c.version.has_value());
    if (c.version) {
      // The "newer with v" row expects "0.2.22", so the release carries the parsed text and not
      // the manifest's spelling.
      EXPECT_EQ((*got)->version.text, *c.version);
      EXPECT_EQ((*got)->url, "https://h/p");
      EXPECT_EQ((*got)->signature, "c2ln");
    }
  }
}

TEST(PackageManagedTest, PathRule) {
  struct Case {
    const char* path;
    bool managed;
  };
  // A path counts when it lies below /opt/ or /usr/, compared with case; the bare directories do
  // not. Below /usr/ the word AppImage turns the answer to false. The mounted image path contains
  // /usr/bin, but not at its start, so it is not managed.
  const Case cases[] = {
      {"/opt/x/bin/prog", true},
      {"/opt/x/prog.AppImage", true},  // the word matters only under /usr/
      {"/usr/bin/prog", true},
      {"/usr/local/bin/prog", true},
      {"/usr/lib/AppImage-run/prog", false},
      {"/opt", false},
      {"/usr", false},
      {"/Opt/prog", false},
      {"/home/u/prog", false},
      {"/tmp/.mount_VantorXYZ/usr/bin/vantorel-shell", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(updater::is_package_managed(c.path), c.managed) << c.path;
}

TEST(AnnouncementTest, EventsAndTrayEntries) {
  // The second field says whether a package manager owns the program; it selects the event name
  // and the tray entry, while the payload stays the same.
  updater::Announcement own{"0.2.22", false};
  EXPECT_EQ(own.event_name(), "update-available");
  // The payload is a JSON string, so the quotes are part of it.
  EXPECT_EQ(own.event_payload(), "\"0.2.22\"");
  auto entry = own.tray_entry();
  EXPECT_EQ(entry.id, "install_update");
  EXPECT_EQ(entry.label, "Update available (v0.2.22)");
  EXPECT_TRUE(entry.enabled);

  updater::Announcement pkg{"0.2.22", true};
  EXPECT_EQ(pkg.event_name(), "update-available-pkg");
  EXPECT_EQ(pkg.event_payload(), "\"0.2.22\"");
  entry = pkg.tray_entry();
  EXPECT_EQ(entry.id, "pkg_update_notice");
  EXPECT_EQ(entry.label, "v0.2.22 available (update via package manager)");
  // Disabled because the entry is just a notice: the update is left to the package manager, so
  // there is nothing to click.
  EXPECT_FALSE(entry.enabled);
}

}  // namespace
}  // namespace vantorel::updater_test
