#!/bin/sh
# Builds the fuzz targets with clang and libFuzzer and runs each for N seconds
# (default 30). The build and the growing corpora live under
# build/fuzz in the repository (or $FUZZ_BUILD_DIR).
# Usage: agent/tests/fuzz/run.sh [seconds]
set -eu
seconds=${1:-30}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
# libstdc++ 12's <expected> needs clang 19 or later.
cxx=${FUZZ_CXX:-clang++-19}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$build" >/dev/null

"$build/make_seeds" "$build/seeds"
status=0
for target in "$build"/fuzz_*; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="$build/corpus/${name#fuzz_}"
  mkdir -p "$corpus" "$build/artifacts"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$name-" "$corpus" "$build/seeds/${name#fuzz_}" \
      >"$build/$name.log" 2>&1; then
    echo "fuzz: $name FAILED (see $build/$name.log and $build/artifacts/)"
    tail -n 40 "$build/$name.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$name.log" | tail -n 2 || true
  fi
done
exit $status
