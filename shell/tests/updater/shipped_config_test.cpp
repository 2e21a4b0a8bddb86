// The shipped settings carry nothing of the tests' build.
#include <gtest/gtest.h>

#include "common/test_files.hpp"
#include "updater/build_config.hpp"

TEST(ShippedConfigTest, HoldsTheBuildSettingsOnly) {
  auto cfg = vantorel::updater::build_config();
  EXPECT_EQ(cfg.current_version, VANTOREL_PROJECT_VERSION);
  EXPECT_EQ(cfg.manifest_url.find("127.0.0.1"), std::string::npos);
  std::string test_key = vantorel::test_files::read_file(VANTOREL_UPDATER_BUILD_KEY_DIR "/test.pub");
  ASSERT_FALSE(test_key.empty());
  // minisign's key line is the file's second line, 56 base64 characters for 42 bytes. Cutting at
  // 56 leaves out the newline, so the search also finds the key in a setting that holds the bare
  // line.
  auto key_line = test_key.substr(test_key.find('\n') + 1, 56);
  EXPECT_EQ(cfg.public_key.find(key_line), std::string::npos) << "the tests' key in the shipped settings";
}
