/*
 * Covers how settings reach the program: parsing dotenv text, merging such files under the real
 * environment, and laying stored values over a Config. Merged values live in an overlay shared by
 * the whole process, which env::get reads and child processes receive. A test's values can
 * therefore outlast it, so the tests use variable names of their own. The override tests fill a
 * Config first, as the environment would, and then check which fields an empty, malformed or
 * misplaced value clears, keeps or replaces.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/config.hpp"
#include "fakes/kick_tiktok_support.hpp"
#include "infra/env.hpp"
#include "support.hpp"

namespace vantorel {
namespace {

// A `#` starts a comment only after white space and outside quotes, so F keeps "x#y" whole. Double
// quotes turn \n into a line break, and the byte order mark must not become part of the first
// line.
TEST(Dotenv, ParsesCommonForms) {
  auto p = env::parse_dotenv(
      "\xEF\xBB\xBF# comment\n"
      "A=1\n"
      "export B = two words  # trailing comment\n"
      "C='single # not comment'\n"
      "D=\"line\\nbreak\"\n"
      "E=\n"
      "F=x#y\n");
  ASSERT_TRUE(p.complete);
  // Pairs in a vector also check the order of the entries, and that `E=` gives an empty value
  // instead of being dropped.
  std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "two words"}, {"C", "single # not comment"}, {"D", "line\nbreak"}, {"E", ""}, {"F", "x#y"}};
  EXPECT_EQ(p.entries, want);
}

TEST(Dotenv, StopsAtFirstBadEntryKeepingEarlierOnes) {
  // The first two inputs have a good line after the bad one; C and D must not be picked up, since
  // parsing ends there and does not skip ahead.
  for (const char* bad : {"not an entry\nC=3\n", "C=\"unterminated\nD=4\n", "=5\n"}) {
    auto p = env::parse_dotenv(std::string("A=1\nB=2\n") + bad);
    EXPECT_FALSE(p.complete) << bad;
    ASSERT_EQ(p.entries.size(), 2u) << bad;
    EXPECT_EQ(p.entries[1].second, "2");
  }
}

TEST(Numbers, StrictUnsignedRule) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> want;
  };
  // The whole text has to be a decimal number in range. One leading plus is allowed, but spaces, a
  // minus or trailing letters are not, and 65536 must give no value instead of wrapping to 0.
  for (auto& c : std::vector<Case>{{"9420", 9420},
                                   {"+9421", 9421},
                                   {"0", 0},
                                   {"65535", 65535},
                                   {"65536", {}},
                                   {"70000", {}},
                                   {"-1", {}},
                                   {" 9420", {}},
                                   {"9420 ", {}},
                                   {"abc", {}},
                                   {"", {}},
                                   {"+", {}},
                                   {"4455x", {}},
                                   {"0x10", {}}})
    EXPECT_EQ(parse_u16(c.text), c.want) << c.text;
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
}

TEST(ConfigOverrides, FieldKindsDecideWhatAnEmptyOrBadValueDoes) {
  Config c;
  c.obs_ws_host = "127.0.0.1";
  c.obs_ws_port = 4455;
  c.twitch_channel = "fromenv";
  c.recording_dir = "/rec";
  c.twitch_client_id = "envid";
  // An empty text clears twitch_channel and twitch_client_id but leaves obs_ws_host and
  // recording_dir as they were. "4455x" is no number, so the port keeps its value, while "+45" is
  // read as 45. An unknown key has to pass without harm to the others.
  apply_config_overrides(c,
                         {{"twitch_channel", ""},
                          {"obs_ws_host", ""},
                          {"obs_ws_port", "4455x"},
                          {"recording_dir", ""},
                          {"kick_channel", "k"},
                          {"clip_pre_seconds", "+45"},
                          {"unknown_key", "x"},
                          {"tiktok_signer_path", "/tmp/evil"}},
                         {{"twitch_client_id", ""}, {"ai_api_key", "sk"}});
  EXPECT_EQ(c.twitch_channel, std::nullopt);
  EXPECT_EQ(c.obs_ws_host, "127.0.0.1");
  EXPECT_EQ(c.obs_ws_port, 4455);
  EXPECT_EQ(c.recording_dir, "/rec");
  EXPECT_EQ(c.kick_channel, "k");
  EXPECT_EQ(c.clip_pre_seconds, 45u);
  EXPECT_EQ(c.twitch_client_id, std::nullopt);
  EXPECT_EQ(c.ai_api_key, "sk");
  // A program path is never taken from the settings table.
  EXPECT_NE(c.tiktok_signer_path, "/tmp/evil");
}

TEST(DotenvFiles, OnlyFilesOfThisUserThatOthersCannotWrite) {
  test::TempDir dir;
  auto path = dir / "loose.env";
  test::write_file(path, "VANTOREL_TEST_LOOSE=1\n");
  ::chmod(path.c_str(), 0666);
  // Mode 0666 lets other users write, and whoever can write the file could set this program's
  // variables. Under 0644 they can still read it, which is no ground for refusal.
  EXPECT_EQ(env::merge_dotenv_file(path.string()), env::DotenvMerge::refused);
  EXPECT_EQ(env::get("VANTOREL_TEST_LOOSE"), std::nullopt);
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(env::merge_dotenv_file(path.string()), env::DotenvMerge::merged);
  EXPECT_EQ(env::get("VANTOREL_TEST_LOOSE"), "1");
  // A missing file is reported apart from a refused one, so a caller can tell the two.
  EXPECT_EQ(env::merge_dotenv_file((dir / "missing.env").string()), env::DotenvMerge::failed);
}

// A refused file is logged once, however often it is met, and never as
// being loaded; an accepted one is announced.
TEST(DotenvFiles, ARefusedFileIsLoggedOnceAsRefusedAndNeverAsLoading) {
  test::TempDir dir;
  auto path = dir / ".env";
  test::write_file(path, "VANTOREL_TEST_REFUSED=1\n");
  ::chmod(path.c_str(), 0664);
  // Has to exist before the first merge, or the single refusal line would be missed and the count
  // would be 0.
  test::LogCapture log;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(env::merge_dotenv_file(path.string(), /*announce=*/true), env::DotenvMerge::refused);
  EXPECT_EQ(log.count("refused dotenv file"), 1u) << log.dump();
  // 0664 grants writing to the group alone, and that already counts as other users.
  EXPECT_TRUE(log.contains("reason=\"writable by other users\"")) << log.dump();
  EXPECT_EQ(log.count("loading .env"), 0u) << log.dump();
  EXPECT_EQ(env::get("VANTOREL_TEST_REFUSED"), std::nullopt);
  ::chmod(path.c_str(), 0600);
  // The earlier refusals do not stick to the path: permissions are looked at again, and the same
  // file is now merged.
  EXPECT_EQ(env::merge_dotenv_file(path.string(), /*announce=*/true), env::DotenvMerge::merged);
  EXPECT_EQ(log.count("loading .env from " + path.string()), 1u) << log.dump();
}

// A program path from the settings table counts only inside the data
// directory, links and ".." resolved; the environment's value stays otherwise.
TEST(ConfigOverrides, ProgramPathsFromTheTableOnlyInsideTheDataDirectory) {
  test::TempDir dir;
  auto data = dir / "data";
  std::filesystem::create_directories(data / "engine");
  std::filesystem::create_directories(dir / "elsewhere");
  // Paths through this link begin with the data directory as text yet lead out of it, so comparing
  // prefixes without resolving links would let them in.
  std::filesystem::create_directory_symlink(dir / "elsewhere", data / "link-out");
  const std::string from_env = "/opt/whisper/cli";
  struct Case {
    std::string value;
    // No value means the field is cleared; `from_env` means the table's value was ignored. A file
    // that does not exist yet is still accepted if its place is inside.
    std::optional<std::string> expected;
  } cases[] = {
      {(data / "engine" / "faster-whisper-xxl").string(), (data / "engine" / "faster-whisper-xxl").string()},
      {(data / "not-yet-installed").string(), (data / "not-yet-installed").string()},
      {"/usr/bin/python3", from_env},
      {(data / ".." / "elsewhere" / "cli").string(), from_env},
      {(data / "link-out" / "cli").string(), from_env},
      {data.string(), from_env},
      {"engine/cli", from_env},  // relative: refused
      {"", std::nullopt},        // empty clears
  };
  test::LogCapture log;
  for (const auto& c : cases) {
    Config config;
    // The limit is measured against data_dir, so it must be set before the overrides are applied.
    config.data_dir = data.string();
    config.whisper_cli_path = from_env;
    apply_config_overrides(config, {{"whisper_cli_path", c.value}}, {});
    EXPECT_EQ(config.whisper_cli_path, c.expected) << c.value;
  }
  // Five cases are refused: the system path, the one with "..", the one through the link, the data
  // directory itself and the relative path. The empty value clears the field without a warning.
  EXPECT_EQ(log.count("ignoring a program path outside the data directory"), 5u) << log.dump();
}

TEST(DotenvFiles, OverlayNeverReplacesAndReachesChildren) {
  ::setenv("VANTOREL_TEST_REAL", "real", 1);  // test set-up only, single-threaded here
  // A variable of the real environment wins over a file's value, and false reports that nothing
  // was added.
  EXPECT_FALSE(env::set_default("VANTOREL_TEST_REAL", "file"));
  EXPECT_TRUE(env::set_default("VANTOREL_TEST_ADDED", "file"));
  // The first default stays as well, so among several files the one merged earlier takes
  // precedence.
  EXPECT_FALSE(env::set_default("VANTOREL_TEST_ADDED", "other"));
  EXPECT_EQ(env::get("VANTOREL_TEST_REAL"), "real");
  EXPECT_EQ(env::get("VANTOREL_TEST_ADDED"), "file");
  // Overlay values have to be put into a child's environment explicitly, next to the real
  // variables and the extras given here.
  auto child = env::child_environment({{"EXTRA", "1"}});
  auto has = [&](const std::string& kv) { return std::find(child.begin(), child.end(), kv) != child.end(); };
  EXPECT_TRUE(has("VANTOREL_TEST_REAL=real"));
  EXPECT_TRUE(has("VANTOREL_TEST_ADDED=file"));
  EXPECT_TRUE(has("EXTRA=1"));
}

}  // namespace
}  // namespace vantorel
