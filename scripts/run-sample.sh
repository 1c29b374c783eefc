#!/usr/bin/env bash
# Builds kqrt and the shipped demo program (assembled and bundled with the runtime), then runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target sample_demo
build/samples/demo "$@"
