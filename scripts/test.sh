#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the ASan+UBSan build, and a bounded
# fuzzing run of the image loader. Fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${KQ_FUZZ_SECONDS:-60}

scripts/deps.sh

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== sanitizer build (ASan+UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure

echo "== fuzzing the image loader for ${fuzz_seconds}s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_FUZZ=ON >/dev/null
cmake --build build-fuzz -j"$jobs" --target load_program_fuzz kqasm_cli
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for src in "$root"/kq-vm/fuzz/seeds/*.kqs; do
  build-fuzz/tools/kqasm "$src" -o "$corpus/$(basename "$src" .kqs).kqc"
done
build-fuzz/kq-vm/load_program_fuzz -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"
echo "== all tests passed"
