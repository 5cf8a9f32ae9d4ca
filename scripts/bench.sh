#!/usr/bin/env bash
# Builds the benchmarks optimised and runs them: archive writing against
# Info-ZIP's zip (a 1 GiB folder and a 1 GiB dump file), a scheduled zip routine
# through the service binary against `zip -r -6`, and the upload against
# `curl -T`. They need about 6 GiB of free space in the scratch folder (default:
# the system temp folder). The arguments go to each (the upload takes only --dir).
#
#   scripts/bench.sh [--dir <scratch folder>] [--pares N]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VELMARIN_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELMARIN_BENCH=ON -DVELMARIN_TESTS=OFF >/dev/null
cmake --build "$build" --target velmarin_bench_zip velmarin_bench_servico velmarin_bench_upload -j "$(nproc)"

status=0
echo "== zip: zipItens against Info-ZIP zip"
"$build/bench/velmarin_bench_zip" "$@" || status=1
echo "== service: a scheduled zip routine against zip -r -6"
"$build/bench/velmarin_bench_servico" "$@" || status=1
echo "== upload: cloud::EnviarArquivo against curl -T"
"$build/bench/velmarin_bench_upload" "$@" || status=1
exit $status
