/*
 * Derives the shell's locations from the link to the running executable and from GLib's per-user
 * directories; it creates none of them.
 */
#include "paths.hpp"

#include <glib.h>

#include <system_error>

#include "common/text.hpp"
#include "updater/install.hpp"

namespace vantorel::shell {

namespace fs = std::filesystem;

ShellPaths resolve_shell_paths() {
  ShellPaths p;
  std::error_code ec;
  p.executable = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the agent's path is relative to the working directory and
  // resource_dir stays empty.
  const fs::path dir = ec ? fs::path(".") : p.executable.parent_path();
  p.agent = dir / "vantorel-agent";
  p.resource_dir = ec ? std::string() : text::utf8_lossy(dir.native());
  p.log_dir = fs::path(g_get_user_state_dir()) / "vantorel" / "logs";
  p.config_dir = fs::path(g_get_user_config_dir()) / "vantorel-shell";
  p.runtime_dir = fs::path(g_get_user_runtime_dir()) / "vantorel-shell";
  return p;
}

fs::path restart_program(const fs::path& executable) {
  // The same rule as the file an update replaces, so the restart starts it.
  return updater::install_target(executable).value_or(executable);
}

}  // namespace vantorel::shell
