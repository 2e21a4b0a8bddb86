#pragma once
// The shell application: tray, windows, the agent child, the page commands,
// start and exit.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_state.hpp"
#include "paths.hpp"
#include "tray.hpp"
#include "update_hooks.hpp"
#include "windows.hpp"

namespace vantorel::shell {

class App final : public UpdateSink {
public:
  App(ShellPaths paths, std::unique_ptr<UpdateHooks> updater, std::vector<std::string> argv);
  ~App() override;
  // Runs the event loop (GTK must be initialised) and returns the exit status;
  // a requested restart replaces the process instead.
  int run();

  // UpdateSink
  void emit_event(const std::string& name, const std::string& version) override;
  void show_update_entry(const UpdateEntry& entry) override;
  void log_line(const std::string& line) override;
  void restart() override;

private:
  void setup();
  void on_menu_event(const std::string& id);
  void toggle_status_window();
  void rebuild_tray(const std::optional<UpdateEntry>& update);
  void handle_call(WebWindow& window, const std::string& command, const nlohmann::json& args,
                   std::shared_ptr<PageReply> reply);
  void close_setup();
  std::expected<void, std::string> restart_agent();
  std::expected<void, std::string> start_agent_here();
  void quit(int status);
  void start_test_hook(const std::string& dir);

  ShellPaths paths_;
  std::unique_ptr<UpdateHooks> updater_;
  std::vector<std::string> argv_;
  AgentState state_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<WebWindow> status_window_;
  std::unique_ptr<WebWindow> setup_window_;
  int exit_status_ = 0;
  bool restart_requested_ = false;
};

// The shell's whole life: GTK set-up, the application, its exit status.
int run_shell(int argc, char** argv);

}  // namespace vantorel::shell
