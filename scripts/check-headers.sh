#!/usr/bin/env bash
# Checks that the product's headers depend one way: no header but
# core/Core.h's own includes core/Core.h, and no two folders' headers include
# each other. Prints every offending include; fails when there is one.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
folders=(core eventbus pluginhost parentlink)
status=0
declare -A uses
for folder in "${folders[@]}"; do
  for header in "$folder"/*.h; do
    while IFS= read -r included; do
      if [[ $included == core/Core.h ]]; then
        echo "$header includes core/Core.h"
        status=1
      fi
      other=${included%%/*}
      [[ $other != "$folder" && $included == */* ]] && uses["$folder>$other"]="$header -> $included"
    done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$header")
  done
done
for pair in "${!uses[@]}"; do
  from=${pair%%>*}
  to=${pair##*>}
  [[ $from < $to ]] || continue
  if [[ -n ${uses["$to>$from"]:-} ]]; then
    echo "folders $from and $to include each other: ${uses[$pair]}; ${uses["$to>$from"]}"
    status=1
  fi
done
exit $status
