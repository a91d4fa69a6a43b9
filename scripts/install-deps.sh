#!/usr/bin/env bash
# Installs everything Velmora needs to build and test on Debian 12. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-16 libclang-rt-16-dev clang-format git ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev openssl python3 libjpeg-turbo-progs
  # the JPEG encoder's quality tests and benchmark: real photos (skimage's data) and butteraugli
  python3-skimage libjxl-devtools
  # the WebP tests decode with libwebp's own dwebp; the WebP benches compare with cwebp
  webp
  # FAT memory cards for the placement tests (mkfs.vfat)
  dosfstools
  # other readers of the TIFF files the encoder writes
  libvips-tools imagemagick
  # codecs, metadata and colour profiles
  libjpeg62-turbo-dev libpng-dev libwebp-dev libtiff-dev libexif-dev libdeflate-dev liblcms2-dev
  # storage, network, signatures
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libsodium-dev
  # window mode and embedded assets
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libnotify-dev libbrotli-dev brotli
  # the application icon, drawn from its SVG source
  librsvg2-bin
  # window tests and page tests
  xvfb xauth dbus dbus-x11 webkit2gtk-driver notification-daemon chromium chromium-driver libxtst-dev
  # the installed program's desktop entry and metainfo, checked by Debian's own validators
  desktop-file-utils appstream
  # the window on Wayland, under a headless compositor
  weston
  # the window's frame as a window manager of GNOME's family draws it on X11
  mutter
)
# The machine may bring its own Node.js; Debian's is the fallback.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  # On apt-get's own command line: sudo drops the caller's environment, and debconf without its
  # noninteractive frontend complains, package by package, that it has no terminal to ask on.
  apt_get=(env DEBIAN_FRONTEND=noninteractive apt-get)
  [ "$(id -u)" -eq 0 ] || apt_get=(sudo DEBIAN_FRONTEND=noninteractive apt-get)
  "${apt_get[@]}" update -q
  "${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}" </dev/null
fi

if [ -f ui/package-lock.json ]; then
  (cd ui && { [ -d node_modules ] && npm ls --depth=0 >/dev/null 2>&1 || npm ci --no-audit --no-fund; })
fi
