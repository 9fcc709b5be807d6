#!/usr/bin/env bash
# Prints the bridge's round-trip times for audio-sized payloads (480,000 floats page →
# native, 240,000 floats native → page) beside the JSON parse/format time alone; the
# page → native audio both as Array.from writes it and through the page's sample helper.
# Uses the configured build directory (QUELVIO_BUILD_DIR, default build/).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/headless-run.sh
headless_build bench bridge_bench
bench=$(find "$build/bench/bridge" -maxdepth 1 -name bridge_bench -type f -executable | head -1)
headless_display bench

# The page's own sample helper, as plain JavaScript for the bench page.
ui/node_modules/.bin/tsc --target es2022 --module es2022 --outDir "$root/helper" ui/speech/bridgeSamples.ts

headless_run "$bench" "$root/helper/bridgeSamples.js" |
  grep -v -e 'SpiRegistry' # the accessibility bus, started on demand, talks on our output
