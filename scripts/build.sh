#!/usr/bin/env bash
# Builds the page (ui/dist) and then the native side (build/quelvio), which embeds it.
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
