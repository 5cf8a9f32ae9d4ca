#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Idempotent and non-interactive; returns quickly when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  libsqlite3-dev sqlite3 libcurl4-openssl-dev libcpp-httplib-dev nlohmann-json3-dev
  libsodium-dev libgcrypt20-dev libgcrypt-mingw-w64-dev libpng-dev libgif-dev libboost1.81-dev zlib1g-dev
  libayatana-appindicator3-dev libnotify-dev python3-pil dbus python3-dbus python3-gi
  libz-mingw-w64-dev p7zip-full libarchive-tools python3
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  postgresql firebird3.0-server firebird3.0-utils
  zip unzip curl minisign clang-format
  g++-mingw-w64-x86-64-posix lld wine wine64 librsvg2-bin icoutils nsis
  chromium xvfb libx11-dev
  zenity xdotool
)
# npm fetches the SQLite amalgamation of the Windows build (scripts/fetch-sqlite.sh). A
# Node.js installed apart from Debian's packages brings its own npm, which Debian's would
# clash with.
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Package scripts of database servers must not start services during the install:
  # the tests start their own servers on loopback.
  # The file is ours only when we wrote it, and it goes away on every exit path,
  # an interrupt or a kill by signal included.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM HUP
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
  fi
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# mingw-w64's GCC runs LLVM's linker (-fuse-ld=lld) only when it stands beside its own
# linker, under the same name with ".lld" added.
mingw_lld=/usr/bin/x86_64-w64-mingw32-ld.lld
# A link left dangling by a removed lld stays: GCC then keeps binutils.
[ -L "$mingw_lld" ] || $SUDO ln -s ld.lld "$mingw_lld"
