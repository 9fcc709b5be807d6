#!/usr/bin/env bash
# Runs the end-to-end tests (tests/e2e/*.test.mjs, or the files given) against the
# built application: one virtual display for the run, a fresh temporary root, and,
# per test, a user of its own (home, session bus, keyring) made by the harness.
#   QUELVIO_BINARY   the application to test (default build/quelvio)
#   QUELVIO_UI_DIST  the built page it embeds (default ui/dist)
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
for tool in Xvfb WebKitWebDriver xdotool dbus-daemon dbus-send gnome-keyring-daemon secret-tool import node; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ((${#missing[@]})); then
  echo "e2e: missing tools: ${missing[*]} (run scripts/install-deps.sh)" >&2
  exit 1
fi

export QUELVIO_BINARY=$(realpath -m "${QUELVIO_BINARY:-build/quelvio}")
if [[ ! -x $QUELVIO_BINARY ]]; then
  echo "e2e: $QUELVIO_BINARY is missing: build it first (scripts/build.sh)" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/quelvio-e2e.XXXXXX")
xvfb_pid=
cleanup() {
  # A test process killed hard cannot end what it started: end every process whose home
  # lies inside this run's root, then the display.
  local environ pid
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [[ $pid == "$$" ]] && continue
    # A process may end between the glob and the read: that read fails quietly.
    if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -q "^HOME=$root/"; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
  if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Xvfb picks a free display number itself and writes it to the given descriptor.
# -noreset: without it an occasional launch fails with "cannot open display".
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 3>"$root/display" 2>"$root/xvfb.log" </dev/null &
xvfb_pid=$!
for _ in $(seq 100); do
  [[ -s $root/display ]] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s $root/display ]]; then
  echo "e2e: Xvfb did not start:" >&2
  cat "$root/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$(tr -d '[:space:]' <"$root/display")"
export QUELVIO_E2E_ROOT=$root
mkdir -p tests/artifacts

# Arguments: test files, and options for node's test runner (e.g. --test-name-pattern=…).
files=() options=()
for arg in "$@"; do
  if [[ $arg == -* ]]; then options+=("$arg"); else files+=("$arg"); fi
done
((${#files[@]})) || files=(tests/e2e/*.test.mjs)
# A whole run has a hard limit too, so a stuck test cannot hold CI forever.
timeout --kill-after=30 1800 node --test --test-concurrency=1 "${options[@]}" "${files[@]}" </dev/null
