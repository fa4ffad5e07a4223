#!/usr/bin/env bash
# False spots of the monitor's averaged decoding on many noise recordings: bench_average_noise
# run as up to 4 processes at the lowest priority, each on its own range of seeds, their lines
# kept in one log per process (a run cut short still counts) and summed at the end.
# bench/average_noise.sh [-n RECORDINGS] [-p PROCESSES] [-S FIRST_SEED] [-m MODE] BIN_DIR LOG_DIR
set -euo pipefail
recordings=1000 processes=4 first=5001 mode=pi4
while getopts "n:p:S:m:" opt; do
    case $opt in
    n) recordings=$OPTARG ;;
    p) processes=$OPTARG ;;
    S) first=$OPTARG ;;
    m) mode=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
bin=$1 logs=$2
((processes >= 1 && processes <= 4)) || { echo "processes: 1 to 4" >&2; exit 2; }
mkdir -p "$logs"

share=$(((recordings + processes - 1) / processes))
pids=()
for ((k = 0; k < processes; k++)); do
    seed=$((first + k * share))
    n=$((recordings - k * share < share ? recordings - k * share : share))
    ((n > 0)) || break
    nice -n 19 "$bin/bench_average_noise" -m "$mode" -j 1 -n "$n" -S "$seed" \
        >"$logs/$mode.$seed.log" 2>&1 &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

# Totals over the per-recording lines of every log.
cat "$logs/$mode".*.log | awk -v mode="$mode" '
    /^file / { files++; single += $3; averaged += $5; failed += $8; ts += $10; ta += $13 }
    /^false spot:/ { print }
    END { if (files) printf "%s: %d recordings, single spots %d, averaged spots %d, failed %d; " \
              "processor time per recording %.2f s single, %.2f s averaging\n",
              mode, files, single, averaged, failed, ts / files, ta / files }'
