#!/usr/bin/env bash
# Peak memory and time of ondad and quilld against recording length (1, 10, 60, 120 min of
# 12 kHz audio) and of ondad -i against capture bandwidth (48 kHz, 192 kHz, 1 MHz float I/Q,
# 5 min each), decoded in blocks (the default) and whole (QL_BLOCK_SECONDS=0), with the exponent
# of each column fitted on log-log axes; then the 30-minute 192 kHz float capture in blocks.
# bench/memory_scaling.sh [-c CORE] [BIN_DIR [DATA_DIR]]
#   -c CORE  pins every run to that core (default 2)
# The whole decode of the 1 MHz and 30-minute captures is left out: it would take 12 GB and more.
set -euo pipefail
cd "$(dirname "$0")/.."
core=2
while getopts "c:" opt; do
    case $opt in
    c) core=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
bin=${1:-build/bin}
data=${2:-build/bench-data/memory}
mkdir -p "$data"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//'), core $core"
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"

gen() { # FILE ARGS...: makes the recording once
    local f=$data/$1
    shift
    [ -s "$f" ] || "$bin/qlgen" "$@" "$f" >/dev/null
}
# OPERA frames at 1450 Hz and QUILL frames at 2300 Hz every 10 minutes.
for m in 1 10 60 120; do
    n=$((m / 10))
    [ $n -lt 1 ] && n=1
    gen a$m.wav -l $((m * 60)) -s -10 -N $n -E 600 -f 1450 -t 5 -O DL1ABC -f 2300 -t 20 -Q G4XYZ
done
for r in 48000 192000 1000000; do
    gen iq$r.wav -i -F -r $r -l 300 -s -10 -f -5000 -t 10 -O K1ABC -f 2000 -t 150 -O DL1ABC
done
gen iq30.wav -i -F -r 192000 -l 1800 -s -10 -N 3 -E 600 -f -12000 -t 10 -O K1ABC -f 3000 -t 300 \
    -O DL1ABC

# BLOCKS OUT PROGRAM ARGS...: prints "seconds megabytes spots" of one run, its spot lines in OUT.
measure() {
    local blocks=$1 out=$2
    shift 2
    local log
    log=$(mktemp)
    if [ "$blocks" = whole ]; then
        QL_BLOCK_SECONDS=0 /usr/bin/time -v taskset -c "$core" "$@" >"$out" 2>"$log"
    else
        /usr/bin/time -v taskset -c "$core" "$@" >"$out" 2>"$log"
    fi || true
    local wall mem
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$log" |
        awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }')
    mem=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$log")
    echo "$wall $(awk -v k="$mem" 'BEGIN { printf "%.0f", k / 1024 }') $(grep -c ' : ' "$out")"
    rm -f "$log"
}

# A B: "yes" when the spot lines of A and B name the same callsigns in the same order, starts
# within a chip (0.128 s) and carriers within a bin (1.953 Hz), both plus the printed rounding.
same_spots() {
    paste -d'|' "$1" "$2" | awk -F'|' '
        { split($1, a, " "); split($2, b, " ");
          if (a[8] != b[8] || a[9] != b[9] || (a[3] - b[3])^2 > 0.228^2 || (a[4] - b[4])^2 > 2.953^2)
              bad = 1 }
        END { print bad ? "no" : "yes" }'
    [ "$(wc -l <"$1")" = "$(wc -l <"$2")" ] || echo "(counts differ)"
}

# Least-squares slope of log(y) against log(x) over the lines "x y" on standard input.
fit() {
    awk '$2 > 0 { lx = log($1); ly = log($2); n++; sx += lx; sy += ly; sxx += lx * lx; sxy += lx * ly }
         END { if (n > 1) printf "%.2f", (n * sxy - sx * sy) / (n * sxx - sx * sx); else printf "-" }'
}

# TITLE UNIT WHOLE_MAX XS... -- COMMAND: one line per value X, the command with @X@ replaced by X
# and @T@ by 45 % of X; the whole decode only up to WHOLE_MAX.
table() {
    local title=$1 unit=$2 whole_max=$3
    shift 3
    local xs=()
    while [ "$1" != -- ]; do
        xs+=("$1")
        shift
    done
    shift
    echo
    echo "== $title"
    printf "%10s | %9s %9s %6s | %9s %9s %6s | %5s\n" "$unit" "blocks s" "MB" "spots" "whole s" \
        "MB" "spots" "same"
    local fits_b="" fits_bm="" fits_w="" fits_wm=""
    for x in "${xs[@]}"; do
        local cmd=("${@//@X@/$x}")
        cmd=("${cmd[@]//@T@/$((x * 45 / 100))}")
        read -r bt bm bn <<<"$(measure blocks "$data/blocks.out" "${cmd[@]}")"
        local wt=- wm=- wn=- same=-
        if [ "$x" -le "$whole_max" ]; then
            read -r wt wm wn <<<"$(measure whole "$data/whole.out" "${cmd[@]}")"
            same=$(same_spots "$data/blocks.out" "$data/whole.out" | tr '\n' ' ')
            fits_w+="$x $wt"$'\n'
            fits_wm+="$x $wm"$'\n'
        fi
        fits_b+="$x $bt"$'\n'
        fits_bm+="$x $bm"$'\n'
        printf "%10s | %9s %9s %6s | %9s %9s %6s | %5s\n" "$x" "$bt" "$bm" "$bn" "$wt" "$wm" "$wn" \
            "$same"
    done
    printf "%10s | %9s %9s %6s | %9s %9s %6s\n" "exponent" "$(fit <<<"$fits_b")" \
        "$(fit <<<"$fits_bm")" "" "$(fit <<<"$fits_w")" "$(fit <<<"$fits_wm")" ""
}

table "ondad, 12 kHz audio" min 120 1 10 60 120 -- "$bin/ondad" -T 000000 "$data/a@X@.wav"
table "quilld, 12 kHz audio" min 120 1 10 60 120 -- \
    "$bin/quilld" -T 000000 -f 2300 "$data/a@X@.wav"
table "ondad -i, 5 min float I/Q, scan of 90 % of the band" Hz 192000 48000 192000 1000000 -- \
    "$bin/ondad" -T 000000 -i -t @T@ "$data/iq@X@.wav"
echo
echo "== ondad -i, 30 min of 192 kHz float I/Q (blocks)"
printf "%-28s %9s %9s %6s\n" "run" "s" "MB" "spots"
read -r t m n <<<"$(measure blocks "$data/blocks.out" "$bin/ondad" -T 000000 -i -f -12000 \
    "$data/iq30.wav")"
printf "%-28s %9s %9s %6s\n" "-f -12000 (one carrier)" "$t" "$m" "$n"
read -r t m n <<<"$(measure blocks "$data/blocks.out" "$bin/ondad" -T 000000 -i -t 86400 \
    "$data/iq30.wav")"
printf "%-28s %9s %9s %6s\n" "-t 86400 (scan of the band)" "$t" "$m" "$n"
