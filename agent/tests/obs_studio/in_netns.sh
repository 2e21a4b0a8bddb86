#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up:
# the broadcaster started by the tests reaches nothing outside, and its fixed
# WebSocket port cannot clash with one on the machine.
# Usage: in_netns.sh COMMAND [ARG...]
set -eu
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
# Without the right to make one directly, a user namespace gives it.
exec unshare --user --map-root-user --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
