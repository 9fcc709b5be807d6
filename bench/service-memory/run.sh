#!/usr/bin/env bash
# The practice service's resident memory before and after 64 clients each send a 64 MiB
# chunked body to /chat: without an access token (401 before the body is read), then with
# one (413 once 1 MiB has come).
#   bench/service-memory/run.sh [--clients 64] [--body-mib 64]
# Needs build/quelvio-service (scripts/build.sh), or QUELVIO_SERVICE_BINARY.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/common/runner.sh"
bench_service_binary
exec timeout --kill-after=10 300 node "$root/bench/service-memory/bodies.mjs" "$@"
