#!/usr/bin/env bash
# Builds the page (ui/dist), the application (build/quelvio), which embeds it, and the
# practice service (build/quelvio-service) with the llama.cpp library it links.
set -euo pipefail
cd "$(dirname "$0")/.."

# npm packages, each folder pinned by its own lockfile; reinstalled only when the lockfile changes.
for lock in ui/package-lock.json third_party/*/package-lock.json; do
  [[ -f $lock ]] || continue
  dir=$(dirname "$lock")
  stamp="$dir/node_modules/.installed-lock"
  if [[ ! -f $stamp ]] || ! cmp -s "$lock" "$stamp"; then
    echo "npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund)
    cp "$lock" "$stamp"
  fi
done

npm --prefix ui run --silent build

build_type=${QUELVIO_BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B build -DCMAKE_BUILD_TYPE="$build_type" >/dev/null
cmake --build build -j"$(nproc)"

# The service is a CMake project of its own: llama.cpp's ggml and whisper.cpp's ggml
# share target names and cannot live in one project.
scripts/build-llama.sh
cmake -S service -B build/service -DCMAKE_BUILD_TYPE="$build_type" \
  -DCMAKE_PREFIX_PATH="$PWD/build/llama/install" -DQUELVIO_SERVICE_OUTPUT_DIR="$PWD/build" >/dev/null
cmake --build build/service -j"$(nproc)"
