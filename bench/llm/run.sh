#!/usr/bin/env bash
# quelvio-service's llama backend against llama.cpp's own server (prompt cache on) in a
# multi-turn conversation, on a random-weight model of the default conversation model's
# shape (qwen2, 1.5B parameters), quantized to Q4_K_M with llama.cpp's own tool:
#   bench/llm/run.sh [threads [compare.mjs options]]   (default: the machine's physical cores)
#   e.g. bench/llm/run.sh 2 --rounds 1 --turns 3       (a short trial)
# Needs build/quelvio-service (scripts/build.sh). Builds llama.cpp's server and quantize
# tool from the same pinned sources into build/llama-tools, and the model (3.1 GB F16, then
# 1.1 GB Q4_K_M) into build/bench/llm once.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
threads=${1:-$(lscpu -p=core | grep -v '^#' | sort -u | wc -l)}
(($#)) && shift
service=${QUELVIO_SERVICE_BINARY:-$root/build/quelvio-service}
[[ -x $service ]] || { echo "no $service: run scripts/build.sh first" >&2; exit 1; }

QUELVIO_LLAMA_TOOLS=1 scripts/build-llama.sh
cmake --build build/llama-tools -j2 --target llama-quantize >/dev/null
tools=build/llama-tools/bin

work=build/bench/llm
mkdir -p "$work"
f16=$work/qwen2.5-1.5b-shape-f16.gguf
model=$work/qwen2.5-1.5b-shape-q4_k_m.gguf
if [[ ! -f $model ]]; then
  if [[ ! -f $f16 ]]; then
    PYTHONPATH=third_party/llama/src/gguf-py /usr/bin/python3 tests/fixtures/make_tiny_gguf.py \
      --shape qwen2.5-1.5b "$f16.part"
    mv "$f16.part" "$f16"
  fi
  "$tools/llama-quantize" "$f16" "$model.part" Q4_K_M "$threads" >"$work/quantize.log" 2>&1
  mv "$model.part" "$model"
fi

{
  echo "start: $(date -u '+%F %T UTC'), uptime:$(uptime)"
  node bench/llm/compare.mjs --model "$model" --threads "$threads" --service "$service" \
    --server "$tools/llama-server" "$@"
  echo "end: $(date -u '+%F %T UTC'), uptime:$(uptime)"
} 2>&1 | tee "$work/results.txt"
