#!/usr/bin/env bash
# Installs the Debian packages the build needs when they are missing, and those named as arguments
# (oracles that only a fixture generator uses, e.g. scripts/deps.sh libreoffice-calc).
set -euo pipefail

# liblmdb-dev and libsqlite3-dev: peers of the storage-engine benchmark.
needed=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libicu-dev clang lld libclang-rt-14-dev
        liblmdb-dev libsqlite3-dev tzdata tmux "$@")
missing=()
for p in "${needed[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
