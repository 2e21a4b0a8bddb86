#pragma once
// Where the self-updater meets the shell. The shell calls the hooks; the
// updater answers through the sink. Every sink function may be called from any
// thread: the work is handed to the GTK main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tray.hpp"

namespace vantorel::shell {

inline constexpr const char* kUpdateAvailableEvent = "update-available";
inline constexpr const char* kUpdateAvailablePkgEvent = "update-available-pkg";

// The tray entry of an update this installation may install: "install_update",
// "Update available (v<version>)", enabled.
UpdateEntry installable_update_entry(const std::string& version);
// The notice of an installation owned by the package manager:
// "pkg_update_notice", "v<version> available (update via package manager)",
// disabled.
UpdateEntry package_update_notice(const std::string& version);

// What the shell offers the updater.
class UpdateSink {
public:
  virtual ~UpdateSink() = default;
  // Sends an event ("update-available", "update-available-pkg") to every page;
  // the payload is the version text, sent as one JSON string.
  virtual void emit_event(const std::string& name, const std::string& version) = 0;
  // Rebuilds the tray menu with this entry first among the agent's entries
  // (until the next rebuild of the agent's entries drops it).
  virtual void show_update_entry(const UpdateEntry& entry) = 0;
  // One updater line ("[updater] ..."): to standard error and to the
  // shell's log file.
  virtual void log_line(const std::string& line) = 0;
  // Ends the shell through its ordinary exit (the agent is killed) and starts
  // the program anew.
  virtual void restart() = 0;
};

// What the shell asks of the updater.
class UpdateHooks {
public:
  virtual ~UpdateHooks() = default;
  // Once at start, as the last step of the start-up: begins the checks (hourly
  // for an installation that may update itself; an announcement only for one
  // owned by the package manager). Returns at once.
  virtual void start_checks(UpdateSink& sink) = 0;
  // The tray's "install_update" entry was chosen. Returns at once.
  virtual void install_from_tray(UpdateSink& sink) = 0;
  // The pages' "install_update" command: `done` receives an error text, or is
  // not called at all when the install succeeded and the shell restarts.
  // Returns at once; `done` may be called from any thread.
  virtual void install(UpdateSink& sink, std::function<void(std::string error)> done) = 0;
};

// The signed updater of this build (updater/updater.hpp), with the manifest
// address and key compiled in.
std::unique_ptr<UpdateHooks> make_update_hooks();

}  // namespace vantorel::shell
