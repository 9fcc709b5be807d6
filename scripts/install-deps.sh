#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test.
# Idempotent: installs only what is missing; uses sudo when not root.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config git nodejs npm
  libgtk-4-dev libadwaita-1-dev libwebkitgtk-6.0-dev libsimdjson-dev nlohmann-json3-dev libsecret-1-dev
  libcurl4-openssl-dev libbrotli-dev bzip2 libgtest-dev libgmock-dev
  # the practice service (libsqlite3-dev also for the application's store, native/store; its HTTP
  # library is built from the pinned llama.cpp sources, scripts/fetch-llama-sources.sh); libpq for
  # sign-in state on PostgreSQL, whose server the tests start (tests/service/postgres-cluster.sh)
  libssl-dev libsqlite3-dev libpq-dev postgresql
  # the package (scripts/package.sh) and its checks; rendering the icon (packaging/icons)
  dpkg-dev lintian desktop-file-utils appstream librsvg2-bin
  # tests: display, automation, keyring, sound, fixtures, the desktop's settings and a
  # window manager (full screen)
  xvfb webkit2gtk-driver xdotool x11-utils gnome-keyring libsecret-tools dbus dbus-x11
  pulseaudio pulseaudio-utils espeak-ng espeak-ng-data sox python3-numpy python3-onnx
  openssl imagemagick clang libclang-rt-14-dev libglib2.0-bin gsettings-desktop-schemas openbox
  # the page's emoji (welcome screen, buttons)
  fonts-noto-color-emoji
  # the service's replica tests and benchmark: nginx in front, run from a test folder
  nginx
  # the format check of the C and C++ sources (scripts/check-format.sh)
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  # node and npm may come from outside Debian on a developer machine; that is fine.
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"

# The nginx package starts a web server on port 80 where systemd runs; the tests run their
# own from a folder of theirs, so the one installed here stays off.
if [[ " ${missing[*]} " == *" nginx "* && -d /run/systemd/system ]]; then
  "${sudo[@]}" systemctl disable --now nginx.service || true
fi
