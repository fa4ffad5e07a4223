#!/usr/bin/env bash
# Builds the suite and runs every test but the slow ones.
# --sanitize: the same in an address+undefined sanitizer build (build-asan/), without the
# benchmark programs, which the plain build already compiles.
# --tsan: the unit tests under the thread sanitizer (build-tsan/), and the end-to-end tests
# whose programs split their work over threads, on four threads (QL_THREADS=4).
set -euo pipefail
cd "$(dirname "$0")"
tests=(-LE slow)
case "${1:-}" in
  --sanitize)
    bash scripts/build.sh build-asan -DQL_SANITIZE=ON -DQL_BUILD_BENCH=OFF
    cd build-asan
    ;;
  --tsan)
    bash scripts/build.sh build-tsan -DQL_TSAN=ON -DQL_BUILD_BENCH=OFF
    cd build-tsan
    export QL_THREADS=4
    ctest -L e2e -R '^(thread_count|ondad_decode|quilld_decode)_test$' --output-on-failure \
      -j "$(nproc)"
    tests=(-L unit -LE slow)
    ;;
  *)
    bash scripts/build.sh build
    cd build
    ;;
esac
ctest "${tests[@]}" --output-on-failure -j "$(nproc)"
