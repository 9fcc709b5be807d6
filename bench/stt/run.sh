#!/usr/bin/env bash
# Builds and runs the speech-recognition benchmark:
#   bench/stt/run.sh [build-dir]      (default: build)
# Generates the base-shaped model (~147 MB) once into the build directory. Then the same
# 30-second turn from the page of the built application (page_turn.mjs, under
# scripts/e2e.sh), beside the native and command-line figures of the first part.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target stt_bench whisper_cli_reference quelvio -j2
work="$build/bench/stt/work"
mkdir -p "$work"
model="$work/base-shaped.bin"
if [[ ! -f $model ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_tiny_whisper_model.py" --base-shaped \
    --text " Yesterday I went to the market with my sister, and we bought fresh vegetables, bread and cheese for the weekend. Then we walked along the river, talked about our plans for the summer holidays and stopped at a small cafe near the old bridge." \
    "$model"
fi
"$build/bench/stt/stt_bench" "$model" "$build/bench/stt/whisper_cli_reference" "$work" | tee "$work/stt-bench.txt"

# The page's own sample helper, as plain JavaScript for the page script.
"$root/ui/node_modules/.bin/tsc" --target es2022 --module es2022 --outDir "$work/helper" \
  "$root/ui/speech/bridgeSamples.ts"
echo
source "$root/bench/common/runner.sh"
QUELVIO_STT_BENCH_WORK="$work" QUELVIO_BRIDGE_SAMPLES_JS="$work/helper/bridgeSamples.js" \
  QUELVIO_WHISPER_CLI="$build/bench/stt/whisper_cli_reference" bench_e2e "$build" "$root/bench/stt/page_turn.mjs"
