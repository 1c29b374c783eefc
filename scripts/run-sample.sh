#!/usr/bin/env bash
# Builds kqrt and the shipped programs (assembled and bundled with the runtime), then runs the demo.
# build/ is configured as the release stage of scripts/test.sh configures it (build_common.sh), so
# that either command builds on what the other built. KQ_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/build_common.sh
scripts/deps.sh
configure build Ninja "${release_options[@]}"
cmake --build build -j"$jobs" --target sample_demo sample_notes
build/samples/demo "$@"
