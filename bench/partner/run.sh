#!/usr/bin/env bash
# The conversation partner on this computer, timed on the real binaries:
#   bench/partner/run.sh [tiny|qwen2.5-1.5b]     (default: qwen2.5-1.5b)
# Writes a random-weight model of the chosen shape once into build/bench/partner (the
# qwen2.5-1.5b shape is the default conversation model's: ~3.1 GB at F16), then runs
# send_to_reply.mjs under scripts/e2e.sh: application start to "ready to talk", and
# Send to the first reply character on screen next to the same requests sent straight
# to the service. Prints figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
shape=${1:-qwen2.5-1.5b}
build=$root/build
for binary in "$build/quelvio" "$build/quelvio-service"; do
  [[ -x $binary ]] || { echo "no $binary: build it with scripts/build.sh" >&2; exit 2; }
done
work=$build/bench/partner
mkdir -p "$work"
model=$work/$shape.gguf
if [[ ! -f $model ]]; then
  PYTHONPATH="$root/third_party/llama/src/gguf-py" /usr/bin/python3 "$root/tests/fixtures/make_tiny_gguf.py" \
    --shape "$shape" "$model.tmp"
  mv "$model.tmp" "$model"
fi
ui_dist=$(sed -n 's/^QUELVIO_UI_DIST:PATH=//p' "$build/CMakeCache.txt")
QUELVIO_BINARY="$build/quelvio" QUELVIO_UI_DIST="$ui_dist" QUELVIO_PARTNER_BENCH_MODEL="$model" \
  "$root/scripts/e2e.sh" "$root/bench/partner/send_to_reply.mjs"
