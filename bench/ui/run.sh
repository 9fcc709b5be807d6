#!/bin/sh
# Prints the main window's rendering figures (bench/ui/window.bench.test.ts).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cd "$root"
exec ui/node_modules/.bin/vitest run --root "$root" --config ui/vite.config.ts --dir bench/ui --testTimeout=120000 "$@"
