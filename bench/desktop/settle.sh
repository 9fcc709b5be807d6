#!/usr/bin/env bash
# First paint and settle time of the application against a bare WebKitGTK window:
#   bench/desktop/settle.sh [build-dir]      (default: build; after scripts/build.sh)
# Compiles the bare window (bare_window.cpp) into <build-dir>/bench-desktop/, then runs
# settle.mjs under a virtual display. Prints figures and ratios only.
# QUELVIO_SETTLE_RUNS=<n> measured starts of each (default 5, after one unmeasured round).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
out="$build/bench-desktop"
mkdir -p "$out"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 -o "$out/bare_webkit_window" "$root/bench/desktop/bare_window.cpp" $(pkg-config --cflags --libs gtk4 webkitgtk-6.0)
ui_dist=$(sed -n 's/^QUELVIO_UI_DIST:PATH=//p' "$build/CMakeCache.txt")
QUELVIO_BINARY="$build/quelvio" QUELVIO_UI_DIST="$ui_dist" QUELVIO_BARE_WINDOW="$out/bare_webkit_window" \
  "$root/scripts/e2e.sh" "$root/bench/desktop/settle.mjs"
