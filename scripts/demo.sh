#!/usr/bin/env bash
# The main job on a fresh machine: install, build, and run the agent.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMARIN_TESTS=OFF >/dev/null
cmake --build build -j "$(nproc)"
./build/src/main/velmarin_backup versao
