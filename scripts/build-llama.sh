#!/usr/bin/env bash
# Builds llama.cpp (library only, static) from the pinned sources and installs it into
# build/llama/install, where service/ finds it (find_package(llama)). Rebuilt only when
# the sources or these settings change.
#   QUELVIO_LLAMA_TOOLS=1  also builds llama.cpp's own server and bench tools into
#                          build/llama-tools (for the benchmarks under bench/llm)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/fetch-llama-sources.sh

src=third_party/llama/src
jobs=$(nproc)
# One CPU build for every x86-64 machine of the last decade: the same instruction set
# whisper's ggml assumes, never the build machine's own extras.
common=(
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF
  -DGGML_NATIVE=OFF -DGGML_AVX=ON -DGGML_AVX2=ON -DGGML_FMA=ON -DGGML_F16C=ON -DGGML_BMI2=ON
  -DGGML_BLAS=OFF -DGGML_CCACHE=OFF -DLLAMA_CURL=OFF -DLLAMA_OPENSSL=OFF
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_APP=OFF
)
settings="$(cat "$src/.quelvio-bundle-sha256") ${common[*]}"

build_if_changed() {  # dir, extra cmake args..., then -- targets
  local dir=$1; shift
  local stamp=$dir/.quelvio-settings want="$settings $*"
  if [[ -f $stamp ]] && [[ $(cat "$stamp") == "$want" ]]; then return 0; fi
  local args=() targets=()
  while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
  (($#)) && shift
  targets=("$@")
  cmake -S "$src" -B "$dir" "${common[@]}" "${args[@]}" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2; exit 1; }
  if ((${#targets[@]})); then
    cmake --build "$dir" -j"$jobs" --target "${targets[@]}"
  else
    cmake --build "$dir" -j"$jobs"
    cmake --install "$dir" --prefix "$dir/install" >/dev/null
  fi
  echo "$want" >"$stamp"
}

mkdir -p build
build_if_changed build/llama -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_TOOLS=OFF -DLLAMA_BUILD_SERVER=OFF
if [[ ${QUELVIO_LLAMA_TOOLS:-0} == 1 ]]; then
  build_if_changed build/llama-tools -DLLAMA_BUILD_COMMON=ON -DLLAMA_BUILD_TOOLS=ON -DLLAMA_BUILD_SERVER=ON \
    -- llama-server llama-cli llama-bench
fi
