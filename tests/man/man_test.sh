#!/usr/bin/env bash
# man_test.sh lint PAGE: the page renders without a single groff warning.
# man_test.sh options PAGE PROGRAM: every option letter of PROGRAM -h heads an entry of the
# page (a .TP paragraph whose tag is the option), so help and page cannot drift apart.
set -euo pipefail
mode=$1 page=$2

case $mode in
  lint)
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || { echo "$warnings"; exit 1; }
    ;;
  options)
    program=$3
    letters=$("$program" -h | sed -n 's/^  \(  \)\{0,1\}-\([A-Za-z0-9]\)\( .*\)\{0,1\}$/\2/p' | sort -u)
    [ -n "$letters" ] || { echo "no options found in '$program -h'"; exit 1; }
    tags=$(awk 'prev == ".TP" { print } { prev = $0 }' "$page")
    missing=0
    for letter in $letters; do
      if ! grep -Eq "^\.BI? \\\\-$letter( |$)" <<<"$tags"; then
        echo "option -$letter of '$program -h' has no entry in $page"
        missing=1
      fi
    done
    exit $missing
    ;;
esac
