/*
 * Checks whole-file replacement and the sweep of leftovers against real files in a fresh temporary
 * directory for each case. Each test lays out files, makes one call on the code under test, then
 * compares the directory's names and contents with what should remain. Failures matter as much as
 * successes: afterwards the old target must be intact and no extra name may be left beside it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "common/test_files.hpp"
#include "infra/atomic_file.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// Lists one level only, so a file inside a subdirectory does not show up. As a set it compares
// equal whatever order the directory yields.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(AtomicWrite, ReplacesTheWholeFileWithItsMode) {
  test_files::TempDir dir;
  const fs::path target = dir / "settings.json";
  // The old text is longer on purpose: overwriting it in place without truncating would leave "new
  // and longer".
  test_files::write_file(target, "old and longer");
  ASSERT_TRUE(write_file_atomically(target.string(), std::string_view("new"), 0600));
  EXPECT_EQ(test_files::read_file(target), "new");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicWrite, FailureLeavesTheOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> setup;  // what lies in the directory before the write
    FileWriter writer;
    bool needs_permissions = false;  // permissions do not stop the superuser
  };
  auto old_file = [](const fs::path& d) { test_files::write_file(d / "data.txt", "old"); };
  auto writes = [](int fd) { return write_all(fd, "new"); };
  const Case cases[] = {
      {"the writer fails", old_file,
       [](int fd) -> Status {
         // Some bytes are written before the failure, so a writer working directly on the target
         // would already have damaged "old".
         if (auto st = write_all(fd, "half of it"); !st) return st;
         return fail("no space left");
       }},
      {"the target is a directory", [](const fs::path& d) { test_files::write_file(d / "data.txt" / "inside", "x"); },
       writes},
      {"the directory is not writable",
       [&](const fs::path& d) {
         old_file(d);
         // Read and execute stay, so the checks below can still list the directory and open
         // data.txt; without write, no entry can be created or renamed in it.
         fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec);
       },
       writes, true},
  };
  for (const auto& c : cases) {
    if (c.needs_permissions && ::geteuid() == 0) continue;
    test_files::TempDir base;
    const fs::path dir = base / "d";
    fs::create_directory(dir);
    c.setup(dir);
    // Taken after the setup, so it holds just data.txt, whether that is a file or a directory.
    const auto before = names_in(dir);
    auto st = write_file_atomically((dir / "data.txt").string(), c.writer);
    EXPECT_FALSE(st) << c.name;
    EXPECT_EQ(names_in(dir), before) << c.name << ": no temporary left";
    // Skipped where data.txt is itself a directory, as there is no old text to compare.
    if (fs::is_regular_file(dir / "data.txt")) {
      EXPECT_EQ(test_files::read_file(dir / "data.txt"), "old") << c.name;
    }
    // Gives back write permission so that the temporary directory can be emptied and removed.
    fs::permissions(dir, fs::perms::owner_all);
  }
}

TEST(AtomicWrite, CommitMovesAFinishedFileIntoPlaceOrRemovesIt) {
  test_files::TempDir dir;
  test_files::write_file(dir / "model.onnx.part", "weights");
  ASSERT_TRUE(commit_file((dir / "model.onnx.part").string(), (dir / "model.onnx").string()));
  EXPECT_EQ(test_files::read_file(dir / "model.onnx"), "weights");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"model.onnx"});

  // A target that cannot be replaced: the partial file goes, the target stays.
  fs::create_directory(dir / "busy");
  test_files::write_file(dir / "busy" / "inside", "x");
  test_files::write_file(dir / "busy.part", "weights");
  EXPECT_FALSE(commit_file((dir / "busy.part").string(), (dir / "busy").string()));
  EXPECT_FALSE(fs::exists(dir / "busy.part"));
  EXPECT_TRUE(fs::exists(dir / "busy" / "inside"));
}

// Program outputs under a partial name: recognised by the start-up sweep,
// distinct per writer, and only they (and the atomic temporaries) are swept.
TEST(PartialOutputs, NamesKeepTheExtensionAndOnlyLeftoversAreSwept) {
  test_files::TempDir dir;
  const std::string target = (dir / "clip_20261217_120000.mp4").string();
  // Both names come from one process and one target, so a process id alone could not tell them
  // apart.
  const std::string a = partial_output_path(target), b = partial_output_path(target);
  EXPECT_NE(a, b);
  EXPECT_EQ(fs::path(a).parent_path(), dir.path());
  EXPECT_EQ(fs::path(a).extension(), ".mp4");
  EXPECT_TRUE(is_partial_output_name(fs::path(a).filename().string())) << a;

  // A partial name needs a leading dot, a non-empty stem and both numbers: ".x.part12.mp4" lacks
  // the second, "..part1-1.mp4" has no stem.
  struct Case {
    const char* name;
    bool partial;
  } cases[] = {
      {".reel_7.part123-0.mp4", true}, {".clip.part9-12.mkv", true},
      {".config.json.tmp.77.3", true}, {".noext.part1-1", true},
      {"clip.part1-1.mp4", false},     {"clip_1.mp4", false},
      {".hidden.mp4", false},          {".clip.partial-1.mp4", false},
      {".x.part12.mp4", false},        {".x.tmp.12", false},
      {"..part1-1.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_partial_output_name(c.name), c.partial) << c.name;

  for (const auto& c : cases) test_files::write_file(dir / c.name, "x");
  fs::create_directory(dir / ".dir.part1-1.mp4");                     // not a regular file
  // The link's name matches and its target is a regular file, so a check that followed links would
  // remove it.
  fs::create_symlink(dir / "clip_1.mp4", dir / ".link.part2-2.mp4");  // a link is left alone
  // Four table rows are partial; counting the directory and the link as well would give 6.
  EXPECT_EQ(remove_partial_outputs(dir.path().string()), 4u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.partial) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / ".dir.part1-1.mp4"));
  EXPECT_TRUE(fs::is_symlink(dir / ".link.part2-2.mp4"));
  EXPECT_EQ(remove_partial_outputs((dir / "missing").string()), 0u);
}

}  // namespace
}  // namespace vantorel
