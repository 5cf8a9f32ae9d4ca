#!/usr/bin/env bash
# Cross-builds the Windows side (every module, velmarin_backup.exe, demo-setup.exe and the
# test programs) with mingw-w64 and runs every test program under Wine in a fresh 64-bit
# prefix, then the whole executable (tests/e2e/windows_exe.sh) and its installer, packed by
# scripts/package-windows.sh and signed by scripts/sign-release.sh (tests/e2e/installer.sh),
# in the same prefix. A second prefix stands for another machine: it seals a DPAPI blob that
# this machine must fail to open. The test programs reach the portal simulator across
# loopback: a factory running natively hands each of them simulators of its own. The first
# build fetches the SQLite amalgamation into the build folder (npm registry); later builds
# reuse it. Exits non-zero on any build or test failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARIN_WIN_BUILD_DIR:-build-win}
jobs=${VELMARIN_WIN_JOBS:-$(nproc)}

scratch=$(mktemp -d /tmp/velmarin-wine.XXXXXX)
machine="$scratch/machine"
other="$scratch/other-machine"
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null || true; fi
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
# Unoptimised and without debug information: the test run debugs nothing under Wine, and the
# information makes the objects of the Boost and GoogleTest code half again as large and slow
# to compile and link. Sources are compiled in batches (a unity build) for half the compile
# time. The installer is packed with zlib, many times faster than a release's LZMA.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG=-g0 -DCMAKE_C_FLAGS_DEBUG=-g0 -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 \
  -DVELMARIN_WERROR=ON -DVELMARIN_SETUP_COMPRESSOR=zlib >/dev/null
cmake --build "$build" -j "$jobs"
took "cross build" "$began"

# The portal simulator runs natively on this side of loopback, as the portal does for a real
# machine: the simulator factory for the test programs, the simulator program for the whole
# executable, the Linux executable whose texts the Windows one must print alike, and the
# updater's signature check for the signed installer. They
# come from the native test build when there is one (scripts/test.sh makes it first), else
# from a small native build of their own.
host_build=${VELMARIN_TEST_BUILD_DIR:-build-asan}
if [ ! -f "$host_build/CMakeCache.txt" ]; then
  host_build=build-win-host
  cmake -S . -B "$host_build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$host_build" -j "$jobs" --target portal-sim portal-sim-fabrica velmarin_backup \
  release-verificar
mkdir "$scratch/r2"
"$host_build/tests/winsim/portal-sim-fabrica" --storage "$scratch/r2" >"$scratch/sim.url" 2>"$scratch/sim.log" &
sim_pid=$!
until [ -s "$scratch/sim.url" ]; do
  kill -0 "$sim_pid" 2>/dev/null || { cat "$scratch/sim.log"; exit 1; }
  sleep 0.1
done

wait "$boot_machine" || { cat "$machine.log"; exit 1; }
wait "$boot_other" || { cat "$other.log"; exit 1; }

helper="$build/tests/platform/velmarin_win_helper.exe"
foreign="$scratch/foreign.blob"
WINEPREFIX="$other" wine "$helper" protect "$(WINEPREFIX="$other" winepath -w "$foreign")" "sealed elsewhere"
WINEPREFIX="$other" wineserver -k >/dev/null 2>&1 || true
export VELMARIN_FOREIGN_DPAPI_BLOB
VELMARIN_FOREIGN_DPAPI_BLOB=$(WINEPREFIX="$machine" winepath -w "$foreign")

export VELMARIN_PORTAL_SIM_FABRICA VELMARIN_PORTAL_SIM_STORAGE
VELMARIN_PORTAL_SIM_FABRICA=$(head -n 1 "$scratch/sim.url")
VELMARIN_PORTAL_SIM_STORAGE=$(WINEPREFIX="$machine" winepath -w "$scratch/r2")

# Programs that touch the prefix's named objects, registry or services run alone; the
# others run side by side.
began=$(now_ms)
status=0
WINEPREFIX="$machine" ctest --test-dir "$build" --output-on-failure --timeout 300 -j "$jobs" || status=$?
took "tests under Wine" "$began"

began=$(now_ms)
mkdir "$scratch/exe"
tests/e2e/windows_exe.sh "$build" "$host_build" "$machine" "$scratch/exe" || status=1
took "whole executable under Wine" "$began"

began=$(now_ms)
mkdir "$scratch/installer"
if setup=$(VELMARIN_WIN_BUILD_DIR="$build" VELMARIN_WIN_JOBS="$jobs" scripts/package-windows.sh); then
  tests/e2e/installer.sh "$setup" "$build" "$host_build" "$machine" "$scratch/installer" || status=1
else
  status=1
fi
took "installer under Wine (packing included)" "$began"
cat "$scratch/timings"
exit "$status"
