#!/usr/bin/env bash
# Thousands of late, interleaved, small and large bridge replies under a virtual display,
# with garbage collection forced in the page and a reload while calls are unanswered
# (native/platform/tests/reply_stress.cpp). Exits non-zero when the process dies or the
# page saw a wrong answer.
#   scripts/reply-stress.sh                      # the build in build/
#   QUELVIO_BUILD_DIR=build-asan scripts/reply-stress.sh   # an ASan build (scripts/asan.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/headless-run.sh
headless_build reply-stress reply_stress
headless_display reply-stress
# shellcheck disable=SC2086 # the wrapper, when given, is a command and its arguments
headless_run ${QUELVIO_STRESS_WRAPPER:-} "$build/native/platform/reply_stress"
