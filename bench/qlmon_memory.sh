#!/usr/bin/env bash
# Peak memory and time of qlmon's archive mode on long recordings, one core: two hours of 12 kHz
# audio with an OPERA frame, a QUILL-L frame and a PI4 transmission every minute, and thirty
# minutes of 192 kHz float I/Q with an OPERA frame and a PI4 transmission every minute.
# bench/qlmon_memory.sh [BUILD_DIR] [CORE]  (defaults: build, 0)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build}/bin
core=${2:-0}
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

"$bin/qlgen" -l 7200 -N 120 -E 60 -s -10 -O DL1ABC -t 33 -f 1700 -Q PA3XYZ,JO22AB \
    -t 35 -f 800 -s 0 -P OZ2ABC "$data/20261221_120000Z.wav"
"$bin/qlgen" -i -F -r 192000 -l 1800 -N 30 -E 60 -s -10 -f 300 -O DL1ABC -t 30 -f -500 \
    -P OZ2ABC "$data/20261221_140000Z_iq.wav"

# run NAME ARGS...: one decode, its wall time, peak resident size and spots per mode.
run() {
    local name=$1
    shift
    /usr/bin/time -v -o "$data/time" taskset -c "$core" "$bin/qlmon" -q -j 1 "$@" >"$data/out"
    local wall peak
    wall=$(grep 'Elapsed (wall clock)' "$data/time" | awk '{print $NF}')
    peak=$(grep 'Maximum resident' "$data/time" | awk '{print $NF}')
    echo "$name: $wall, peak $((peak / 1024)) MiB, spots: $(awk '{print $3}' "$data/out" | sort | uniq -c | xargs)"
}
run "2 h of 12 kHz audio" -m all "$data/20261221_120000Z.wav"
run "30 min of 192 kHz float I/Q" -m all -i --opera-freq 300 --quill-freq 300 \
    --pi4-freq -500 "$data/20261221_140000Z_iq.wav"
