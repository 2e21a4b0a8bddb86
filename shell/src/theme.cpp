/*
 * Asks the desktop portal over the session bus for its colour preference and passes a wish for
 * dark on to GTK. One blocking Read call goes out on a private connection, and its answer is
 * unwrapped, range-checked and turned into a ColorScheme. A failure on the way gives none, which
 * leaves GTK's setting as it was, just as a light preference does.
 */
#include "theme.hpp"

#include <dbus/dbus.h>
#include <gtk/gtk.h>

namespace vantorel::shell {

namespace {

// Unwraps nested variants down to the value inside.
void into_variant_value(DBusMessageIter& it) {
  // The portal's Read wraps its value twice, so v(v(u)) takes two rounds to reach the number; a
  // bare value takes none.
  while (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(&it, &inner);
    it = inner;
  }
}

}  // namespace

std::optional<ColorScheme> portal_color_scheme(std::chrono::milliseconds timeout) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!bus) {
    dbus_error_free(&error);
    return std::nullopt;
  }
  // By default libdbus ends the whole process when a shared or private bus connection drops.
  dbus_connection_set_exit_on_disconnect(bus, FALSE);
  std::optional<ColorScheme> result;
  DBusMessage* call = dbus_message_new_method_call("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                   "org.freedesktop.portal.Settings", "Read");
  const char* ns = "org.freedesktop.appearance";
  const char* key = "color-scheme";
  if (call && dbus_message_append_args(call, DBUS_TYPE_STRING, &ns, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID)) {
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus, call, static_cast<int>(timeout.count()), &error);
    if (reply) {
      DBusMessageIter it;
      if (dbus_message_iter_init(reply, &it)) {
        into_variant_value(it);
        if (dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
          dbus_uint32_t v = 0;
          dbus_message_iter_get_basic(&it, &v);
          if (v <= 2) result = static_cast<ColorScheme>(v);
        }
      }
      dbus_message_unref(reply);
    }
  }
  if (call) dbus_message_unref(call);
  dbus_error_free(&error);
  // A private connection must be closed by its owner before the last reference goes.
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return result;
}

void apply_desktop_color_scheme() {
  if (portal_color_scheme() == ColorScheme::Dark)
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
}

}  // namespace vantorel::shell
