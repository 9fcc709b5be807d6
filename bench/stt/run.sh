#!/usr/bin/env bash
# Builds and runs the speech-recognition benchmark:
#   bench/stt/run.sh [build-dir]      (default: build)
# Generates the base-shaped model (~147 MB) once into the build directory.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target stt_bench whisper_cli_reference -j2
work="$build/bench/stt/work"
mkdir -p "$work"
model="$work/base-shaped.bin"
if [[ ! -f $model ]]; then
  /usr/bin/python3 "$root/tests/fixtures/make_tiny_whisper_model.py" --base-shaped \
    --text " Yesterday I went to the market with my sister, and we bought fresh vegetables, bread and cheese for the weekend. Then we walked along the river, talked about our plans for the summer holidays and stopped at a small cafe near the old bridge." \
    "$model"
fi
"$build/bench/stt/stt_bench" "$model" "$build/bench/stt/whisper_cli_reference" "$work"
