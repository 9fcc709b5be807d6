#!/usr/bin/env bash
# Bounded fuzz run over the bridge's message splitting, argument parsing and dispatch to
# the shell's real command table (credentials, open_url, deep links) with fakes for the
# platform, and over the rules for deep links, asset paths, navigations and download names.
# Built with AddressSanitizer and UndefinedBehaviorSanitizer.
# Exits non-zero when the fuzzer finds a crash, a sanitizer report or a broken check;
# the input that caused it is left in build-fuzz/fuzz-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
seconds=${QUELVIO_FUZZ_SECONDS:-60}

CC=clang CXX=clang++ cmake -S . -B "$build" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELVIO_FUZZ=ON -DQUELVIO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target bridge_fuzz

# The committed seeds stay as they are; what the fuzzer learns grows in the build folder.
corpus="$build/fuzz-corpus"
artifacts="$build/fuzz-artifacts"
mkdir -p "$corpus" "$artifacts"
# The fuzzer's running commentary goes to a log; the summary (or the failure) is printed.
log="$build/fuzz.log"
if "$build/native/shell/rules/bridge_fuzz" \
  -max_total_time="$seconds" -timeout=10 -max_len=16384 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" \
  "$corpus" native/shell/rules/fuzz/corpus >"$log" 2>&1; then
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  echo "fuzz: no crash in ${seconds} s"
else
  status=$?
  tail -n 60 "$log"
  echo "fuzz: the fuzzer failed (exit $status); see $log and $artifacts/"
  exit "$status"
fi
