#!/usr/bin/env bash
# layering_test.sh SOURCE_DIR: every library folder includes only itself and the folders
# below it. Prints each include that crosses the layering and fails if there is one.
set -euo pipefail
shopt -s nullglob
cd "$1"

# Folder, then the include prefixes its sources may use.
rules=(
  "core core/"
  "opera core/ opera/"
  "quill core/ quill/"
  "pipeline core/ opera/ quill/ pipeline/"
  "pi4 core/ pi4/ pipeline/qlpipe.h"
  "apps/mon core/ opera/ quill/ pipeline/ pi4/ apps/mon/"
)

crossings=0
for rule in "${rules[@]}"; do
  read -r folder prefixes <<<"$rule"
  for file in "$folder"/*.h "$folder"/*.cpp; do
    while read -r include; do
      allowed=0
      for prefix in $prefixes; do
        [[ $include == "$prefix"* ]] && allowed=1
      done
      if [ $allowed -eq 0 ]; then
        echo "$file includes \"$include\" (allowed: $prefixes)"
        crossings=$((crossings + 1))
      fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
  done
done
[ $crossings -eq 0 ]
