/*
 * Builds GTK windows that each hold one WebKit view, and joins the page's script to the native
 * code. A script injected at document start defines the page object; its calls arrive in
 * on_message, which parses them, asks refusal() and hands accepted ones to the handler given at
 * construction, with a PageReply for the answer. Events go the other way through emit(). The
 * signal handlers receive the bare WebWindow pointer, so the object must keep its address while
 * its widgets live. A close request only informs the owner.
 */
#include "windows.hpp"

#include <webkit2/webkit2.h>

#include "commands.hpp"
#include "main_thread.hpp"

namespace vantorel::shell {

namespace {

// Without the message handler, invoke gives a rejected promise instead of throwing. Callbacks sit
// in a Set, so one registered twice for an event runs once, and one that throws is logged without
// stopping the rest. The object is frozen and the window property not writable, so page code
// cannot swap its functions. Only a press whose direct target carries the attribute counts: a
// button inside a drag region stays clickable.
constexpr const char* kPageApi = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vantorel;
  const listeners = new Map();
  const invoke = (command, args) => {
    if (!handler) return Promise.reject(new Error('page API unavailable'));
    return handler.postMessage({ cmd: String(command), args: args === undefined ? {} : args });
  };
  const api = {
    invoke,
    listen(event, callback) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return () => listeners.get(event).delete(callback);
    },
    startDragging: () => invoke('window.start_dragging'),
    toggleMaximize: () => invoke('window.toggle_maximize'),
  };
  Object.defineProperty(api, '_emit', {
    value(event, payload) {
      for (const cb of listeners.get(event) || []) {
        try { cb({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.freeze(api);
  Object.defineProperty(window, '__VANTOREL__', { value: api });
  // Elements marked as drag regions move the window on a single primary
  // press directly on them, and toggle maximising on a double press.
  const marked = (e) => e.target instanceof Element && e.target.hasAttribute('data-vantorel-drag-region');
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !marked(e)) return;
    if (e.detail === 2) invoke('window.toggle_maximize').catch(() => {});
    else if (e.detail === 1) invoke('window.start_dragging').catch(() => {});
  });
})();)JS";

// Evaluates to one string, the JSON text, so the native side needs no conversion of objects. An
// element without an id is named after its provider: data-provider "x" gives "provider-x". The
// className of an SVG element is no string and is replaced by an empty one.
constexpr const char* kSnapshotScript = R"JS((() => {
  const elements = [];
  for (const el of document.querySelectorAll('[id], [data-provider]')) {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    elements.push({
      id: el.id || 'provider-' + el.dataset.provider, tag: el.tagName.toLowerCase(), text: el.innerText || el.textContent || '',
      className: typeof el.className === 'string' ? el.className : '',
      visible: r.width > 0 && r.height > 0 && style.visibility !== 'hidden',
      disabled: !!el.disabled, checked: !!el.checked,
      x: r.left, y: r.top, width: r.width, height: r.height,
    });
  }
  return JSON.stringify({ uri: location.href, title: document.title, text: document.body ? document.body.innerText : '',
                          ready: !!(document.body && document.body.dataset.ready), elements });
})())JS";

}  // namespace

const char* page_api_script() { return kPageApi; }

// Takes its own references, since the answer may be given after the signal handler has returned;
// resolve() needs the context to build its value.
PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  // Without this, a call that nobody answered would leave the page's promise pending.
  if (!settled_) webkit_script_message_reply_return_error_message(reply_, "the call was dropped");
  webkit_script_message_reply_unref(reply_);
  g_object_unref(context_);
}

// The first resolve() or reject() wins and later ones do nothing; settled_ also keeps the
// destructor from answering a second time.
void PageReply::resolve(const nlohmann::json& value) {
  if (settled_) return;
  settled_ = true;
  const std::string text = value.dump();
  JSCValue* v = jsc_value_new_from_json(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, v);
  g_object_unref(v);
}

void PageReply::reject(const std::string& message) {
  if (settled_) return;
  settled_ = true;
  webkit_script_message_reply_return_error_message(reply_, message.c_str());
}

WebWindow::WebWindow(const WindowSpec& spec, PageCallHandler on_call, std::function<void(WebWindow&)> on_close_request)
    : spec_(spec), on_call_(std::move(on_call)), on_close_request_(std::move(on_close_request)) {
  // Script and message handler are in place before the view exists, so the first page loaded
  // already finds the API.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // The part after the colons must equal the name registered below and the one the script looks up
  // in messageHandlers. Connecting before registering leaves no moment in which a message could
  // arrive unheard.
  g_signal_connect(content, "script-message-with-reply-received::vantorel", G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantorel", nullptr);

  view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  // The view holds its own reference from here on.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_zoom_text_only(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), spec_.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), spec_.label.c_str());
  // The window keeps its own size whatever the page's content asks for: a
  // window that cannot be resized takes its child's natural size, and a web
  // view's natural height is its page's, which moves with the fonts at hand.
  gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
  gtk_window_set_default_size(GTK_WINDOW(window_), spec_.width, spec_.height);
  // Equal minimum and maximum pin the size: a width of 400 is given to the window manager as both.
  GdkGeometry fixed{};
  fixed.min_width = fixed.max_width = spec_.width;
  fixed.min_height = fixed.max_height = spec_.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &fixed,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_decorated(GTK_WINDOW(window_), spec_.decorated ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), spec_.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here; the window stays hidden until show(), which therefore has just
  // the toplevel left to show.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);

  const std::string uri = std::string(kPageOrigin) + spec_.page;
  webkit_web_view_load_uri(view_, uri.c_str());
}

WebWindow::~WebWindow() {
  // The view is a child of the window and is destroyed with it.
  if (window_) gtk_widget_destroy(window_);
}

bool WebWindow::visible() const { return gtk_widget_get_visible(window_); }

void WebWindow::show() {
  gtk_window_present(GTK_WINDOW(window_));
  // Lets key presses reach the page without a click first.
  gtk_widget_grab_focus(GTK_WIDGET(view_));
}

// The page stays loaded, so a later show() brings it back with its state.
void WebWindow::hide() { gtk_widget_hide(window_); }

// The payload is pasted in as script source, so it must be valid JSON text; the event name is
// quoted here. For "update-available" and the payload "\"0.2.22\"" the page runs
// _emit("update-available", "0.2.22"). Events are not queued: a document without the API, or a
// listener added later, misses them.
void WebWindow::emit(const std::string& event, const std::string& payload_json) {
  const std::string script =
      "window.__VANTOREL__ && window.__VANTOREL__._emit(" + nlohmann::json(event).dump() + ", " + payload_json + ");";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The page's request arrives after the press that caused it, while GTK needs that press's button,
// root position and time to begin a move. on_button_press keeps them; before the first press there
// is nothing to drag with.
void WebWindow::start_dragging() {
  if (!last_press_) return;
  gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_->button),
                             static_cast<gint>(last_press_->x_root), static_cast<gint>(last_press_->y_root),
                             last_press_->time);
}

void WebWindow::toggle_maximize() {
  // Asked of GTK each time instead of being remembered, so a change made through the window
  // manager counts too.
  if (gtk_window_is_maximized(GTK_WINDOW(window_)))
    gtk_window_unmaximize(GTK_WINDOW(window_));
  else
    gtk_window_maximize(GTK_WINDOW(window_));
}

void WebWindow::snapshot(std::function<void(std::string)> done) {
  // The C callback carries only a pointer, so `done` moves to the heap, and the unique_ptr in the
  // completion frees it. The completion does not use the WebWindow itself.
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, kSnapshotScript, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
        // Null when the script failed; `done` then still runs, with an empty text.
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        std::string text;
        if (value) {
          gchar* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        (*done)(text);
      },
      cb);
}

// The body is that of a function, so it must return its result, and it may use await: "return 1 +
// 1;" yields "2", while "1 + 1;" yields "undefined".
void WebWindow::run_script(const std::string& body, std::function<void(std::string)> done) {
  auto* cb = new std::function<void(std::string)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> done(static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        std::string text;
        if (value) {
          gchar* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        } else {
          text = std::string("error: ") + (error ? error->message : "unknown");
          g_clear_error(&error);
        }
        (*done)(text);
      },
      cb);
}

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The reply may be let go on a worker thread (a command that never answers);
  // it is always released on the main thread.
  std::shared_ptr<PageReply> answer(new PageReply(reply, jsc_value_get_context(message)),
                                    [](PageReply* p) { run_on_main([p] { delete p; }); });
  // The address is taken from the view, not from the message, so a page cannot claim another one.
  const char* uri = webkit_web_view_get_uri(self->view_);
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  gchar* json_text = jsc_value_to_json(message, 0);
  if (json_text) {
    // With exceptions off, bad JSON gives a discarded value that is no object. The command then
    // stays empty and the call is rejected below, and nothing is thrown through the C signal code.
    auto parsed = nlohmann::json::parse(json_text, nullptr, false);
    g_free(json_text);
    if (parsed.is_object() && parsed.contains("cmd") && parsed["cmd"].is_string()) {
      command = parsed["cmd"].get<std::string>();
      // Keeps whatever type the page sent, so a handler can meet null or an array here as well as
      // an object.
      if (parsed.contains("args")) args = parsed["args"];
    }
  }
  if (command.empty()) {
    answer->reject("invalid page call");
    return TRUE;
  }
  if (auto why = refusal(command, uri ? uri : "")) {
    answer->reject(*why);
    return TRUE;
  }
  // The handler shares ownership of the answer and may settle it after this function has returned.
  self->on_call_(*self, command, args, std::move(answer));
  return TRUE;
}

// GTK's default for this event destroys the window, which would leave window_ and view_ dangling.
// Returning TRUE prevents that and leaves the reaction to the owner's callback.
gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  self->on_close_request_(*self);
  return TRUE;  // the window is only ever hidden
}

// Copies the event, which is valid only during the signal, for start_dragging(). FALSE lets the
// web view handle the press as well; otherwise the page would get no mousedown.
gboolean WebWindow::on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  static_cast<WebWindow*>(data)->last_press_ = *event;
  return FALSE;
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  // Nothing but the packed pages is ever loaded in the windows, in no frame:
  // a page of another origin must not come near the page API.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // This cast fits only the two decision types tested above; a response decision is another
    // class.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    // A request for a new window is refused even for an own page; a navigation is refused when it
    // has no address or a foreign one.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri || !is_own_page(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Leaves the remaining decisions to WebKit's default handling.
  return FALSE;
}

}  // namespace vantorel::shell
