#pragma once
// A window with one web view showing a packed page, and the page API it
// gives that page: `window.__VANTOREL__.invoke(command, args)` (a promise),
// `listen(event, callback)`, `startDragging()` and `toggleMaximize()`.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vantorel::shell {

// The answer to one page call; settle it once, on the GTK main thread.
class PageReply {
public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  void resolve(const nlohmann::json& value);
  void reject(const std::string& message);

private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool settled_ = false;
};

struct WindowSpec {
  std::string label;  // "status", "setup"
  std::string title;
  std::string page;  // packed page path, "/index.html"
  int width;
  int height;
  bool decorated;
  bool skip_taskbar;
};

class WebWindow;
// A page's call that passed the permission check: command name, arguments.
using PageCallHandler =
    std::function<void(WebWindow&, const std::string&, const nlohmann::json&, std::shared_ptr<PageReply>)>;

class WebWindow {
public:
  WebWindow(const WindowSpec& spec, PageCallHandler on_call, std::function<void(WebWindow&)> on_close_request);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return spec_.label; }
  bool visible() const;
  void show();  // shows and focuses
  void hide();
  // Delivers an event to the page's listeners; `payload_json` is JSON text.
  void emit(const std::string& event, const std::string& payload_json);
  void start_dragging();
  void toggle_maximize();
  // The page's text and its elements with an id, as JSON, for the test hook.
  void snapshot(std::function<void(std::string)> done);
  // Test hook: runs `body` as an async function in the page; `done` gets its
  // result as text, or "error: " and the failure.
  void run_script(const std::string& body, std::function<void(std::string)> done);

private:
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
  static gboolean on_button_press(GtkWidget*, GdkEventButton*, gpointer);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);

  WindowSpec spec_;
  PageCallHandler on_call_;
  std::function<void(WebWindow&)> on_close_request_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<GdkEventButton> last_press_;
};

// The JavaScript that defines the page API, run at document start in the top
// frame of every page.
const char* page_api_script();

}  // namespace vantorel::shell
