#!/usr/bin/env bash
# lirad's cost and scale: one core against the cost floor (bench_floor: reading the file and one
# FFT over all of it, timed as a process like lirad) for I/Q captures of 1, 3 and 10 stations and of noise; the speed-up on
# 1, 2, 4 and 8 threads; time and peak memory against length (audio of 1, 10, 60 and 120 min)
# and bandwidth (60 s of I/Q at 48 kHz, 192 kHz and 1 MHz), with the exponent fitted; and the
# peak memory of a 30-minute 192 kHz float capture.
# bench/scale_pi4.sh [-c FIRST_CORE] [-l] BIN_DIR   (-l: also the 2-hour audio and 30-minute capture)
set -euo pipefail
core=0 long=0
while getopts "c:l" opt; do
    case $opt in
    c) core=$OPTARG ;;
    l) long=1 ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
bin=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gen() { "$bin/qlgen" "$@" >/dev/null; }
# Wall time and peak resident size of one run: "seconds kilobytes".
run() {
    /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >/dev/null 2>&1 || true
    tail -1 "$work/time.txt"
}
median3() { sort -g | sed -n 2p; }
# Least-squares slope of log(time) against log(size) over "size time" lines.
exponent() {
    awk '{ x = log($1); y = log($2); n++; sx += x; sy += y; sxx += x * x; sxy += x * y }
         END { printf "%.2f", (n * sxy - sx * sy) / (n * sxx - sx * sx) }'
}
stations="-f -15000 -P OZ2ABC -f 3000 -P DL0ABC -f 18000 -P G4XYZ"
ten=""
for k in 0 1 2 3 4 5 6 7 8 9; do ten="$ten -f $((-21000 + k * 4700)).5 -t 1.$k -s -$((10 + k)) -P CALL$k"; done
# shellcheck disable=SC2086
{
    gen -i -r 48000 -s -12 -f 5000 -P OZ2ABC "$work/iq1.wav"
    gen -i -r 48000 -s -10 $stations "$work/iq3.wav"
    gen -i -r 48000 -S 3 $ten "$work/iq10.wav"
    gen -i -r 48000 -S 9 -l 60 "$work/iqn.wav"
}
lirad_iq=("$bin/lirad" -T 000000 -i -s -t 24000)

echo "== one core (taskset -c $core), median of 3: lirad -i -s -t 24000 on 60 s at 48 kHz"
for f in iq1 iq3 iq10 iqn; do
    fl=$(for _ in 1 2 3; do run taskset -c "$core" "$bin/bench_floor" -i "$work/$f.wav" | cut -d' ' -f1; done | median3)
    t=$(for _ in 1 2 3; do QL_THREADS=1 run taskset -c "$core" "${lirad_iq[@]}" "$work/$f.wav" | cut -d' ' -f1; done | median3)
    awk -v f="$f" -v fl="$fl" -v t="$t" 'BEGIN { printf "%-5s floor %.3f s  lirad %.2f s  %.1fx\n", f, fl, t, t / fl }'
done

echo
echo "== threads (cores $core..), wall time and peak memory"
gen -l 600 -N 10 -S 8 -s -12 -P OZ2ABC "$work/a10.wav"
for t in 1 2 4 8; do
    cores="$core-$((core + t - 1))"
    a=$(QL_THREADS=$t run taskset -c "$cores" "${lirad_iq[@]}" "$work/iq3.wav")
    b=$(QL_THREADS=$t run taskset -c "$cores" "$bin/lirad" -T 000000 "$work/a10.wav")
    echo "QL_THREADS=$t  -i -s on 3 stations: $a   10-minute audio: $b   (s KB)"
done

echo
echo "== length: audio at 12 kHz, a beacon every minute (4 threads)"
lengths="1 10 60"
[ "$long" = 1 ] && lengths="1 10 60 120"
: >"$work/len.txt"
for m in $lengths; do
    gen -l $((m * 60)) -N "$m" -S 8 -s -12 -P OZ2ABC "$work/len.wav"
    r=$(QL_THREADS=4 run taskset -c "$core-$((core + 3))" "$bin/lirad" -T 000000 "$work/len.wav")
    echo "$m min: $r (s KB)"
    echo "$m ${r% *}" >>"$work/len.txt"
    rm -f "$work/len.wav"
done
echo "time exponent against length: $(exponent <"$work/len.txt")"

echo
echo "== bandwidth: 60 s of I/Q, three stations, -t 24000 (4 threads)"
: >"$work/bw.txt"
for rate in 48000 192000 1000000; do
    # shellcheck disable=SC2086
    gen -i -r $rate -s -10 $stations "$work/bw.wav"
    r=$(QL_THREADS=4 run taskset -c "$core-$((core + 3))" "${lirad_iq[@]}" "$work/bw.wav")
    echo "$rate Hz: $r (s KB)"
    echo "$rate ${r% *}" >>"$work/bw.txt"
    rm -f "$work/bw.wav"
done
echo "time exponent against bandwidth: $(exponent <"$work/bw.txt")"

if [ "$long" = 1 ]; then
    echo
    echo "== 30 minutes of 192 kHz float I/Q, three stations every minute (4 threads)"
    # shellcheck disable=SC2086
    gen -i -r 192000 -F -R -l 1800 -N 30 -s -14 -f -15000 -P OZ2ABC -f 3000 -t 1.5 -P DL0ABC \
        -f 18000 -t 2 -P G4XYZ "$work/iq30.wav"
    echo "$(QL_THREADS=4 run taskset -c "$core-$((core + 3))" "${lirad_iq[@]}" "$work/iq30.wav") (s KB)"
fi
