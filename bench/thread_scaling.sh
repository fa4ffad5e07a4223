#!/usr/bin/env bash
# Speed-up of ondad and quilld with the thread count: each job with QL_THREADS=N for N = 1, 2,
# 4, 8 and all cores, median wall time of three runs (and the processor time of that run), and
# the speed-up against one thread beside the goal of 0.6 x N. The three runs of a job go in
# rounds over the thread counts, so that a change of the machine's load during the job falls on
# every count alike. The threads are not pinned, so that on a shared machine the scheduler finds
# them idle cores; the load average is printed before and after each job, and the figures are
# upper bounds. The recordings are those of the decoder-speed table (bench/run.sh).
# bench/thread_scaling.sh [-s THREADS] [BUILD_DIR] [COUNTS...]   (defaults: build, 1 2 4 8 and all
#   cores)
#   -s  instead of timing, the serial share of each job, which no load changes: one run under
#       callgrind on THREADS threads, the instructions of the main thread outside the split loops
#       (its instructions less those of the loop items it took) against those of every thread,
#       and the speed-ups that share allows by Amdahl's law
set -euo pipefail
cd "$(dirname "$0")/.."
serial=0
while getopts "s:" opt; do
    case $opt in
    s) serial=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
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

# "wall cpu" of one run on n threads, s to the millisecond.
timed_run() {
    local n=$1
    shift
    local TIMEFORMAT='%3R %3U %3S'
    { time QL_THREADS=$n "$@" >/dev/null 2>&1 || true; } 2>&1 | awk '{ printf "%s %.3f", $1, $2 + $3 }'
}

load() {
    cut -d' ' -f1-3 /proc/loadavg
}

# Serial share of one run on $serial threads, from callgrind's files of its threads (the first is
# the main thread's): its total, its instructions inside the items it took (work_on, the loops'
# item runner, inclusive) and the total of every thread.
serial_share() {
    local what=$1 out
    shift
    out=$(mktemp -d)
    QL_THREADS=$serial valgrind --tool=callgrind --separate-threads=yes \
        --callgrind-out-file="$out/cg" "$@" >/dev/null 2>"$out/log" || true
    local main all inside
    main=$(sed -n 's/^summary: //p' "$out"/cg-01)
    all=$(cat "$out"/cg-* | sed -n 's/^summary: //p' | awk '{ s += $1 } END { print s }')
    inside=$(callgrind_annotate --inclusive=yes "$out"/cg-01 2>/dev/null |
        awk '!n && /qlparallel.cpp:\(anonymous namespace\)::work_on\(/ { gsub(",", "", $1); n = $1 }
            END { print n + 0 }')
    awk -v what="$what" -v main="$main" -v all="$all" -v inside="${inside:-0}" -v n="$serial" 'BEGIN {
        s = (main - inside) / all
        printf "%-44s %7.0f M %7.0f M %6.1f %%", what, (main - inside) / 1e6, all / 1e6, 100 * s
        split("2 4 8 15", k, " ")
        for (i = 1; i <= 4; i++) printf " %5.1f", 1 / (s + (1 - s) / k[i])
        printf "\n"
    }'
    rm -rf "$out"
}

job() {
    if [ "$serial" != 0 ]; then
        serial_share "$@"
        return
    fi
    local what=$1
    shift
    echo
    echo "== $what (load average $(load))"
    local runs=() # round-major: runs[r * counts + c]
    local used=()
    for n in "${counts[@]}"; do ((n <= cores)) && used+=("$n"); done
    for _ in 1 2 3; do
        for n in "${used[@]}"; do runs+=("$(timed_run "$n" "$@")"); done
    done
    printf '%8s %9s %9s %9s %9s\n' threads time cpu speed-up goal
    local one=""
    for c in "${!used[@]}"; do
        local n=${used[$c]} t
        t=$(for r in 0 1 2; do echo "${runs[$((r * ${#used[@]} + c))]}"; done | sort -g | sed -n 2p)
        [ -n "$one" ] || one=${t% *}
        awk -v n="$n" -v t="${t% *}" -v cpu="${t#* }" -v one="$one" 'BEGIN {
            printf "%8d %8.3fs %8.3fs %8.2fx %8.1fx\n", n, t, cpu, one / t, n == 1 ? 1 : 0.6 * n
        }'
    done
    echo "   (load average after the job $(load))"
}

if [ "$serial" != 0 ]; then
    command -v valgrind >/dev/null || { echo "valgrind is needed: apt-get install valgrind" >&2; exit 1; }
    echo "serial share on $serial threads (instructions, callgrind)"
    printf '%-44s %9s %9s %8s %s\n' job serial all share "  Amdahl bound at 2 / 4 / 8 / 15"
fi
job "ondad, 60 s Op05, 12000 Hz" "$bin/ondad" -T 000000 "$data/op05.wav"
job "ondad -c (10 calls), 60 s Op05" "$bin/ondad" -T 000000 -c "$calls" "$data/op05.wav"
job "quilld, 60 s, 12000 Hz" "$bin/quilld" -T 000000 "$data/quill.wav"
job "ondad -i -t 50000, 120 s I/Q at 100 kHz" "$bin/ondad" -T 000000 -i -t 50000 \
    "$data/op05-iq100k.wav"
