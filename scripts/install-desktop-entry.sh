#!/usr/bin/env bash
# Registers build/quelvio for the current user as the handler of quelvio: links, so
# that the browser can hand a sign-in link back to the running application.
# Never fails: a desktop without these tools still runs the application.
set -uo pipefail
cd "$(dirname "$0")/.."

warn() { echo "install-desktop-entry: $*" >&2; exit 0; }

binary="$(pwd)/build/quelvio"
[[ -x $binary ]] || warn "no $binary yet; build first"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
# The file name matches the application id, so the desktop ties the window to it.
entry="$apps/com.quelvio.app.desktop"
mkdir -p "$apps" || warn "cannot create $apps"

# Exec quoting of the desktop entry format: inside double quotes, \ " ` $ are escaped.
quoted=$binary
for c in '\' '"' '`' '$'; do quoted=${quoted//"$c"/\\$c}; done
{
  while IFS= read -r line; do
    if [[ $line == Exec=* ]]; then
      printf 'Exec="%s" %%u\n' "$quoted"
    else
      printf '%s\n' "$line"
    fi
  done <packaging/quelvio.desktop
} >"$entry.tmp" && mv "$entry.tmp" "$entry" || warn "cannot write $entry"

# The entry's icon, for the desktop's launcher (the window finds it beside the binary).
icons="${XDG_DATA_HOME:-$HOME/.local/share}/icons"
for png in packaging/icons/hicolor/*/apps/com.quelvio.app.png; do
  target="$icons/hicolor/${png#packaging/icons/hicolor/}"
  mkdir -p "$(dirname "$target")" && cp "$png" "$target" || warn "cannot write $target"
done

if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default com.quelvio.app.desktop x-scheme-handler/quelvio >/dev/null 2>&1 || true
elif command -v gio >/dev/null 2>&1; then
  gio mime x-scheme-handler/quelvio com.quelvio.app.desktop >/dev/null 2>&1 || true
fi
exit 0
