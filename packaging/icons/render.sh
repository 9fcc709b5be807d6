#!/usr/bin/env bash
# Renders the application icon into the hicolor PNG sizes that packaging/ installs.
# The PNGs are committed, so a build needs no SVG renderer; run this after changing
# com.quelvio.app.svg (needs rsvg-convert, Debian package librsvg2-bin). With --check
# it renders into a scratch folder and fails when a committed PNG differs.
set -euo pipefail
cd "$(dirname "$0")"

out=hicolor
if [[ ${1:-} == --check ]]; then
  out=$(mktemp -d)
  trap 'rm -rf "$out"' EXIT
fi

# size and hicolor folder; 128x128@2 is the 128 icon for screens of double density.
for entry in 16:16x16 24:24x24 32:32x32 48:48x48 64:64x64 128:128x128 256:128x128@2 256:256x256 512:512x512; do
  size=${entry%%:*}
  dir=$out/${entry#*:}/apps
  mkdir -p "$dir"
  rsvg-convert --width "$size" --height "$size" com.quelvio.app.svg --output "$dir/com.quelvio.app.png"
done

if [[ $out != hicolor ]]; then
  status=0
  for png in "$out"/*/apps/com.quelvio.app.png; do
    committed=hicolor/${png#"$out"/}
    # Pixels, not bytes: another librsvg may encode the same image differently. A few
    # anti-aliased edge pixels may round the other way.
    differing=$(compare -metric AE -fuzz 2% "$png" "$committed" null: 2>&1 || true)
    if [[ ! -f $committed ]] || ! [[ $differing =~ ^[0-9]+$ ]] || ((differing > 4)); then
      echo "$committed does not match com.quelvio.app.svg (${differing:-missing}); run packaging/icons/render.sh" >&2
      status=1
    fi
  done
  exit $status
fi
