#include <gtest/gtest.h>

#include "update_hooks.hpp"

namespace vantorel::shell {
namespace {

struct RecordingSink : UpdateSink {
  void emit_event(const std::string&, const std::string&) override { ++calls; }
  void show_update_entry(const UpdateEntry&) override { ++calls; }
  void restart() override { ++calls; }
  int calls = 0;
};

TEST(UpdateHooks, WithoutAnUpdaterInstallAnswersAClearError) {
  auto hooks = make_update_hooks();
  RecordingSink sink;
  hooks->start_checks(sink);
  std::optional<std::string> error;
  hooks->install(sink, [&](std::string e) { error = std::move(e); });
  EXPECT_EQ(error, "the updater is not available in this build");
  testing::internal::CaptureStderr();
  hooks->install_from_tray(sink);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[updater] user triggered install\n[updater] install failed: the updater is not available in this build\n");
  EXPECT_EQ(sink.calls, 0);
}

TEST(UpdateHooks, UpdateEntries) {
  const auto install = installable_update_entry("0.2.22");
  EXPECT_EQ(install.id, "install_update");
  EXPECT_EQ(install.label, "Update available (v0.2.22)");
  EXPECT_TRUE(install.enabled);
  const auto notice = package_update_notice("0.2.22");
  EXPECT_EQ(notice.id, "pkg_update_notice");
  EXPECT_EQ(notice.label, "v0.2.22 available (update via package manager)");
  EXPECT_FALSE(notice.enabled);
}

TEST(UpdateHooks, TheUpdateEntryComesAfterShowStatus) {
  const auto entries = tray_menu_entries(false, package_update_notice("0.2.22"));
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].label, "Show Status");
  EXPECT_EQ(entries[1].id, "pkg_update_notice");
  EXPECT_FALSE(entries[1].enabled);
  EXPECT_EQ(entries[3].label, "Start Agent");
  EXPECT_EQ(tray_menu_entries(true, std::nullopt)[2].label, "Stop Agent");
}

}  // namespace
}  // namespace vantorel::shell
