#!/usr/bin/env bash
# Runs every test: the format check, native unit tests, page tests, the bounded fuzz run,
# end-to-end tests.
# Every stage runs even when an earlier one failed; the exit status tells whether all passed.
set -uo pipefail
cd "$(dirname "$0")/.."

failed=()
stage() {
  local name=$1; shift
  echo
  echo "=== $name ==="
  if ! "$@"; then failed+=("$name"); fi
}

# The sources as the formatters write them (clang-format, prettier): a few seconds.
stage "format" scripts/check-format.sh
stage "native unit tests" ctest --test-dir build --output-on-failure -j"$(nproc)" --timeout 300 --no-tests=error
# The same tests and the bridge reply stress built with AddressSanitizer (build-asan/):
# about 6 min to build from scratch on 2 idle cores, 3 min to run. QUELVIO_SKIP_ASAN=1 leaves it out.
if [[ ${QUELVIO_SKIP_ASAN:-} != 1 ]]; then stage "native tests under AddressSanitizer" scripts/asan.sh; fi
# A stage whose files are missing fails: a tree that lost them must not pass.
present() {
  local what=$1; shift
  if ! compgen -G "$1" >/dev/null; then
    echo "no $what found ($1)"
    return 1
  fi
}
service_tests() {
  present "service tests" "tests/service/*.test.mjs" &&
    timeout --kill-after=30 900 node --test --test-concurrency=1 tests/service/*.test.mjs </dev/null
}
fuzz() {
  [[ -x scripts/fuzz.sh ]] || { echo "scripts/fuzz.sh is missing"; return 1; }
  scripts/fuzz.sh
}
end_to_end() {
  present "end-to-end tests" "tests/e2e/*.test.mjs" && scripts/e2e.sh
}

stage "service unit tests" ctest --test-dir build/service --output-on-failure -j"$(nproc)" --timeout 300 --no-tests=error
stage "service tests" service_tests
stage "page tests" npm --prefix ui test --silent
# Debian 12's own Node (18.20): the page's tools must run on it, not only on a newer one.
stage "page build and tests under Node 18.20" scripts/page-node18.sh
stage "fuzz" fuzz
stage "icons match their drawing" packaging/icons/render.sh --check
# The .deb (lintian, desktop entry, AppStream), which tests/e2e/desktop.test.mjs installs.
stage "package" scripts/package.sh
stage "end-to-end tests" end_to_end

echo
if ((${#failed[@]})); then
  echo "FAILED stages: ${failed[*]}"
  exit 1
fi
echo "all test stages passed"
