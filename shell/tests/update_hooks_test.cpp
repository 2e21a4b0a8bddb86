#include <gtest/gtest.h>

#include <glib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "support.hpp"
#include "update_hooks.hpp"

namespace vantorel::shell {
namespace {

struct RecordingSink : UpdateSink {
  void emit_event(const std::string&, const std::string&) override { ++calls; }
  void show_update_entry(const UpdateEntry&) override { ++calls; }
  // Called on the updater's worker thread.
  void log_line(const std::string& line) override {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  void restart() override { ++calls; }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::atomic<int> calls = 0;
  std::mutex mutex;
  std::vector<std::string> lines;
};

// The shipped build carries no manifest address: an install is refused with
// a clear error, on the main loop, and nothing reaches the sink.
TEST(UpdateHooks, WithoutABuiltInManifestInstallAnswersAClearError) {
  auto hooks = make_update_hooks();
  RecordingSink sink;
  std::optional<std::string> error;
  hooks->install(sink, [&](std::string e) { error = std::move(e); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!error && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, FALSE);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("no update manifest address was built in"), std::string::npos) << *error;
  EXPECT_EQ(sink.calls, 0);
}

// The updater's lines go through the sink, which writes the shell's log
// file as well as standard error: a failed check is not lost with stderr.
TEST(UpdateHooks, UpdaterLinesGoToTheShellsLog) {
  RecordingSink sink;  // outlives the updater, which may still call it
  auto hooks = make_update_hooks();
  hooks->start_checks(sink);
  ASSERT_TRUE(test::eventually([&] { return !sink.logged().empty(); }));
  const auto lines = sink.logged();
  EXPECT_EQ(lines[0], "[updater] init failed: no update manifest address was built in; updates are off");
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
