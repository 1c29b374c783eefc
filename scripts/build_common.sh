# Sourced by scripts/test.sh and scripts/run-sample.sh: the one jobs setting and the configuration
# of the release build in build/, which both commands share so that neither redoes the other's work.

# KQ_JOBS: the parallelism of builds and tests (default: all cores).
jobs=${KQ_JOBS:-$(nproc)}

release_options=(-DCMAKE_BUILD_TYPE=Release -DKQ_BENCH=ON -DKQ_LINE_TABLES=ON)

# configure <dir> <generator> <cmake args...>: a build directory made with another generator is
# made afresh.
configure() {
  local dir=$1 generator=$2
  shift 2
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -qx "CMAKE_GENERATOR:INTERNAL=$generator" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G "$generator" "$@" >/dev/null
}
