#!/usr/bin/env bash
# Speed-up of ondad and quilld with the thread count: each job with QL_THREADS=N for N = 1, 2,
# 4, 8 and all cores, median wall time of three runs (and the processor time of that run), and
# the speed-up against one thread beside the goal of 0.6 x N. The threads are not pinned, so
# that on a shared machine the scheduler finds them idle cores; the load average is printed
# before each job, and the figures are upper bounds. The recordings are those of the
# decoder-speed table (bench/run.sh).
# bench/thread_scaling.sh [BUILD_DIR] [COUNTS...]   (defaults: build, 1 2 4 8 and all cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cores=$(nproc)
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(1 2 4 8 "$cores")
bin=$build/bin
data=$build/bench-data
mkdir -p "$data"
echo "machine: $(uname -m), $cores cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
calls=DL1ABC,G4XYZ,K1ABC,F5ABC,PA3XYZ,OZ2ABC,VK2ABC,JA1XYZ,W1AW,SM5ABC
"$bin/qlgen" -s -20 -f 1530 -t 7 -O DL1ABC "$data/op05.wav" >/dev/null
"$bin/qlgen" -i -r 100000 -R -l 120 -s -15 -f -21000 -t 5 -O K1ABC -f 8000 -t 40 -O G4XYZ \
    "$data/op05-iq100k.wav" >/dev/null
"$bin/qlgen" -s -20 -f 1530 -t 7 -Q DL1ABC "$data/quill.wav" >/dev/null

# "wall cpu" of the run with the median wall time of three, on n threads.
median_time() {
    local n=$1
    shift
    local runs=()
    for _ in 1 2 3; do
        QL_THREADS=$n /usr/bin/time -f "%e %U %S" -o "$data/time.txt" "$@" >/dev/null 2>&1 || true
        runs+=("$(tail -1 "$data/time.txt" | awk '{ printf "%s %.2f", $1, $2 + $3 }')")
    done
    printf '%s\n' "${runs[@]}" | sort -g | sed -n 2p
}

job() {
    local what=$1
    shift
    echo
    echo "== $what (load average $(cut -d' ' -f1-3 /proc/loadavg))"
    printf '%8s %9s %9s %9s %9s\n' threads time cpu speed-up goal
    local one=""
    for n in "${counts[@]}"; do
        ((n <= cores)) || continue
        local t
        t=$(median_time "$n" "$@")
        [ -n "$one" ] || one=${t% *}
        awk -v n="$n" -v t="${t% *}" -v cpu="${t#* }" -v one="$one" 'BEGIN {
            printf "%8d %8.2fs %8.2fs %8.2fx %8.1fx\n", n, t, cpu, one / t, n == 1 ? 1 : 0.6 * n
        }'
    done
}

job "ondad, 60 s Op05, 12000 Hz" "$bin/ondad" -T 000000 "$data/op05.wav"
job "ondad -c (10 calls), 60 s Op05" "$bin/ondad" -T 000000 -c "$calls" "$data/op05.wav"
job "quilld, 60 s, 12000 Hz" "$bin/quilld" -T 000000 "$data/quill.wav"
job "ondad -i -t 50000, 120 s I/Q at 100 kHz" "$bin/ondad" -T 000000 -i -t 50000 \
    "$data/op05-iq100k.wav"
