#!/usr/bin/env bash
# Builds everything and runs every test: the release build (g++, Ninja), the ASan+UBSan build
# (g++, Makefiles), and the clang build (clang++, ASan+UBSan with fuzzing instrumentation), which
# runs the tests too and then fuzzes each parser of outside bytes for KQ_FUZZ_SECONDS (60) each:
# the image loader and the reader of programs embedded in executables. All builds treat warnings
# as errors. Fails when anything fails. KQ_JOBS sets the build and test parallelism (default: all
# cores). KQ_LONG=1 runs the longer forms of the tests that have one (the storage engine's crash
# test kills its writer a thousand times instead of a hundred).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/build_common.sh
fuzz_seconds=${KQ_FUZZ_SECONDS:-60}
vexd_fuzz_seconds=${KQ_VEXD_FUZZ_SECONDS:-30}

scripts/deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The release and clang builds compile the benchmarks too (bench/run.sh and the others run them).
echo "== release build (g++, Ninja, with the benchmarks)"
configure build Ninja "${release_options[@]}"
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure

echo "== sanitizer build (g++, ASan+UBSan, Makefiles)"
configure build-asan "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug -DKQ_SANITIZE=ON -DKQ_LINE_TABLES=ON
cmake --build build-asan -j"$jobs"
ctest --test-dir build-asan -j"$jobs" --output-on-failure

echo "== clang build (clang++, ASan+UBSan, fuzzing instrumentation, with the benchmarks)"
CC=clang CXX=clang++ configure build-fuzz Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKQ_FUZZ=ON -DKQ_BENCH=ON -DKQ_LINE_TABLES=ON
cmake --build build-fuzz -j"$jobs"
ctest --test-dir build-fuzz -j"$jobs" --output-on-failure

corpora=$(mktemp -d)
trap 'rm -rf "$corpora"' EXIT

# fuzz <target binary> <seed corpus dir> [seconds] [rss limit in MB]
# A failing input is written to the repository's root: run_program_fuzz runs each input in a
# scratch directory of its own, which is where a relative artifact path would put it.
fuzz() {
  local target=$1 corpus=$2 seconds=${3:-$fuzz_seconds} rss=${4:-2048}
  echo "== fuzzing $(basename "$target") for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb="$rss" -print_final_stats=1 \
    -artifact_prefix="$root/" "$corpus"
}

mkdir "$corpora/images"
for src in "$root"/kq-vm/fuzz/seeds/*.kqs; do
  build-fuzz/tools/kqasm "$src" -o "$corpora/images/$(basename "$src" .kqs).kqc"
done
fuzz build-fuzz/kq-vm/load_program_fuzz "$corpora/images"
# The images run, with their files, directories and ISAM tables in a scratch directory: an array of
# 2^26 elements (the language's limit) alone takes 2 GiB.
cp -r "$corpora/images" "$corpora/runs"
fuzz build-fuzz/kq-vm/run_program_fuzz "$corpora/runs" "$fuzz_seconds" 4096

# Executables: this build's kqrt (stripped, to keep the inputs small) and the foreign executables the
# tests link, each as it is and with a program bundled.
exes="$corpora/executables"
mkdir "$exes"
strip -o "$exes/kqrt" build-fuzz/kqrt/kqrt
for f in build-fuzz/kq-export/tests/fixtures/*; do
  case "$f" in *.stamp | *.lib) continue ;; esac
  cp "$f" "$exes/"
done
for f in "$exes"/*; do
  build-fuzz/tools/kqbundle "$f" "$corpora/images/hello.kqc" -o "$f.bundled"
done
fuzz build-fuzz/kq-export/read_embedded_program_fuzz "$exes"

# The storage engine's parsers of file bytes, from seeds the engine writes itself (the database
# open target damages files it writes itself, so its corpus starts from its stored inputs).
vexd_targets=(header allocator_state btree_page database_open)
for t in "${vexd_targets[@]}"; do mkdir "$corpora/$t"; done
build-fuzz/vexd/vexd_fuzz_seeds "$corpora"
# Inputs a target once failed on join its corpus (they also run as tests in every build).
for t in "${vexd_targets[@]}"; do
  [ -d vexd/fuzz/regressions/$t ] && cp vexd/fuzz/regressions/$t/* "$corpora/$t/"
done
for t in "${vexd_targets[@]}"; do fuzz build-fuzz/vexd/vexd_"$t"_fuzz "$corpora/$t" "$vexd_fuzz_seconds"; done
cp -r "$root"/kq-runtime/fuzz/seeds "$corpora/clock"
fuzz build-fuzz/kq-runtime/clock_text_fuzz "$corpora/clock"
cp -r "$root"/kq-runtime/fuzz/data_seeds "$corpora/data"
fuzz build-fuzz/kq-runtime/data_file_fuzz "$corpora/data"
cp -r "$root"/kq-runtime/fuzz/isam_seeds "$corpora/isam"
fuzz build-fuzz/kq-runtime/isam_meta_fuzz "$corpora/isam"
cp -r "$root/kq-runner/fuzz/seeds" "$corpora/keys"
fuzz build-fuzz/kq-runner/key_decoder_fuzz "$corpora/keys"
echo "== all tests passed"
