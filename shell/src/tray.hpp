#pragma once
// The tray icon "main-tray" (an application indicator, loaded at run time)
// and its menu, which is rebuilt whole on every change. The indicator has no
// left-click signal: the status window opens from its secondary activation
// (middle click) and from the menu's first entry "Show Status".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantorel::shell {

// A ready-made update entry from the updater.
struct UpdateEntry {
  std::string id;  // "install_update" or "pkg_update_notice"
  std::string label;
  bool enabled = true;
};

struct MenuEntry {
  std::string id;
  std::string label;
  bool enabled = true;
};

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kShowStatusId = "show_status";

// The entries of the menu, top to bottom: "Show Status", the update entry
// when given, "Open Dashboard", "Stop Agent"/"Start Agent", "Show Logs",
// "Quit".
std::vector<MenuEntry> tray_menu_entries(bool agent_running, const std::optional<UpdateEntry>& update);

class Tray {
public:
  // `on_entry` receives the chosen entry's id. Null when no indicator library
  // can be loaded.
  static std::unique_ptr<Tray> create(const std::string& icon_dir, const std::string& icon_name,
                                      std::function<void(const std::string&)> on_entry);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Replaces the menu with one built from the entries.
  void set_menu(const std::vector<MenuEntry>& entries);

  struct Api;

private:
  Tray(const Api* api, void* indicator, std::function<void(const std::string&)> on_entry);
  const Api* api_;
  void* indicator_;
  std::function<void(const std::string&)> on_entry_;

public:
  struct ItemData;
};

}  // namespace vantorel::shell
