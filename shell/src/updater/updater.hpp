#pragma once
// The shell's self-updater.
//
// Once per start the shell calls check_for_updates(). An installation that
// may replace itself then checks the release manifest at once and every hour
// after; a newer version is printed ("[updater] update available: v0.2.22")
// and handed to on_update_available, which the shell turns into the page
// event and the tray entry (Announcement has both). An installation under
// /opt/, or under /usr/ outside an AppImage, belongs to the package manager:
// it only announces ("update-available-pkg", a disabled tray entry) and never
// installs.
//
// An install (the tray entry, or the page command install_update) checks the
// manifest again, downloads the package beside the program, verifies its
// minisign signature with the built-in key, makes it executable and renames
// it over the program (or over $APPIMAGE). On success the shell restarts;
// on any failure the program on disk is unchanged, and the hourly check no
// longer offers that version (only a newer one). One install runs at a
// time: a second request while one runs is refused. The package must be
// signed with its version: the trusted comment holds "version:<V>", V being
// the manifest's version. At start the download of an install that was
// killed is removed.
//
// All work runs on worker threads of the updater; nothing here touches GTK.
// Every callback is handed to Callbacks::post, which the shell points at its
// main loop (g_main_context_invoke), so the callbacks run on the GTK thread:
//
//   updater::Callbacks cb;
//   cb.post = [](std::function<void()> fn) { run_on_main_thread(std::move(fn)); };
//   cb.on_update_available = [](const updater::Announcement& a) {
//     emit_to_pages(a.event_name(), a.event_payload());
//     rebuild_tray_with(a.tray_entry());
//   };
//   cb.on_restart = [](const updater::Installed& i) { restart_shell(i.restart_path); };
//   static updater::Updater up(updater::build_config(), std::move(cb));
//   up.check_for_updates();
//   ...
//   up.install_from_tray();                                  // tray "install_update"
//   up.install_update([call](updater::Result<updater::Installed> r) {   // page command
//     if (r) restart_shell(r->restart_path); else call.fail(r.error());
//   });
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "updater/build_config.hpp"
#include "updater/fetch.hpp"
#include "updater/result.hpp"

namespace vantorel::updater {

// The tray menu entry of an announced update.
struct TrayEntry {
  std::string id;     // "install_update" or "pkg_update_notice"
  std::string label;  // "Update available (v0.2.22)" or "v0.2.22 available (update via package manager)"
  bool enabled = true;
};

struct Announcement {
  std::string version;  // "0.2.22", without a leading v
  bool package_managed = false;

  std::string event_name() const;     // "update-available" or "update-available-pkg"
  std::string event_payload() const;  // the version as one JSON string: "\"0.2.22\""
  TrayEntry tray_entry() const;
};

struct Installed {
  // The program to start anew: the replaced file ($APPIMAGE in an AppImage).
  // Start this path, not /proc/self/exe, which now names the old, deleted file.
  std::filesystem::path restart_path;
};

struct Callbacks {
  // Runs a callback where the shell wants it (its main loop); by default on
  // the updater's worker thread.
  std::function<void(std::function<void()>)> post;
  // One diagnostic line without its line end ("[updater] ..."), called on the
  // worker thread; by default written to standard error.
  std::function<void(const std::string&)> log;
  std::function<void(const Announcement&)> on_update_available;
  // An install from the tray succeeded: restart now.
  std::function<void(const Installed&)> on_restart;
};

struct Options {
  // The running executable; nullopt when unknown (the install then counts as
  // one that may update itself, and has nothing to replace).
  std::optional<std::filesystem::path> executable;
  // The file an install replaces.
  std::optional<std::filesystem::path> install_target;
  std::chrono::milliseconds check_interval = std::chrono::hours(1);
  FetchLimits manifest_limits{.max_bytes = 1 << 20, .total_timeout_seconds = 60};
  FetchLimits package_limits{.max_bytes = std::size_t{1} << 30};

  // This process: /proc/self/exe, and $APPIMAGE as the install target when set.
  static Options for_this_process();
};

class Updater {
public:
  Updater(Config config, Callbacks callbacks, Options options = Options::for_this_process());
  // Ends the hourly task and cancels a running download, then waits for both.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  bool package_managed() const;

  // Starts the hourly task (the first check at once). Later calls do nothing.
  void check_for_updates();

  // The tray's "install_update": prints each step; on success on_restart.
  void install_from_tray();

  // The page command: `done` gets the error text of a failed install, or the
  // installed program, after which the shell restarts without answering.
  void install_update(std::function<void(Result<Installed>)> done);

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantorel::updater
