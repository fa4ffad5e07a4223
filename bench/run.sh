#!/usr/bin/env bash
# Builds the suite and the benchmarks, runs every benchmark program in bench/, then times the
# three decoders on recordings made with qlgen (one core, wall time and peak memory).
# bench/run.sh [-j THREADS] [-n TRIALS] [-q] [BUILD_DIR]   (default BUILD_DIR: build-bench)
#   -j, -n  threads and trials per SNR step of the sensitivity sweeps (defaults: theirs); the
#           sweeps also decode at the true start and carrier (their -g), to show the sync loss
#   -q      speed only: skips the sensitivity sweeps and the false-spot runs on noise
set -euo pipefail
cd "$(dirname "$0")/.."
sweep_opts=()
sweeps=1
while getopts "j:n:q" opt; do
    case $opt in
    j) sweep_opts+=(-j "$OPTARG") ;;
    n) sweep_opts+=(-n "$OPTARG") ;;
    q) sweeps=0 ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
build=${1:-build-bench}
echo "building the suite and the benchmarks in $build (RelWithDebInfo) ..."
bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
bin=$build/bin
data=$build/bench-data
mkdir -p "$data"
echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

for name in $(sed -n 's/^add_executable(\(bench_[a-z0-9_]*\).*/\1/p' bench/CMakeLists.txt); do
    case $name in
    bench_average_attempt_ook) ;; # seconds, not a sweep
    bench_sensitivity_* | bench_average_* | bench_floor) continue ;; # the sweeps below; the floor by speed.sh
    esac
    echo
    echo "== $name"
    "$bin/$name"
done

if [ "$sweeps" = 1 ]; then
    for mode in opera quill pi4; do
        echo
        echo "== bench_sensitivity_$mode"
        "$bin/bench_sensitivity_$mode" -g "${sweep_opts[@]}" | tee "$data/sensitivity_$mode.txt"
    done
    for build in opera quill; do
        echo
        echo "== bench_noise_spots_$build"
        "$bin/bench_noise_spots_$build" | tail -1
    done
    echo
    echo "== bench_average_pi4 (PI4 cycles averaged: white noise, then a 200 ppm clock)"
    "$bin/bench_average_pi4" -g "${sweep_opts[@]}"
    "$bin/bench_average_pi4" -g -c clock "${sweep_opts[@]}"
    echo
    echo "== bench/cycles_pi4.sh (ten cycles of a PI4 beacon, 20 seeds)"
    bash bench/cycles_pi4.sh "$bin" -12 -22.7
    # The QUILL sweep replays the OPERA Op05 trials: the lead is the difference of 50 % points.
    opera50=$(awk '$1 == "50%" && $2 == "Op05" && $3 == "blind" && $5 == "dB" { print $4 }' "$data/sensitivity_opera.txt")
    for kind in QUILL-S QUILL-L; do
        q50=$(awk -v k="$kind" '$1 == "50%" && $2 == k && $4 == "dB" { print $3 }' "$data/sensitivity_quill.txt")
        if [[ $opera50 =~ ^-?[0-9.]+$ && $q50 =~ ^-?[0-9.]+$ ]]; then
            awk -v o="$opera50" -v q="$q50" -v k="$kind" \
                'BEGIN { printf "%s 50%% point %.1f dB, Op05 blind %.1f dB: lead %.1f dB\n", k, q, o, o - q }'
        fi
    done
fi

# Median wall time of three runs on one core (one thread) and the largest peak resident size,
# against a goal.
speed() {
    local what=$1 goal_s=$2 goal_mb=$3
    shift 3
    local times=() peak=0 out
    for _ in 1 2 3; do
        QL_THREADS=1 /usr/bin/time -f "%e %M" -o "$data/time.txt" taskset -c 0 "$@" >/dev/null 2>&1 ||
            true
        out=$(tail -1 "$data/time.txt")
        times+=("${out% *}")
        local kb=${out#* }
        ((kb > peak)) && peak=$kb
    done
    local median
    median=$(printf '%s\n' "${times[@]}" | sort -g | sed -n 2p)
    awk -v w="$what" -v t="$median" -v g="$goal_s" -v kb="$peak" -v gm="$goal_mb" 'BEGIN {
        mb = kb / 1024
        ok = t < g && (gm == "-" || mb < gm)
        printf "%-58s %7.2f s %7.0f MB   goal < %s s%s   %s\n", w, t, mb, g,
               gm == "-" ? "" : ", " gm " MB", ok ? "pass" : "MISS"
    }'
}

echo
echo "== decoder speed (one core, median of 3 runs, peak resident memory; load average $(cut -d' ' -f1 /proc/loadavg))"
calls=DL1ABC,G4XYZ,K1ABC,F5ABC,PA3XYZ,OZ2ABC,VK2ABC,JA1XYZ,W1AW,SM5ABC
"$bin/qlgen" -s -20 -f 1530 -t 7 -O DL1ABC "$data/op05.wav" >/dev/null
"$bin/qlgen" -i -r 100000 -R -l 120 -s -15 -f -21000 -t 5 -O K1ABC -f 8000 -t 40 -O G4XYZ \
    "$data/op05-iq100k.wav" >/dev/null
"$bin/qlgen" -s -20 -f 1530 -t 7 -Q DL1ABC "$data/quill.wav" >/dev/null
"$bin/qlgen" -N 2 -s -18 -f 830 -P OZ2ABC "$data/pi4-two.wav" >/dev/null
"$bin/qlgen" -i -r 48000 -s -10 -f -15000 -P OZ2ABC -f 3000 -P DL0ABC -f 18000 -P G4XYZ \
    "$data/pi4-iq48k.wav" >/dev/null
speed "ondad, 60 s Op05, 12000 Hz" 1 - "$bin/ondad" -T 000000 "$data/op05.wav"
speed "ondad -c (10 calls), 60 s Op05, 12000 Hz" 1.5 - \
    "$bin/ondad" -T 000000 -c "$calls" "$data/op05.wav"
speed "ondad -i -t 50000, 120 s I/Q at 100 kHz" 20 1500 \
    "$bin/ondad" -T 000000 -i -t 50000 "$data/op05-iq100k.wav"
speed "quilld, 60 s, 12000 Hz" 1.5 - "$bin/quilld" -T 000000 "$data/quill.wav"
speed "lirad, 60 s, 12000 Hz, two transmissions" 1 300 "$bin/lirad" -T 000000 "$data/pi4-two.wav"
speed "lirad -i -s -t 24000, 60 s I/Q at 48 kHz, three beacons" 10 600 \
    "$bin/lirad" -T 000000 -i -s -t 24000 "$data/pi4-iq48k.wav"
echo
echo "== bench/speed.sh (one core against the cost floor, known-call scaling)"
bash bench/speed.sh -n "$build"
echo
echo "decodes of the timed recordings:"
for cmd in "ondad -T 000000 $data/op05.wav" "ondad -T 000000 -c $calls $data/op05.wav" \
    "ondad -T 000000 -i -t 50000 $data/op05-iq100k.wav" "quilld -T 000000 $data/quill.wav" \
    "lirad -T 000000 $data/pi4-two.wav" "lirad -T 000000 -i -s -t 24000 $data/pi4-iq48k.wav"; do
    echo "\$ $cmd"
    # shellcheck disable=SC2086
    "$bin/"$cmd || true
done
