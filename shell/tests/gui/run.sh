#!/bin/sh
# Runs one GUI test of the shell under a virtual display with its own session
# bus. Exit 77 (skipped) only when the virtual display or the session bus
# runner is missing on this machine.
script=$1
shift
for tool in xvfb-run dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done
# No accessibility bus: the tests read the pages through the shell's test hook.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 NO_AT_BRIDGE=1 GTK_A11Y=none
# Under the address sanitizer the toolkit's own allocations still held at
# exit are no leaks of ours; the unit tests keep leak checking.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
exec timeout -k 10 200 dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$script" "$@"
