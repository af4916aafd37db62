#!/usr/bin/env bash
# extract-fragments.sh GUIDE LANGUAGE DIR: writes each ```LANGUAGE block of
# GUIDE to DIR/fragment-N.LANGUAGE and prints the paths.
set -euo pipefail
guide=$1 language=$2 dir=$3
mkdir -p "$dir"
awk -v language="$language" -v dir="$dir" '
  /^```/ {
    if (inside) { inside = 0; close(file) }
    else if ($0 == "```" language) { inside = 1; n++; file = dir "/fragment-" n "." language; print file }
    next
  }
  inside { print > file }
' "$guide"
