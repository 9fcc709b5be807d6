#!/usr/bin/env bash
# Builds and runs the speech-synthesis benchmark:
#   bench/tts/run.sh [build-dir]      (default: build)
# Generates, once, a tiny voice model padded to the published model's size (~330 MB)
# whose answer to the reply text is about 10 seconds of audio at 24 kHz; then the native
# figures (tts_bench) and the same reply from the page of the built application
# (page_speech.mjs, under scripts/e2e.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target tts_bench quelvio -j2
work="$build/bench/tts/work"
mkdir -p "$work"
bench="$build/bench/tts/tts_bench"
text="Yesterday I went to the market with my sister, and we bought fresh vegetables, bread and cheese for the weekend. Then we walked along the river."
printf '%s\n' "$text" >"$work/text.txt"

model="$work/model/kokoro-en-v0_19"
if [[ ! -f $model/model.onnx ]]; then
  # One sample a token first, to count the tokens; then as many samples a token as
  # make 10 seconds.
  /usr/bin/python3 "$root/tests/fixtures/make_tiny_kokoro.py" "$work/count" --samples-per-token 1
  tokens=$("$bench" tokens "$work/count/kokoro-en-v0_19" "$text")
  per_token=$(( (240000 + tokens - 1) / tokens ))
  /usr/bin/python3 "$root/tests/fixtures/make_tiny_kokoro.py" "$work/model" --samples-per-token "$per_token" --large-graph
  rm -rf "$work/count"
fi
printf '%s\n' "$model" >"$work/model-dir.txt"
"$bench" run "$model" "$work" "$text" | tee "$work/tts-bench.txt"

echo
source "$root/bench/common/runner.sh"
QUELVIO_TTS_BENCH_WORK="$work" bench_e2e "$build" "$root/bench/tts/page_speech.mjs"
