#!/usr/bin/env bash
# Builds the suite, makes sample recordings with qlgen and decodes them with the three programs
# and the station monitor, printing what each prints. run-demo.sh [BUILD_DIR] (default: build);
# recordings go to BUILD_DIR/demo.
set -euo pipefail
cd "$(dirname "$0")"
build=${1:-build}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
echo "building the suite in $build ..."
if ! bash scripts/build.sh "$build" >"$log" 2>&1; then
    cat "$log"
    exit 1
fi
bin=$build/bin
demo=$build/demo
rm -rf "$demo"
mkdir -p "$demo"

# Prints the command line, runs it and shows its exit status; a decoder that finds nothing
# exits 1, which does not end the demonstration.
run() {
    echo "\$ ${*#"$bin/"}"
    local status=0
    "$@" || status=$?
    echo "(exit status $status)"
    echo
}

gen() {
    "$bin/qlgen" "$@" >/dev/null
}

echo "== OPERA (ondad)"
gen -s -12 -f 1500 -d 3 -O DL1ABC "$demo/opera-op05.wav"
run "$bin/ondad" -T 120000 "$demo/opera-op05.wav"
gen -m 1 -s -18 -f 1420 -t 2 -O G4XYZ "$demo/opera-op1.wav"
run "$bin/ondad" -T 120100 -m 1 "$demo/opera-op1.wav"
gen -i -r 48000 -R -F -s -10 -f -7000 -O K1ABC "$demo/opera-iq.wav"
run "$bin/ondad" -T 120200 -i -f -7000 "$demo/opera-iq.wav"

echo "== QUILL (quilld)"
gen -s -12 -f 1500 -Q PA3XYZ -t 40 -f 1560 -d -2 -Q PA3XYZ,JO22AB "$demo/quill-short-long.wav"
run "$bin/quilld" -T 120700 "$demo/quill-short-long.wav"
gen -i -r 48000 -R -s -6 -f 2500 -Q VK2ABC,QF56 "$demo/quill-iq.wav"
run "$bin/quilld" -T 120800 -i -f 2500 "$demo/quill-iq.wav"

echo "== PI4 (lirad)"
gen -N 2 -s -8 -f 800 -P OZ2ABC "$demo/pi4-two-cycles.wav"
run "$bin/lirad" -T 120400 "$demo/pi4-two-cycles.wav"
gen -r 48000 -b 24 -s -5 -f 1000 -d 1 -P /JO22AB "$demo/pi4-locator-48k.wav"
run "$bin/lirad" -T 120500 -f 1000 "$demo/pi4-locator-48k.wav"
gen -i -r 48000 -s 3 -f 5000 -P DL0ABC "$demo/pi4-iq.wav"
run "$bin/lirad" -T 120600 -i -t 20000 "$demo/pi4-iq.wav"

echo "== Noise only: every program reports that it found nothing"
gen -l 40 -S 7 "$demo/noise.wav"
run "$bin/ondad" -T 120300 "$demo/noise.wav"
run "$bin/quilld" -T 120300 "$demo/noise.wav"
run "$bin/lirad" -T 120300 "$demo/noise.wav"

echo "== Station monitor (qlmon): every mode of a folder of recordings, times from the file names"
mon=$demo/monitor
mkdir -p "$mon"
gen -s -14 -f 1500 -O DL1ABC "$mon/20261221_120000Z.wav"
gen -s -14 -f 1500 -Q PA3XYZ,JO22AB "$mon/20261221_120100Z.wav"
gen -N 2 -s -10 -f 800 -P OZ2ABC "$mon/20261221_120200Z.wav"
run "$bin/qlmon" -q --dial 14000000 --db "$mon/spots.db" --json "$mon/spots.jsonl" "$mon"
echo "\$ head -n 1 $mon/spots.jsonl"
head -n 1 "$mon/spots.jsonl"
