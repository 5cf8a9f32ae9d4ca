#!/usr/bin/env bash
# Runs every test on a fresh Debian machine: installs the packages, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, starts the database servers
# the dump tests use, runs ctest, and stops the servers again.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build=${VELMARIN_TEST_BUILD_DIR:-build-asan}
# Line tables only (-g1): enough for file and line in every sanitizer report, at a fraction
# of the compile and link time of full debug information. Sources are compiled in batches
# (a unity build), which halves the compile time; the release build of CI compiles them one
# by one, as users and packagers do. LLVM's linker links the sixty-odd programs in a third of
# the time of binutils'.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DVELMARIN_SANITIZE=ON -DVELMARIN_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

# Any sanitizer report ends the process that made it with a failure.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=86

# The database servers live in a scratch folder for the length of the run.
servers_dir=$(mktemp -d /tmp/velmarin-servers.XXXXXX)
trap './scripts/db-servers.sh stop "$servers_dir" >/dev/null 2>&1 || true; rm -rf "$servers_dir"' EXIT
# A server that does not start ends the run here, with the script's own reason on stderr.
./scripts/db-servers.sh start "$servers_dir" >"$servers_dir/exports" ||
  { echo "test.sh: the database servers did not start" >&2; exit 1; }
# shellcheck disable=SC1091
source "$servers_dir/exports"

ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

# The Windows side: cross-built with mingw-w64, its tests run under Wine.
./scripts/test-windows.sh
