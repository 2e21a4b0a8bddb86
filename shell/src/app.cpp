/*
 * Runs the shell on the GTK main loop. run() creates both windows hidden, queues setup() for the
 * loop, and once the loop has ended kills the agent and, if asked, replaces the process. setup()
 * brings up tray, log file and agent in that order, then shows the setup window or opens the
 * dashboard. Tray clicks arrive in on_menu_event() and page calls in handle_call(); work done on
 * other threads comes back through run_on_main(). The fields of state_ touched directly here are
 * accessed under its mutex.
 */
#include "app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>

#include <cstdlib>
#include <thread>

#include "bridge.hpp"
#include "commands.hpp"
#include "diag.hpp"
#include "logs.hpp"
#include "main_thread.hpp"
#include "marker.hpp"
#include "opener.hpp"
#include "pages.hpp"
#include "supervisor.hpp"
#include "theme.hpp"

namespace vantorel::shell {

namespace fs = std::filesystem;

namespace {

// Serves both as the base name of the image file, "vantorel-tray.png", and as the icon name given
// to Tray::create, so the two have to stay equal.
constexpr const char* kTrayIconName = "vantorel-tray";

// Writes the tray icon's image where the indicator can name it.
void write_tray_icon(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  GBytes* bytes = g_resources_lookup_data(kTrayIconResource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return;
  gsize size = 0;
  const void* data = g_bytes_get_data(bytes, &size);
  g_file_set_contents((dir / (std::string(kTrayIconName) + ".png")).c_str(), static_cast<const gchar*>(data),
                      static_cast<gssize>(size), nullptr);
  g_bytes_unref(bytes);
}

// The caller owns the returned reference and has to drop it; the result is null when the image
// cannot be loaded.
GdkPixbuf* window_icon() { return gdk_pixbuf_new_from_resource(kTrayIconResource, nullptr); }

}  // namespace

App::App(ShellPaths paths, std::unique_ptr<UpdateHooks> updater, std::vector<std::string> argv)
    : paths_(std::move(paths)), updater_(std::move(updater)), argv_(std::move(argv)) {}

App::~App() = default;

int App::run() {
  register_packed_files();
  apply_desktop_color_scheme();
  register_page_scheme(webkit_web_context_get_default());
  if (GdkPixbuf* icon = window_icon()) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  auto on_call = [this](WebWindow& w, const std::string& c, const nlohmann::json& a, std::shared_ptr<PageReply> r) {
    handle_call(w, c, a, std::move(r));
  };
  // Both windows exist from the start, hidden.
  status_window_ = std::make_unique<WebWindow>(WindowSpec{"status", "Vantorel", "/index.html", 400, 320, true, true},
                                               on_call, [](WebWindow& w) { w.hide(); });
  // Closing the status window merely hides it, but closing this one goes through close_setup(),
  // which may end the shell.
  setup_window_ =
      std::make_unique<WebWindow>(WindowSpec{"setup", "Vantorel \u2014 Setup", "/setup.html", 480, 700, false, false},
                                  on_call, [this](WebWindow&) { close_setup(); });
  if (const char* hook = std::getenv("VANTOREL_SHELL_TEST_HOOK_DIR"); hook && *hook) start_test_hook(hook);

  // A termination request ends the shell through its ordinary exit, so the
  // agent is killed with it.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          // GLib calls this from the main loop, not from inside the signal handler, so ordinary
          // GTK calls are allowed here.
          static_cast<App*>(p)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  // Queued rather than called, so that setup() runs once the loop is running and a quit from there
  // has a loop to end. G_SOURCE_REMOVE makes it run once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        static_cast<App*>(p)->setup();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  gtk_main();

  // The exit: the agent never outlives the shell.
  {
    std::shared_ptr<AgentChild> child;
    {
      std::lock_guard lock(state_.mutex);
      // The child is taken out of the shared state under the lock, then killed and perhaps reaped
      // with the lock released, so nobody waits on the mutex meanwhile.
      child = std::move(state_.agent_child);
      state_.agent_child.reset();
    }
    if (child) {
      (void)child->kill();
      // A new instance would inherit the unreaped child as a zombie.
      if (restart_requested_) (void)child->reap();
    }
  }
  if (restart_requested_ && !paths_.executable.empty()) {
    // execv wants a null-terminated array of char pointers. They point into the strings of argv_,
    // which must not change before the call.
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    const fs::path program = restart_program(paths_.executable);
    ::execv(program.c_str(), args.data());
    // Reached only if execv failed, since on success it does not return; the shell then exits with
    // the stored status.
    diag("[updater] restart failed: " + os_error_text(errno));
  }
  return exit_status_;
}

void App::setup() {
  write_tray_icon(paths_.runtime_dir);
  tray_ =
      Tray::create(paths_.runtime_dir.string(), kTrayIconName, [this](const std::string& id) { on_menu_event(id); });
  if (tray_) tray_->set_menu(tray_menu_entries(true, std::nullopt));

  cleanup_old_logs(paths_.log_dir);
  auto log = setup_log_file(paths_.log_dir);
  {
    // The log file is in place before start_agent_here() below hands the same state_ to
    // start_agent().
    std::lock_guard lock(state_.mutex);
    state_.log_dir = paths_.log_dir;
    state_.log_file = std::move(log);
  }

  // Setup comes up when it is forced through the environment or when no credentials exist yet;
  // otherwise the dashboard is opened.
  const bool setup_start =
      force_setup_requested(std::getenv("VANTOREL_FORCE_SETUP")) || !credentials_exist(paths_.config_dir);
  // A failed start is only reported: the windows and the update checks still follow.
  if (auto started = start_agent_here(); !started) diag("failed to start agent: " + started.error());
  if (setup_start) {
    setup_window_->show();
  } else {
    std::uint16_t port;
    std::shared_ptr<TokenSlot> token;
    {
      std::lock_guard lock(state_.mutex);
      port = state_.agent_port;
      token = state_.api_token;
    }
    // The wait happens on its own thread so the main loop stays responsive. The thread holds a
    // copy of the port and a share of the token slot, not the App, and so does not depend on the
    // App's lifetime. It gets the slot rather than its present content because the token may be
    // captured only later.
    std::thread([port, token] { open_dashboard(port, wait_for_agent_ready(port, *token)); }).detach();
  }
  updater_->start_checks(*this);
}

std::expected<void, std::string> App::start_agent_here() {
  return start_agent(state_, AgentProgram{paths_.agent, paths_.resource_dir});
}

// Does nothing when no tray was created. Otherwise the whole menu is replaced, with the agent's
// present state asked for anew.
void App::rebuild_tray(const std::optional<UpdateEntry>& update) {
  if (!tray_) return;
  tray_->set_menu(tray_menu_entries(agent_held(state_), update));
}

void App::on_menu_event(const std::string& id) {
  if (id == "quit") {
    (void)stop_agent(state_);
    quit(0);
  } else if (id == kShowStatusId) {
    toggle_status_window();
  } else if (id == "show_logs") {
    // The path is copied under the lock so that the file system check and the opener run without
    // it.
    fs::path dir;
    {
      std::lock_guard lock(state_.mutex);
      dir = state_.log_dir;
    }
    std::error_code ec;
    if (!dir.empty() && fs::exists(dir, ec)) (void)spawn_opener(dir.string());
  } else if (id == "toggle_agent") {
    if (agent_held(state_))
      (void)stop_agent(state_);
    else
      (void)start_agent_here();
    rebuild_tray(std::nullopt);
  } else if (id == "open_dashboard") {
    std::uint16_t port;
    std::optional<std::string> token;
    {
      std::lock_guard lock(state_.mutex);
      port = state_.agent_port;
      token = state_.api_token->get();
    }
    open_dashboard(port, token);
  } else if (id == "install_update") {
    updater_->install_from_tray(*this);
  }
}

void App::toggle_status_window() {
  if (status_window_->visible())
    status_window_->hide();
  else
    status_window_->show();
}

std::expected<void, std::string> App::restart_agent() {
  // A failed stop returns before the start, so no second agent is started beside one that could
  // not be stopped. The tray is rebuilt only after both steps succeeded.
  if (auto stopped = stop_agent(state_); !stopped) return stopped;
  if (auto started = start_agent_here(); !started) return started;
  rebuild_tray(std::nullopt);
  return {};
}

// Reached from the window's close button and from the close_setup command. Without credentials the
// shell ends here; with them only the window goes away.
void App::close_setup() {
  setup_window_->hide();
  if (!credentials_exist(paths_.config_dir)) quit(0);
}

// Only stores the status and ends the loop; killing the agent and the possible restart follow in
// run() after gtk_main() returns. It belongs on the main thread, like the other GTK calls.
void App::quit(int status) {
  exit_status_ = status;
  gtk_main_quit();
}

// Runs one page command and answers through `reply`. Quick commands answer before returning;
// agent_fetch and install_update move the reply into a callback that answers later, so it must not
// be used here after that.
void App::handle_call(WebWindow& window, const std::string& command, const nlohmann::json& args,
                      std::shared_ptr<PageReply> reply) {
  const auto info = find_command(command);
  if (!info) return reply->reject("command " + command + " not found");
  switch (info->command) {
    case Command::OpenUrl: {
      auto url = text_argument(args, command, "url", true);
      if (!url) return reply->reject(url.error());
      // The first star opens the expected, the second the optional inside, which is filled because
      // the argument was asked for as required.
      auto opened = open_url(**url);
      return opened ? reply->resolve(nullptr) : reply->reject(opened.error());
    }
    case Command::AgentFetch: {
      auto path = text_argument(args, command, "path", true);
      if (!path) return reply->reject(path.error());
      auto method = text_argument(args, command, "method", false);
      if (!method) return reply->reject(method.error());
      auto body = text_argument(args, command, "body", false);
      if (!body) return reply->reject(body.error());
      std::uint16_t port;
      std::optional<std::string> token;
      {
        // Port and token are read under one lock and copied, so the request works with values that
        // later changes to the state do not touch.
        std::lock_guard lock(state_.mutex);
        port = state_.agent_port;
        token = state_.api_token->get();
      }
      BridgeRequest request{**path, *method, *body};
      // The fetch blocks, so it gets a thread of its own. Everything it needs is moved or copied
      // in, because `args` and the other parameters are references that may be gone by then. The
      // answer is handed to the page back on the main thread.
      std::thread([request = std::move(request), port, token = std::move(token), reply = std::move(reply)]() mutable {
        auto answer = agent_fetch(request, port, token);
        run_on_main([answer = std::move(answer), reply = std::move(reply)] {
          answer ? reply->resolve(*answer) : reply->reject(answer.error());
        });
      }).detach();
      return;
    }
    // The reply goes first because close_setup() may end the main loop.
    case Command::CloseSetup: reply->resolve(nullptr); return close_setup();
    case Command::RestartAgent: {
      auto restarted = restart_agent();
      return restarted ? reply->resolve(nullptr) : reply->reject(restarted.error());
    }
    case Command::GetApiToken: {
      auto token = get_api_token(state_);
      // A token not yet captured is no error: the page receives null.
      return token ? reply->resolve(*token) : reply->resolve(nullptr);
    }
    case Command::GetAgentPort: return reply->resolve(get_agent_port(state_));
    case Command::InstallUpdate:
      // The callback receives an error text, so it can only reject. The reply is used on the main
      // thread whichever thread the updater calls from.
      updater_->install(*this, [reply = std::move(reply)](std::string error) mutable {
        run_on_main([reply = std::move(reply), error = std::move(error)] { reply->reject(error); });
      });
      return;
    case Command::MarkSetupComplete: {
      auto marked = mark_setup_complete(paths_.config_dir);
      return marked ? reply->resolve(nullptr) : reply->reject(marked.error());
    }
    case Command::StartDragging: window.start_dragging(); return reply->resolve(nullptr);
    case Command::ToggleMaximize: window.toggle_maximize(); return reply->resolve(nullptr);
  }
}

void App::emit_event(const std::string& name, const std::string& version) {
  // Name and version are captured by value, since the caller's strings may be gone when this runs.
  run_on_main([this, name, version] {
    // Dumping turns the version into a JSON string with quotes and escapes: 1.2 becomes "1.2",
    // quotes included.
    const std::string payload = nlohmann::json(version).dump();
    status_window_->emit(name, payload);
    setup_window_->emit(name, payload);
  });
}

void App::show_update_entry(const UpdateEntry& entry) {
  run_on_main([this, entry] { rebuild_tray(entry); });
}

void App::log_line(const std::string& line) {
  diag(line);
  std::shared_ptr<LogFile> log;
  {
    // Only the pointer is copied under the state lock. The shared ownership keeps the file open
    // during the append, which takes the log file's own lock.
    std::lock_guard lock(state_.mutex);
    log = state_.log_file;
  }
  if (log) log->append(line + "\n");
}

void App::restart() {
  run_on_main([this] {
    // The flag is set before the loop ends, on the main thread, so run() sees it when gtk_main()
    // returns. It makes run() reap the agent and call execv.
    restart_requested_ = true;
    quit(0);
  });
}

void App::start_test_hook(const std::string& dir) {
  // For the tests only, when VANTOREL_SHELL_TEST_HOOK_DIR names a directory:
  // every 300 ms each window's text and elements go to <dir>/<label>.json,
  // with its visibility; a script left as <dir>/<label>.eval.js is run in that
  // page (and removed), its result written to <dir>/<label>.eval.out; an event
  // left as <dir>/emit.json ({"name", "version"}) goes to the pages as the
  // updater would send it.
  struct Hook {
    App* app;
    std::string dir;
  };
  // GLib owns the Hook and deletes it through the last argument when the timer source is
  // destroyed.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 300,
      [](gpointer p) -> gboolean {
        auto* hook = static_cast<Hook*>(p);
        const std::string emit_path = hook->dir + "/emit.json";
        gchar* emit = nullptr;
        if (g_file_get_contents(emit_path.c_str(), &emit, nullptr, nullptr)) {
          ::unlink(emit_path.c_str());
          // With exceptions turned off, bad JSON gives a discarded value, which fails the
          // is_object() test and is dropped.
          const auto event = nlohmann::json::parse(emit, nullptr, false);
          g_free(emit);
          if (event.is_object() && event.value("name", nlohmann::json()).is_string() &&
              event.value("version", nlohmann::json()).is_string())
            hook->app->emit_event(event["name"].get<std::string>(), event["version"].get<std::string>());
        }
        for (WebWindow* w : {hook->app->status_window_.get(), hook->app->setup_window_.get()}) {
          const std::string script_path = hook->dir + "/" + w->label() + ".eval.js";
          gchar* script = nullptr;
          if (g_file_get_contents(script_path.c_str(), &script, nullptr, nullptr)) {
            ::unlink(script_path.c_str());
            const std::string out = hook->dir + "/" + w->label() + ".eval.out";
            // The result may arrive after this tick, so the output path is captured by value.
            // Writing a temporary file and renaming it lets a polling test see either the old file
            // or the whole new one.
            w->run_script(script, [out](std::string result) {
              const std::string tmp = out + ".tmp";
              if (g_file_set_contents(tmp.c_str(), result.c_str(), -1, nullptr)) ::rename(tmp.c_str(), out.c_str());
            });
            g_free(script);
          }
          const bool visible = w->visible();
          const std::string path = hook->dir + "/" + w->label() + ".json";
          w->snapshot([path, visible](std::string json) {
            auto doc = nlohmann::json::parse(json, nullptr, false);
            // An unreadable snapshot becomes an empty object, so the visibility is still written.
            if (doc.is_discarded()) doc = nlohmann::json::object();
            doc["window_visible"] = visible;
            const std::string tmp = path + ".tmp";
            if (g_file_set_contents(tmp.c_str(), doc.dump().c_str(), -1, nullptr)) ::rename(tmp.c_str(), path.c_str());
          });
        }
        return G_SOURCE_CONTINUE;
      },
      new Hook{this, dir}, [](gpointer p) { delete static_cast<Hook*>(p); });
}

int run_shell(int argc, char** argv) {
  if (!gtk_init_check(&argc, &argv)) {
    diag("vantorel-shell: cannot open a display");
    return 1;
  }
  // Copied after gtk_init_check(), which removes the options GTK handles itself; a restart passes
  // on what is left.
  std::vector<std::string> args(argv, argv + argc);
  App app(resolve_shell_paths(), make_update_hooks(), std::move(args));
  return app.run();
}

}  // namespace vantorel::shell
