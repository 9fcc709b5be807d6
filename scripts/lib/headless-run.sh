# shellcheck shell=bash
# Sourced by the scripts that run one of the build's programs on a private virtual display
# with a bare environment (bench/bridge/run.sh, scripts/reply-stress.sh). Bash, with
# `set -euo pipefail`, from the repository's root.
#
#   headless_build NAME TARGET   # checks $QUELVIO_BUILD_DIR (default build/) is configured and builds TARGET
#   headless_display NAME        # a temporary $root and an Xvfb on a free display, both ended on exit
#   headless_run PROGRAM ARGS…   # PROGRAM with a fresh HOME under $root, on that display, in its own session bus

headless_build() {
  local name=$1 target=$2
  build=${QUELVIO_BUILD_DIR:-build}
  if [[ ! -f $build/CMakeCache.txt ]]; then
    echo "$name: $build is not configured: run scripts/build.sh first" >&2
    exit 1
  fi
  cmake --build "$build" --target "$target" -j2 >/dev/null
}

headless_display() {
  local name=$1
  root=$(mktemp -d "${TMPDIR:-/tmp}/quelvio-$name.XXXXXX")
  xvfb_pid=
  trap headless_cleanup EXIT
  # Xvfb picks a free display number itself and writes it to the given descriptor.
  Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1280x1024x24 3>"$root/display" 2>"$root/xvfb.log" </dev/null &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [[ -s $root/display ]] && break
    sleep 0.1
  done
  [[ -s $root/display ]] || { echo "$name: Xvfb did not start" >&2; cat "$root/xvfb.log" >&2; exit 1; }
}

headless_cleanup() {
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}

# ASAN_OPTIONS / LSAN_OPTIONS pass through for an ASan build. The session bus's and the
# accessibility bus's chatter on standard error is left out.
headless_run() {
  mkdir -p "$root/home"
  env -i PATH="$PATH" HOME="$root/home" XDG_DATA_HOME="$root/home/data" XDG_CACHE_HOME="$root/home/cache" \
    XDG_CONFIG_HOME="$root/home/config" DISPLAY=":$(tr -d '[:space:]' <"$root/display")" GDK_BACKEND=x11 \
    NO_AT_BRIDGE=1 GTK_A11Y=none GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} \
    dbus-run-session -- "$@" 2> >(grep -v -e 'Failed to set fd limit' -e '^dbus-daemon\[' -e 'SpiRegistry' >&2) </dev/null
}
