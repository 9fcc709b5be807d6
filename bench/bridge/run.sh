#!/usr/bin/env bash
# Prints the bridge's round-trip times for audio-sized payloads (480,000 floats page →
# native, 240,000 floats native → page) beside the JSON parse/format time alone; the
# page → native audio both as Array.from writes it and through the page's sample helper.
# Uses the configured build directory (QUELVIO_BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${QUELVIO_BUILD_DIR:-build}
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "bench: $build is not configured: run scripts/build.sh first" >&2
  exit 1
fi
cmake --build "$build" --target bridge_bench -j2 >/dev/null
bench=$(find "$build/bench/bridge" -maxdepth 1 -name bridge_bench -type f -executable | head -1)

root=$(mktemp -d "${TMPDIR:-/tmp}/quelvio-bench.XXXXXX")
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
[[ -s $root/display ]] || { echo "bench: Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }

# The page's own sample helper, as plain JavaScript for the bench page.
ui/node_modules/.bin/tsc --target es2022 --module es2022 --outDir "$root/helper" ui/speech/bridgeSamples.ts

mkdir -p "$root/home"
env -i PATH="$PATH" HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_CACHE_HOME="$root/home/cache" \
  XDG_CONFIG_HOME="$root/home/config" DISPLAY=":$(tr -d '[:space:]' <"$root/display")" GDK_BACKEND=x11 \
  NO_AT_BRIDGE=1 GTK_A11Y=none GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  dbus-run-session -- "$bench" "$root/helper/bridgeSamples.js" 2> >(grep -v -e 'Failed to set fd limit' -e '^dbus-daemon\[' >&2) </dev/null |
  grep -v -e 'SpiRegistry'  # the accessibility bus, started on demand, talks on our output
