#!/usr/bin/env bash
# Cross-builds the Windows side (the modules ported so far, the loopback HTTP server, the
# executable's resources and their tests) with mingw-w64 and runs every test program under
# Wine in a fresh 64-bit prefix. A second prefix stands for another machine: it seals a DPAPI
# blob that this machine must fail to open. The first build fetches the SQLite amalgamation
# into the build folder (npm registry); later builds reuse it. Exits non-zero on any build
# or test failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARIN_WIN_BUILD_DIR:-build-win}
jobs=${VELMARIN_WIN_JOBS:-$(nproc)}

scratch=$(mktemp -d /tmp/velmarin-wine.XXXXXX)
machine="$scratch/machine"
other="$scratch/other-machine"
cleanup() {
  for prefix in "$machine" "$other"; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1 || true
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

export WINEARCH=win64 WINEDEBUG=-all
# No Mono and no Gecko: nothing here needs .NET or the HTML engine, and installing them is
# most of a fresh prefix's start-up time.
export WINEDLLOVERRIDES="mscoree=;mshtml="

# Creating a prefix takes a while and needs no CPU worth mentioning, so both are made
# while the compiler runs.
now_ms() { echo $(($(date +%s%N) / 1000000)); }
took() { echo "$1: $(($(now_ms) - $2)) ms" >>"$scratch/timings"; }
boot() {
  local began
  began=$(now_ms)
  WINEPREFIX="$1" wineboot --init >"$1.log" 2>&1 && WINEPREFIX="$1" wineserver -w
  took "wineboot $(basename "$1")" "$began"
}
boot "$machine" &
boot_machine=$!
boot "$other" &
boot_other=$!

began=$(now_ms)
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Debug -DVELMARIN_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs"
took "cross build" "$began"

wait "$boot_machine" || { cat "$machine.log"; exit 1; }
wait "$boot_other" || { cat "$other.log"; exit 1; }

helper="$build/tests/platform/velmarin_win_helper.exe"
foreign="$scratch/foreign.blob"
WINEPREFIX="$other" wine "$helper" protect "$(WINEPREFIX="$other" winepath -w "$foreign")" "sealed elsewhere"
WINEPREFIX="$other" wineserver -k >/dev/null 2>&1 || true
export VELMARIN_FOREIGN_DPAPI_BLOB
VELMARIN_FOREIGN_DPAPI_BLOB=$(WINEPREFIX="$machine" winepath -w "$foreign")

began=$(now_ms)
status=0
WINEPREFIX="$machine" ctest --test-dir "$build" --output-on-failure --timeout 300 || status=$?
took "tests under Wine" "$began"
cat "$scratch/timings"
exit "$status"
