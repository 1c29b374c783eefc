#!/usr/bin/env bash
# Builds everything and runs every test: the normal build, the ASan+UBSan build, and bounded
# fuzzing runs of the image loader and of the storage engine's parsers of file bytes. Fails when
# anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc)
fuzz_seconds=${KQ_FUZZ_SECONDS:-60}
vexd_fuzz_seconds=${KQ_VEXD_FUZZ_SECONDS:-30}
vexd_fuzz_targets=(header_fuzz allocator_state_fuzz btree_page_fuzz)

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
cmake --build build-fuzz -j"$jobs" --target load_program_fuzz kqasm_cli vexd_fuzz_seeds \
  "${vexd_fuzz_targets[@]/#/vexd_}"
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for src in "$root"/kq-vm/fuzz/seeds/*.kqs; do
  build-fuzz/tools/kqasm "$src" -o "$corpus/$(basename "$src" .kqs).kqc"
done
build-fuzz/kq-vm/load_program_fuzz -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "$corpus"

vexd_corpus="$corpus/vexd"
for target in "${vexd_fuzz_targets[@]}"; do mkdir -p "$vexd_corpus/${target%_fuzz}"; done
build-fuzz/vexd/vexd_fuzz_seeds "$vexd_corpus"
for target in "${vexd_fuzz_targets[@]}"; do
  echo "== fuzzing the storage engine's ${target%_fuzz} parsing for ${vexd_fuzz_seconds}s"
  build-fuzz/vexd/vexd_"$target" -max_total_time="$vexd_fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$vexd_corpus/${target%_fuzz}"
done
echo "== all tests passed"
