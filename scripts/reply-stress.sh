#!/usr/bin/env bash
# Thousands of late, interleaved, small and large bridge replies under a virtual display,
# with garbage collection forced in the page and a reload while calls are unanswered
# (native/platform/tests/reply_stress.cpp). Exits non-zero when the process dies or the
# page saw a wrong answer.
#   scripts/reply-stress.sh                      # the build in build/
#   QUELVIO_BUILD_DIR=build-asan scripts/reply-stress.sh   # an ASan build (scripts/asan.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUELVIO_BUILD_DIR:-build}
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "reply-stress: $build is not configured: run scripts/build.sh first" >&2
  exit 1
fi
cmake --build "$build" --target reply_stress -j2 >/dev/null
stress=$build/native/platform/reply_stress

root=$(mktemp -d "${TMPDIR:-/tmp}/quelvio-stress.XXXXXX")
xvfb_pid=
cleanup() {
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$root/display" 2>"$root/xvfb.log" </dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $root/display ]] && break
  sleep 0.1
done
[[ -s $root/display ]] || { echo "reply-stress: Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }

mkdir -p "$root/home"
# ASAN_OPTIONS / LSAN_OPTIONS pass through for an ASan build.
env -i PATH="$PATH" HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_CACHE_HOME="$root/home/cache" \
  XDG_CONFIG_HOME="$root/home/config" DISPLAY=":$(tr -d '[:space:]' <"$root/display")" GDK_BACKEND=x11 \
  NO_AT_BRIDGE=1 GTK_A11Y=none GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
  dbus-run-session -- ${QUELVIO_STRESS_WRAPPER:-} "$stress" 2> >(grep -v -e 'Failed to set fd limit' -e '^dbus-daemon\[' -e 'SpiRegistry' >&2) </dev/null
