#!/usr/bin/env bash
# Cycles of a PI4 beacon that lirad reports from one recording: qlgen writes ten cycles one
# minute apart (seeds 1..N), lirad decodes the file, and each line counts as found when it
# carries the message at the start of a cycle (within 0.2 s); any other line is false.
# bench/cycles_pi4.sh [-n SEEDS] [-j THREADS] [-c CYCLES] BIN_DIR SNR_DB...
set -euo pipefail
seeds=20 threads=6 cycles=10
while getopts "n:j:c:" opt; do
    case $opt in
    n) seeds=$OPTARG ;;
    j) threads=$OPTARG ;;
    c) cycles=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
bin=$1
shift
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One seed: prints "found false" for the recording of that seed at the SNR.
one() {
    local bin=$1 snr=$2 seed=$3 cycles=$4 work=$5
    local wav="$work/c_${snr}_$seed.wav"
    "$bin/qlgen" -N "$cycles" -S "$seed" -s "$snr" -f 800 -P OZ2ABC "$wav" >/dev/null
    "$bin/lirad" -T 000000 "$wav" 2>/dev/null | awk -v n="$cycles" '
        { dt = $3; k = int((dt - 1) / 60 + 0.5)
          if ($6 == "OZ2ABC" && k >= 0 && k < n && (dt - 1 - 60 * k) ^ 2 < 0.04 && !seen[k]++)
              found++
          else
              bad++ }
        END { printf "%d %d\n", found, bad }'
    rm -f "$wav"
}
export -f one

printf "%8s %8s %14s %8s %8s\n" "SNR dB" "seeds" "cycles found" "min" "false"
for snr in "$@"; do
    seq 1 "$seeds" | xargs -P "$threads" -I{} bash -c "one '$bin' '$snr' {} '$cycles' '$work'" |
        awk -v snr="$snr" -v n="$seeds" -v c="$cycles" '
            { f += $1; b += $2; if (NR == 1 || $1 < m) m = $1 }
            END { printf "%8s %8d %9.2f of %d %8d %8d\n", snr, n, f / n, c, m, b }'
done
