#!/usr/bin/env bash
# The native unit tests and the bridge reply stress built with AddressSanitizer, in a
# build folder of their own (build-asan/). Exits non-zero on a test failure or on any
# sanitizer report. The fuzz target has its own sanitized build (scripts/fuzz.sh).
#   scripts/asan.sh            # configure, build, run the tests, then the reply stress
#   scripts/asan.sh --no-stress
set -euo pipefail
cd "$(dirname "$0")/.."

build=${QUELVIO_ASAN_BUILD_DIR:-build-asan}
stress=1
[[ ${1:-} == --no-stress ]] && stress=0

flags="-fsanitize=address -fno-omit-frame-pointer"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address" >/dev/null
cmake --build "$build" -j"$(nproc)"

# Leaks count as failures in the tests; halt_on_error makes any report fail its test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
ctest --test-dir "$build" --output-on-failure -j"$(nproc)" --timeout 600

if ((stress)); then
  # The web view's own libraries keep caches until exit that a leak check would list; the
  # stress looks for use-after-free and overflows in the bridge's reply path.
  ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 QUELVIO_BUILD_DIR="$build" scripts/reply-stress.sh
fi
echo "asan: passed"
