/*
 * Carries a heap copy of the callable through GLib's C interface to the default main context; the
 * destroy callback deletes it after its single run.
 */
#include "main_thread.hpp"

#include <glib.h>

namespace vantorel::shell {

void run_on_main(std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace vantorel::shell
