/*
 * Checks that a scratch directory lives exactly as long as the object that owns it. Each test
 * works inside a temporary base directory of its own, and the paths are copied out as strings so
 * that the disk can still be checked once the owner is gone. Moves hand the directory on, so it is
 * removed once, by the last owner.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/test_files.hpp"
#include "infra/scratch_dir.hpp"

namespace vantorel {
namespace {

namespace fs = std::filesystem;

// A scratch directory with a file and a nested directory in it.
ScratchDir filled_scratch(const test_files::TempDir& base) {
  auto made = ScratchDir::create("unit-", base.path().string());
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  EXPECT_TRUE(made) << made.error().message;
  test_files::write_file(made->file("a.wav"), "RIFF");
  test_files::write_file(fs::path(made->file("out")) / "b.json", "{}");
  return std::move(*made);
}

TEST(ScratchDir, PrivateAndRemovedWithItsContents) {
  test_files::TempDir base;
  std::string path;
  {
    ScratchDir scratch = filled_scratch(base);
    path = scratch.path();
    EXPECT_EQ(fs::path(path).parent_path(), base.path());
    EXPECT_TRUE(fs::path(path).filename().string().starts_with("unit-"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: full access for the owner, none
    // for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ScratchDir, MovedDirectoryLivesAsLongAsItsLastOwner) {
  test_files::TempDir base;
  std::optional<ScratchDir> owner;
  std::string path;
  {
    ScratchDir first = filled_scratch(base);
    path = first.path();
    owner.emplace(std::move(first));
  }
  EXPECT_TRUE(fs::exists(fs::path(path) / "out" / "b.json")) << "the moved-from object removes nothing";

  // Assigning over an owner removes the directory it held.
  ScratchDir other = filled_scratch(base);
  const std::string other_path = other.path();
  *owner = std::move(other);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(owner->path(), other_path);
  owner.reset();
  EXPECT_FALSE(fs::exists(other_path));
  // Both directories were made under this base, so an empty base shows that neither left anything
  // behind.
  EXPECT_TRUE(fs::is_empty(base.path()));
}

TEST(ScratchDir, MissingBaseIsAnError) {
  test_files::TempDir base;
  auto made = ScratchDir::create("unit-", (base / "missing").string());
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().message.empty());
}

}  // namespace
}  // namespace vantorel
