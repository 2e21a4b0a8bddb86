/*
 * Builds the list of tray entries and shows it through an indicator library that is opened at run
 * time, so the shell also starts where none is installed. Tray::create resolves the library's
 * functions once, makes the indicator and hands both to a Tray; set_menu then turns entries into
 * GTK menu items. A chosen item travels back as its id through the on_entry callback given to
 * create.
 */
#include "tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <memory>

namespace vantorel::shell {

// Both toggle labels share the id "toggle_agent", so the receiver must decide from the agent's
// state whether to start or stop. The list has five entries, or six with an update.
std::vector<MenuEntry> tray_menu_entries(bool agent_running, const std::optional<UpdateEntry>& update) {
  std::vector<MenuEntry> entries;
  entries.push_back({kShowStatusId, "Show Status", true});
  if (update) entries.push_back({update->id, update->label, update->enabled});
  entries.push_back({"open_dashboard", "Open Dashboard", true});
  entries.push_back({"toggle_agent", agent_running ? "Stop Agent" : "Start Agent", true});
  entries.push_back({"show_logs", "Show Logs", true});
  entries.push_back({"quit", "Quit", true});
  return entries;
}

// The few indicator functions the shell calls, resolved from the library.
struct Tray::Api {
  // The signatures must match the library's C functions by hand, because the pointers are cast
  // from dlsym and the compiler cannot check them. The indicator itself is passed as void*.
  void* (*indicator_new)(const char*, const char*, int);
  void (*set_status)(void*, int);
  void (*set_menu)(void*, GtkMenu*);
  void (*set_icon_theme_path)(void*, const char*);
  void (*set_icon_full)(void*, const char*, const char*);
  void (*set_title)(void*, const char*);
  void (*set_secondary_activate_target)(void*, GtkWidget*);
};

struct Tray::ItemData {
  Tray* tray;
  std::string id;
};

namespace {

// These repeat the library's enum values, as its headers are not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

}  // namespace

std::unique_ptr<Tray> Tray::create(const std::string& icon_dir, const std::string& icon_name,
                                   std::function<void(const std::string&)> on_entry) {
  // Runs at the first create and keeps its outcome for the process, so a failed load is not tried
  // again. The library stays open because the stored pointers lead into it.
  static const std::unique_ptr<Api> api = []() -> std::unique_ptr<Api> {
    void* lib = nullptr;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"})
      if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!lib) return nullptr;
    auto a = std::make_unique<Api>();
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      return fn != nullptr;
    };
    if (!sym(a->indicator_new, "app_indicator_new") || !sym(a->set_status, "app_indicator_set_status") ||
        !sym(a->set_menu, "app_indicator_set_menu") ||
        !sym(a->set_icon_theme_path, "app_indicator_set_icon_theme_path") ||
        !sym(a->set_icon_full, "app_indicator_set_icon_full") || !sym(a->set_title, "app_indicator_set_title") ||
        !sym(a->set_secondary_activate_target, "app_indicator_set_secondary_activate_target"))
      return nullptr;
    return a;
  }();
  if (!api) return nullptr;
  void* indicator = api->indicator_new(kTrayId, icon_name.c_str(), kCategoryApplicationStatus);
  if (!indicator) return nullptr;
  api->set_icon_theme_path(indicator, icon_dir.c_str());
  api->set_icon_full(indicator, icon_name.c_str(), "Vantorel");
  api->set_title(indicator, "Vantorel");
  // A new indicator starts out passive, which hides it, until it is set active.
  api->set_status(indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(api.get(), indicator, std::move(on_entry)));
}

Tray::Tray(const Api* api, void* indicator, std::function<void(const std::string&)> on_entry)
    : api_(api), indicator_(indicator), on_entry_(std::move(on_entry)) {}

Tray::~Tray() { g_object_unref(indicator_); }

void Tray::set_menu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_status = nullptr;
  for (const auto& e : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(e.label.c_str());
    gtk_widget_set_sensitive(item, e.enabled ? TRUE : FALSE);
    // The entry's data lives as long as its menu item.
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* d = static_cast<ItemData*>(p);
          // Copied first: the handler may rebuild the menu.
          const std::string id = d->id;
          Tray* tray = d->tray;
          tray->on_entry_(id);
        }),
        new ItemData{this, e.id}, +[](gpointer p, GClosure*) { delete static_cast<ItemData*>(p); },
        static_cast<GConnectFlags>(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (e.id == kShowStatusId) show_status = item;
  }
  gtk_widget_show_all(menu);
  // A new menu has a floating reference; sinking it gives this function one of its own, dropped at
  // the end once the indicator holds the menu.
  g_object_ref_sink(menu);
  api_->set_menu(indicator_, GTK_MENU(menu));
  // Set again for each menu, since the previous target belonged to the menu just replaced.
  if (show_status) api_->set_secondary_activate_target(indicator_, show_status);
  g_object_unref(menu);
}

}  // namespace vantorel::shell
