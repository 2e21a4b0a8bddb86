/*
 * Checks the marker file that records a finished setup, and the value that forces setup again.
 * mark_setup_complete creates the marker and credentials_exist then finds it.
 */
#include <gtest/gtest.h>

#include "common/test_files.hpp"
#include "marker.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;
using test_files::TempDir;

TEST(SetupMarker, WrittenOnceAsTheSingleByteOne) {
  TempDir dir;
  const fs::path config = dir / "config" / "vantorel-shell";
  EXPECT_FALSE(credentials_exist(config));
  ASSERT_TRUE(mark_setup_complete(config));
  // Repeating the call must succeed and replace the content: appending would leave "11".
  ASSERT_TRUE(mark_setup_complete(config));
  EXPECT_TRUE(credentials_exist(config));
  EXPECT_EQ(test_files::read_file(config / "setup-complete"), "1");
}

TEST(SetupMarker, ADirectoryCountsAndCannotBeWritten) {
  TempDir dir;
  fs::create_directories(dir / "setup-complete");
  EXPECT_TRUE(credentials_exist(dir.path()));
  // Existence alone satisfies the check above, but opening a directory for writing fails with this
  // system message.
  EXPECT_EQ(mark_setup_complete(dir.path()).error(), "Is a directory");
}

TEST(SetupMarker, ForcedSetupOnlyForTrueAndOne) {
  EXPECT_TRUE(force_setup_requested("true"));
  EXPECT_TRUE(force_setup_requested("1"));
  for (const char* no : {"TRUE", "True", "yes", "0", " true", "", "1 "}) EXPECT_FALSE(force_setup_requested(no)) << no;
  EXPECT_FALSE(force_setup_requested(nullptr));
}

}  // namespace
}  // namespace vantorel::shell
