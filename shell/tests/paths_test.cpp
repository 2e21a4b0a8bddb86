#include <gtest/gtest.h>

#include "common/test_files.hpp"
#include "paths.hpp"
#include "support.hpp"

namespace vantorel::shell {
namespace {

namespace fs = std::filesystem;

// After an update of an AppImage the running executable still names the old
// image's mount: the restart must start the replaced image itself.
TEST(RestartProgram, AppImageFileWhenSetElseTheExecutable) {
  test_files::TempDir dir;
  const fs::path image = dir / "Vantorel.AppImage";
  test_files::write_file(image, "image");
  const fs::path exe = "/tmp/.mount_abc/usr/bin/vantorel-shell";
  struct Case {
    const char* name;
    std::optional<std::string> appimage;
    fs::path expected;
  };
  const Case cases[] = {
      {"not an AppImage", std::nullopt, exe},      {"empty variable", "", exe},
      {"the image file", image.string(), image},   {"missing file", (dir / "gone.AppImage").string(), exe},
      {"relative path", "Vantorel.AppImage", exe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv env("APPIMAGE", c.appimage);
    EXPECT_EQ(restart_program(exe), c.expected);
  }
}

}  // namespace
}  // namespace vantorel::shell
