#!/usr/bin/env bash
# The application's resident memory over 20 push-to-talk turns of 30 s each, or over 32
# store loads at once of the largest value a call may store:
#   bench/memory/run.sh [build-dir]                  (default: build)
#   bench/memory/run.sh store-loads [build-dir]
# Prints the figures (turns.mjs, under scripts/e2e.sh: a display and a user of its own).
# QUELVIO_MEMORY_MODEL=<file> recognises with another model (for example bench/stt's
# base-shaped.bin) instead of the tiny generated one.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/common/runner.sh"
if [[ ${1:-} == store-loads ]]; then
  build=${2:-$root/build}
  cmake --build "$build" --target quelvio -j2 >/dev/null
  bench_e2e "$build" "$root/bench/memory/store_loads.mjs"
  exit
fi
build=${1:-$root/build}
cmake --build "$build" --target quelvio -j2 >/dev/null
work="$build/bench/memory"
mkdir -p "$work"
if [[ -z ${QUELVIO_MEMORY_MODEL:-} ]]; then
  QUELVIO_MEMORY_MODEL="$work/tiny-model.bin"
  [[ -f $QUELVIO_MEMORY_MODEL ]] ||
    /usr/bin/python3 "$root/tests/fixtures/make_tiny_whisper_model.py" --text " Hello world." "$QUELVIO_MEMORY_MODEL"
fi
"$root/ui/node_modules/.bin/tsc" --target es2022 --module es2022 --outDir "$work/helper" "$root/ui/speech/bridgeSamples.ts"
QUELVIO_MEMORY_MODEL="$QUELVIO_MEMORY_MODEL" QUELVIO_BRIDGE_SAMPLES_JS="$work/helper/bridgeSamples.js" \
  bench_e2e "$build" "$root/bench/memory/turns.mjs"
