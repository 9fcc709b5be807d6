#!/usr/bin/env bash
# The conversation partner on this computer, timed on the real binaries:
#   bench/partner/run.sh [q4_k_m|f16|tiny]     (default: q4_k_m)
# q4_k_m and f16 are bench/llm's random-weight models of the default conversation
# model's shape (qwen2, 1.5B parameters; 1.0 GB Q4_K_M like the real download, or the
# 3.1 GB F16 it is made from), made into build/bench/llm once with llama.cpp's own
# quantize tool, exactly as bench/llm/run.sh makes them; tiny is the test model. Then
# runs send_to_reply.mjs under scripts/e2e.sh: application start to "ready to talk", and
# Send to the first reply character on screen next to the same requests sent straight
# to the service. Prints figures only.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
source bench/common/runner.sh
kind=${1:-q4_k_m}
bench_require_built build/quelvio build/quelvio-service
gguf_py=third_party/llama/src/gguf-py
llm=build/bench/llm
mkdir -p "$llm" build/bench/partner
f16=$llm/qwen2.5-1.5b-shape-f16.gguf
q4=$llm/qwen2.5-1.5b-shape-q4_k_m.gguf
case $kind in
  tiny)
    model=build/bench/partner/tiny.gguf
    [[ -f $model ]] || PYTHONPATH=$gguf_py /usr/bin/python3 tests/fixtures/make_tiny_gguf.py "$model"
    ;;
  f16 | q4_k_m)
    if [[ ! -f $f16 && ! -f $q4 ]] || [[ $kind == f16 && ! -f $f16 ]]; then
      PYTHONPATH=$gguf_py /usr/bin/python3 tests/fixtures/make_tiny_gguf.py --shape qwen2.5-1.5b "$f16.part"
      mv "$f16.part" "$f16"
    fi
    if [[ $kind == q4_k_m && ! -f $q4 ]]; then
      QUELVIO_LLAMA_TOOLS=1 scripts/build-llama.sh
      cmake --build build/llama-tools -j2 --target llama-quantize >/dev/null
      build/llama-tools/bin/llama-quantize "$f16" "$q4.part" Q4_K_M 2 >"$llm/quantize.log" 2>&1
      mv "$q4.part" "$q4"
    fi
    model=$([[ $kind == f16 ]] && echo "$f16" || echo "$q4")
    ;;
  *) echo "usage: $0 [q4_k_m|f16|tiny]" >&2; exit 2 ;;
esac
QUELVIO_PARTNER_BENCH_MODEL="$root/$model" bench_e2e "$root/build" bench/partner/send_to_reply.mjs
