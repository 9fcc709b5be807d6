#!/bin/sh
# Prints the progress statistics figures (bench/progress/progress.bench.test.ts) and the
# review deck's (review.bench.test.ts); a name given picks one file ("run.sh review").
# The web view figures: scripts/e2e.sh bench/progress/progress-webkit.bench.mjs (and review-webkit.bench.mjs)
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
exec ui/node_modules/.bin/vitest run --root "$root" --config ui/vite.config.ts --dir bench/progress --testTimeout=300000 "$@"
