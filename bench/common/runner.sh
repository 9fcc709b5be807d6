# shellcheck shell=bash
# Sourced by the benchmarks' run.sh scripts (bash, after `root` is set to the repository's
# root): the checks and the page-script runs they share.

# Sets `binary` to the practice service (QUELVIO_SERVICE_BINARY, default build/quelvio-service);
# exits 2 when it is not built.
bench_service_binary() {
  binary=${QUELVIO_SERVICE_BINARY:-$root/build/quelvio-service}
  if [[ ! -x $binary ]]; then
    echo "no $binary: build it with scripts/build.sh" >&2
    exit 2
  fi
}

# Exits 2 unless every program named is built.
bench_require_built() {
  local binary
  for binary in "$@"; do
    [[ -x $binary ]] || { echo "no $binary: build it with scripts/build.sh" >&2; exit 2; }
  done
}

# Runs a page script under scripts/e2e.sh against the application of a build directory
# and the page it embedded: bench_e2e BUILD SCRIPT. Variables for the script go in front
# of the call (QUELVIO_X=… bench_e2e …).
bench_e2e() {
  local build=$1 script=$2 ui_dist
  ui_dist=$(sed -n 's/^QUELVIO_UI_DIST:PATH=//p' "$build/CMakeCache.txt")
  QUELVIO_BINARY="$build/quelvio" QUELVIO_UI_DIST="$ui_dist" "$root/scripts/e2e.sh" "$script"
}
