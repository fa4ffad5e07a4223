#!/usr/bin/env bash
# Times qlmon: live mode (all four modes, a 12 kHz stream through --stdin) in processor time
# per minute of audio and peak memory, and archive mode over N one-minute files at several -j.
# bench/qlmon_bench.sh [BUILD_DIR] [FILES] [JOBS...]  (defaults: build, 1000, 1 4 nproc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
files=${2:-1000}
shift $(( $# > 2 ? 2 : $# ))
jobs=("$@")
[ ${#jobs[@]} -eq 0 ] && jobs=(1 4 "$(nproc)")
bin=$build/bin
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), load $(cut -d' ' -f1-3 /proc/loadavg)"

# Live: ten minutes, an OPERA frame, a QUILL-L frame and a PI4 transmission every minute.
"$bin/qlgen" -l 600 -N 10 -E 60 -s -10 -O DL1ABC -t 33 -f 1700 -Q PA3XYZ,JO22AB \
    -t 35 -f 800 -s 0 -P OZ2ABC "$data/live.wav"
/usr/bin/time -f "%U %S %M" -o "$data/live.time" \
    "$bin/qlmon" -q --stdin --format wav --start 2026-12-21T12:00:00Z -m all <"$data/live.wav" \
    >"$data/live.out"
read -r user sys peak <"$data/live.time"
echo "live, all modes: $(wc -l <"$data/live.out") spots; processor $(echo "($user + $sys) / 10" | bc -l | xargs printf '%.2f') s per minute of audio; peak memory $((peak / 1024)) MiB"

# Archive: one-minute files, each with an OPERA frame.
mkdir -p "$data/arch"
for k in $(seq 0 $((files - 1))); do
    name=$(printf '20261221_%02d%02d00Z.wav' $((k / 60 % 24)) $((k % 60)))
    [ $k -lt 1440 ] || name="x${k}_$name"
    "$bin/qlgen" -S $((k + 1)) -s -10 -O DL1ABC "$data/arch/$name"
done
for j in "${jobs[@]}"; do
    start=$(date +%s.%N)
    "$bin/qlmon" -q -j "$j" -m all "$data/arch" >"$data/arch.out"
    end=$(date +%s.%N)
    wall=$(echo "$end - $start" | bc -l)
    echo "archive, $files one-minute files, -j $j: $(wc -l <"$data/arch.out") spots, $(printf '%.1f' "$wall") s, $(echo "$files / 60 / ($wall / 3600)" | bc -l | xargs printf '%.0f') recorded hours per hour"
done
