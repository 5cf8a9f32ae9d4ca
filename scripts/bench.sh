#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them: archive writing against
# Info-ZIP's `zip -r -6`, and the upload against `curl -T`. Each needs about
# 3 GiB of free space in the scratch folder (default: the system temp folder).
#
#   scripts/bench.sh [--dir <scratch folder>]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARIN_BENCH_BUILD_DIR:-build-bench}
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 (GCC bug
# 105329); they are not errors of this code.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMARIN_BENCH=ON -DVELMARIN_TESTS=OFF \
  -DCMAKE_CXX_FLAGS="-Wno-restrict" >/dev/null
cmake --build "$build" --target velmarin_bench_zip velmarin_bench_upload -j "$(nproc)"

echo "== zip: zipItens against Info-ZIP zip -r -6"
"$build/bench/velmarin_bench_zip" "$@"
echo "== upload: cloud::EnviarArquivo against curl -T"
"$build/bench/velmarin_bench_upload" "$@"
