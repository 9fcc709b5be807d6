#!/usr/bin/env bash
# Checks the project's own sources against its formatters and lists every file that
# differs; changes nothing. Exits 1 when a file is not formatted, 2 when a tool is missing.
#   scripts/check-format.sh                 # both
#   scripts/check-format.sh prettier        # the page, tests, benchmarks and scripts
#                                           # (JS/TS/TSX/CSS/JSON/MJS): prettier, pinned in
#                                           # ui/package.json, .prettierrc.json, .prettierignore
#   scripts/check-format.sh clang-format    # the C and C++ sources of native/, service/,
#                                           # bench/ and tests/: Debian's clang-format 14, .clang-format
# To format: ui/node_modules/.bin/prettier --write <files>; clang-format -i <files>.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2

which=${1:-all}
case $which in
  all | prettier | clang-format) ;;
  *) echo "usage: $0 [prettier|clang-format]" >&2; exit 2 ;;
esac
failed=0

check_prettier() {
  local prettier=ui/node_modules/.bin/prettier
  if [[ ! -x $prettier ]]; then
    echo "check-format: $prettier is missing: run scripts/build.sh (npm ci in ui/)" >&2
    exit 2
  fi
  echo "prettier:"
  # Prettier expands the pattern itself, leaving out node_modules and what .prettierignore
  # names, and lists the files that differ.
  if "$prettier" --check "{ui,tests,bench,scripts}/**/*.{js,mjs,cjs,ts,tsx,css,json}"; then
    return 0
  fi
  failed=1
}

check_clang_format() {
  if ! command -v clang-format >/dev/null; then
    echo "check-format: clang-format is missing: run scripts/install-deps.sh" >&2
    exit 2
  fi
  # The tracked and the new (not ignored) C and C++ files of the project's own folders;
  # third_party/ and the build output lie outside them or are ignored.
  local sources=() unformatted=() file
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- native service bench tests |
    grep -E '\.(c|cc|cpp|cxx|h|hh|hpp|hxx)$')
  echo "clang-format:"
  for file in "${sources[@]}"; do
    [[ -f $file ]] || continue # deleted, not yet committed
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || unformatted+=("$file")
  done
  if ((${#unformatted[@]})); then
    printf '[warn] %s\n' "${unformatted[@]}"
    echo "[warn] Code style issues found in ${#unformatted[@]} of ${#sources[@]} files. Run clang-format -i on them."
    failed=1
  else
    echo "All ${#sources[@]} files match .clang-format."
  fi
}

[[ $which == clang-format ]] || check_prettier
[[ $which == prettier ]] || check_clang_format
exit "$failed"
