#!/usr/bin/env bash
# Builds kqrt and the shipped demo program (assembled and bundled with the runtime), then runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
# A fresh build directory gets Ninja, as scripts/test.sh makes it; an existing one keeps its generator.
generator=()
[ -f build/CMakeCache.txt ] || generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target sample_demo
build/samples/demo "$@"
