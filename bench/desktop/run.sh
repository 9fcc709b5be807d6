#!/usr/bin/env bash
# The package's installed size and the time from start to the window's first painted page,
# installed (the .deb unpacked into a root) next to the same figures for the build tree:
#   bench/desktop/run.sh [build-dir]      (default: build; after scripts/build.sh)
# Makes the package first (scripts/package.sh). Prints figures and ratios only.
# QUELVIO_STARTUP_RUNS=<n> measured starts of each (default 5, after one unmeasured).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath -m "${1:-$root/build}")
deb=$(QUELVIO_BUILD_DIR="$build" "$root/scripts/package.sh" 2>/dev/null | tail -n 1)
service=$(sed -n 's/^QUELVIO_SERVICE_BINARY:FILEPATH=//p' "$build/CMakeCache.txt")
source "$root/bench/common/runner.sh"
QUELVIO_DEB="$deb" QUELVIO_SERVICE_BINARY="$service" bench_e2e "$build" "$root/bench/desktop/startup.mjs"
