#pragma once
// Handing work to the GTK main thread, the only thread that touches windows,
// web views and the tray.
#include <functional>

namespace vantorel::shell {

// Runs `fn` on the main thread: at once when called there, else queued.
void run_on_main(std::function<void()> fn);

}  // namespace vantorel::shell
