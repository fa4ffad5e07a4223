#!/usr/bin/env bash
# One-core speed of ondad and quilld against their cost floor (bench_floor: reading the recording
# and one FFT over the whole of it, timed in the same run), and ondad's time and peak memory
# against the number of known callsigns (1, 10, 100, 256) with the fitted exponent.
# bench/speed.sh [-c CORE] [-r RUNS] [-t BUILD_TYPE] [-n] [BUILD_DIR]
#   -c  the core every run is pinned to (default 0)
#   -n  no build: times the programs BUILD_DIR already holds
#   -r  runs per figure, the median is reported (default 5)
#   -t  CMake build type of BUILD_DIR (default RelWithDebInfo; e.g. Release for -O3)
#   BUILD_DIR defaults to build-bench (build-bench-release for -t Release); it is configured
#   without the tests
set -euo pipefail
cd "$(dirname "$0")/.."
core=0 runs=5 type=RelWithDebInfo build_it=1
while getopts "c:r:t:n" opt; do
    case $opt in
    n) build_it=0 ;;
    c) core=$OPTARG ;;
    r) runs=$OPTARG ;;
    t) type=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
default_dir=build-bench
[ "$type" = RelWithDebInfo ] || default_dir=build-bench-$(echo "$type" | tr '[:upper:]' '[:lower:]')
build=${1:-$default_dir}
if [ "$build_it" = 1 ]; then
    echo "building the suite in $build ($type) ..."
    bash scripts/build.sh "$build" -DCMAKE_BUILD_TYPE="$type" -DQL_BUILD_TESTS=OFF >/dev/null
fi
bin=$build/bin
export QL_THREADS=1 # one core: the decoders' work on one thread
data=$build/bench-data
mkdir -p "$data"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')," \
    "core $core, median of $runs runs, load average $(cut -d' ' -f1-3 /proc/loadavg)"

# Median processor time (user + system, s to the millisecond: on a shared machine the wall time
# of a pinned run also holds the time other processes took the core), median wall time and
# largest peak resident size (MB) of a command over the runs.
measure() {
    local cpus=() walls=() peak=0 t kb TIMEFORMAT='%3R %3U %3S'
    for ((k = 0; k < runs; k++)); do
        t=$({ time /usr/bin/time -f "%M" -o "$data/time.txt" taskset -c "$core" "$@" >/dev/null 2>&1; } 2>&1) || true
        read -r wall user sys <<<"$t"
        walls+=("$wall")
        cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')")
        kb=$(tail -1 "$data/time.txt")
        ((kb > peak)) && peak=$kb
    done
    printf '%s %s %s\n' "$(median "${cpus[@]}")" "$(median "${walls[@]}")" \
        "$(awk -v kb="$peak" 'BEGIN { printf "%.0f", kb / 1024 }')"
}

median() {
    printf '%s\n' "$@" | sort -g | awk '{ t[NR] = $1 } END { print t[int((NR + 1) / 2)] }'
}

# n plausible callsigns, comma-separated: DL1ABC (the one sent) and n - 1 of a prefix, a digit and
# three letters.
calls_of() {
    awk -v n="$1" 'BEGIN {
        np = split("DL G F PA OZ VK JA SM K W EA ON OH LA OE SP OK HA YO LZ SV I CT EI GM GW ZL VE ZS N", p, " ")
        L = "ABCDEFGHJKLMNPRSTUVWXYZ"
        printf "DL1ABC"
        for (i = 0; i < n - 1; i++) {
            s = p[i % np + 1] int(i / np) % 10
            s = s substr(L, i % 23 + 1, 1) substr(L, (i * 7) % 23 + 1, 1) substr(L, (i * 11) % 23 + 1, 1)
            printf ",%s", s
        }
    }'
}

"$bin/qlgen" -s -20 -f 1530 -t 7 -O DL1ABC "$data/op05.wav" >/dev/null
"$bin/qlgen" -s -20 -f 1530 -t 7 -Q DL1ABC "$data/quill.wav" >/dev/null
read -r floor floor_wall _ < <(measure "$bin/bench_floor" "$data/op05.wav")
echo
echo "floor (read 60 s of 12000 Hz audio, one FFT over it): $floor s processor time, $floor_wall s wall"
printf '%-36s %9s %9s %8s %11s %7s\n' job processor wall floors goal memory
row() {
    awk -v w="$1" -v t="$2" -v wall="$3" -v f="$floor" -v g="$4" -v mb="$5" 'BEGIN {
        r = t / f
        printf "%-36s %7.3f s %7.3f s %7.1fx %11s %4d MB\n", w, t, wall, r,
               g == "-" ? "" : "<=" g "x " (r <= g ? "pass" : "MISS"), mb
    }'
}
job() {
    local what=$1 goal=$2 t wall mb
    shift 2
    read -r t wall mb < <(measure "$@")
    row "$what" "$t" "$wall" "$goal" "$mb"
}
job "ondad, 60 s Op05" 6 "$bin/ondad" -T 000000 "$data/op05.wav"
job "ondad -c (10 calls), 60 s Op05" 10 "$bin/ondad" -T 000000 -c "$(calls_of 10)" "$data/op05.wav"
job "quilld, 60 s QUILL-S" 8 "$bin/quilld" -T 000000 "$data/quill.wav"

echo
echo "ondad -c on 60 s Op05 against the number of known callsigns:"
fit=""
for n in 1 10 100 256; do
    read -r t wall mb < <(measure "$bin/ondad" -T 000000 -c "$(calls_of "$n")" "$data/op05.wav")
    row "$n calls" "$t" "$wall" - "$mb"
    fit+="$n $t"$'\n'
done
# Least-squares slope of log time over log calls, and the added time per call from 1 to 256.
printf '%s' "$fit" | awk '{ x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y
    t[n] = $2; c[n] = $1 }
    END { printf "fitted exponent (processor time ~ calls^k): k = %.2f; %.1f ms per added call\n",
          (n * sxy - sx * sy) / (n * sxx - sx * sx), 1000 * (t[n] - t[1]) / (c[n] - c[1]) }'
