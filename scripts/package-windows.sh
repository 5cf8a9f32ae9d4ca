#!/usr/bin/env bash
# Builds the Windows installer velmarin_backup-setup.exe: cross-builds velmarin_backup.exe
# with mingw-w64 and packs it with makensis from installer/velmarin_backup.nsi. The
# installer's version block takes the same build settings as the executable's
# (VELMARIN_VERSAO, VELMARIN_BUILD, VELMARIN_BUILD_DATA).
#
#   scripts/package-windows.sh [output folder]
#
# The build folder is VELMARIN_WIN_BUILD_DIR (default build-win-release); one that does not
# exist yet is configured as a Release build. The installer is copied into the output folder
# when one is given. Prints the installer's path.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARIN_WIN_BUILD_DIR:-build-win-release}
jobs=${VELMARIN_WIN_JOBS:-$(nproc)}

# shellcheck source=scripts/lib/require.sh
source scripts/lib/require.sh
require_tools package-windows makensis
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
    -DVELMARIN_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "$jobs" --target velmarin_setup >&2

setup="$build/installer/velmarin_backup-setup.exe"
if [ $# -ge 1 ]; then
  mkdir -p "$1"
  cp "$setup" "$1/"
  setup="$1/velmarin_backup-setup.exe"
fi
echo "$setup"
