#!/usr/bin/env bash
# build.sh DIR [cmake options...]: configures and builds the suite in DIR (QL_BUILD_JOBS
# compile jobs, default all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
bash scripts/deps.sh
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$dir" -j "${QL_BUILD_JOBS:-$(nproc)}"
