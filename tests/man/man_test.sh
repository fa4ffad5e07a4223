#!/usr/bin/env bash
# man_test.sh lint PAGE: the page renders without a single groff warning.
# man_test.sh options PAGE PROGRAM: every option letter of PROGRAM -h heads an entry of the
# page (a .TP paragraph whose tag is the option), and every numeric default the help gives
# an option ("default 32") stands in that entry too, so help and page cannot drift apart.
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

    # "LETTER VALUE" for each numeric default of a help entry (an option line indented by 2
    # or 4 spaces, and the lines indented further below it).
    defaults=$("$program" -h | awk '
      function flush(  t, v) {
        t = tolower(text)
        while (letter != "" && match(t, /default [0-9][0-9.e\/+-]*/)) {
          v = substr(t, RSTART + 8, RLENGTH - 8); sub(/[.]$/, "", v); print letter, v
          t = substr(t, RSTART + RLENGTH)
        }
        letter = ""; text = ""
      }
      /^  (  )?-[A-Za-z0-9]( |$)/ { flush(); letter = substr($0, index($0, "-") + 1, 1); text = $0; next }
      /^      / && letter != "" { text = text " " $0; next }
      { flush() }
      END { flush() }')
    while read -r letter value; do
      # The text of the page's entries for the option, roff escapes removed.
      entry=$(sed 's/\\-/-/g; s/\\&//g; s/\\f[BIRP]//g' "$page" | awk -v letter="$letter" '
        /^[.](TP|SH|SS)/ { inside = 0 }
        prev == ".TP" && $0 ~ "^[.]BI? -" letter "( |$)" { inside = 1 }
        inside { print }
        { prev = $0 }' | tr 'A-Z\n' 'a-z ')
      if ! grep -Fq "default $value" <<<"$entry"; then
        echo "option -$letter: '$program -h' gives the default $value, $page does not"
        missing=1
      fi
    done <<<"$defaults"
    exit $missing
    ;;
esac
