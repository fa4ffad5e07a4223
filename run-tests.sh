#!/usr/bin/env bash
# Builds the suite and runs every test but the slow ones.
# --sanitize: the same in an address+undefined sanitizer build (build-asan/), without the
# benchmark programs, which the plain build already compiles.
# --tsan: the unit tests under the thread sanitizer (build-tsan/), and the end-to-end tests that
# run ondad, quilld and lirad on several threads against one on every kind of recording (the
# other end-to-end tests run the same code and would only take longer there).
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
    ctest -R '^(thread_count_test|lirad_threads_test)$' --output-on-failure
    tests=(-L unit -LE slow)
    ;;
  *)
    bash scripts/build.sh build
    cd build
    ;;
esac
ctest "${tests[@]}" --output-on-failure -j "$(nproc)"
