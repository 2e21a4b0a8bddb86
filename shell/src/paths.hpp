#pragma once
// Where the shell keeps and finds things. Per-user directories follow the XDG
// base directories: logs in $XDG_STATE_HOME/vantorel/logs, the setup marker
// in $XDG_CONFIG_HOME/vantorel-shell.
#include <filesystem>
#include <string>

namespace vantorel::shell {

struct ShellPaths {
  std::filesystem::path executable;  // the running program, for a restart
  std::filesystem::path agent;       // "vantorel-agent" beside it
  std::string resource_dir;          // handed to the agent as VANTOREL_RESOURCE_DIR
  std::filesystem::path log_dir;
  std::filesystem::path config_dir;
  std::filesystem::path runtime_dir;  // the tray icon's file
};

ShellPaths resolve_shell_paths();

// The program a restart starts: the AppImage file named by $APPIMAGE when
// set (the running executable then lies in the old image's mount, which
// still holds the old program after an update), else `executable`.
std::filesystem::path restart_program(const std::filesystem::path& executable);

}  // namespace vantorel::shell
