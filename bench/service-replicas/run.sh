#!/usr/bin/env bash
# 50 concurrent /chat streams through nginx and two replicas against one replica direct:
# ratios of throughput and of first-piece p95, every stream checked byte for byte.
#   bench/service-replicas/run.sh [--streams N] [--rounds N] [--pause-ms N]
# Needs build/quelvio-service (scripts/build.sh), or QUELVIO_SERVICE_BINARY, and nginx
# (scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source "$root/bench/common/runner.sh"
bench_service_binary
exec timeout --kill-after=10 600 node "$root/bench/service-replicas/replicas.mjs" "$@"
