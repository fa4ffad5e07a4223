#!/usr/bin/env bash
# Builds the suite and runs every test but the slow ones.
# --sanitize: the same in an address+undefined sanitizer build (build-asan/), without the
# benchmark programs, which the plain build already compiles.
set -euo pipefail
cd "$(dirname "$0")"
if [ "${1:-}" = "--sanitize" ]; then
  bash scripts/build.sh build-asan -DQL_SANITIZE=ON -DQL_BUILD_BENCH=OFF
  cd build-asan
else
  bash scripts/build.sh build
  cd build
fi
ctest -LE slow --output-on-failure -j "$(nproc)"
