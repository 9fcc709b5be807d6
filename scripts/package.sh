#!/usr/bin/env bash
# Makes the Debian package of a full build (scripts/build.sh first) and checks it:
# lintian finds no error, and the installed desktop entry and AppStream metainfo pass
# desktop-file-validate and appstreamcli validate. Prints the package's path last.
#   QUELVIO_BUILD_DIR  the build folder (default build); the package goes to <it>/package/
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -m "${QUELVIO_BUILD_DIR:-build}")
if [[ ! -f $build/CPackConfig.cmake ]]; then
  echo "package: $build is not configured: run scripts/build.sh first" >&2
  exit 1
fi
for tool in cpack dpkg-shlibdeps lintian desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null 2>&1 || { echo "package: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# Only what the package holds is built here; the practice service comes from its own
# project (the install stops with a clear message when it is missing).
cmake --build "$build" --target quelvio quelvio_packaging_files >/dev/null
rm -f "$build"/package/quelvio_*.deb
(cd "$build" && cpack --config CPackConfig.cmake >"$build/package.log" 2>&1) || {
  cat "$build/package.log" >&2
  exit 1
}
debs=("$build"/package/quelvio_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "package: cpack made no .deb" >&2; exit 1; }

# Errors fail; warnings are shown.
lintian --fail-on error --no-tag-display-limit "$deb" >&2

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/com.quelvio.app.desktop"
appstreamcli validate --no-net --pedantic "$unpacked/usr/share/metainfo/com.quelvio.app.metainfo.xml" >&2

echo "$deb"
