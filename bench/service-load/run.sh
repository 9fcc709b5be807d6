#!/usr/bin/env bash
# Load run of the practice service's openai backend: 50 concurrent /chat streams against
# the fake upstream on loopback, every stream checked byte for byte, memory printed.
#   bench/service-load/run.sh [--streams N] [--rounds N] [--pause-ms N]
# Needs build/quelvio-service (scripts/build.sh), or QUELVIO_SERVICE_BINARY.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/common/runner.sh"
bench_service_binary
exec timeout --kill-after=10 300 node "$root/bench/service-load/load.mjs" "$@"
