#!/usr/bin/env bash
# Compiles every C fragment of the plugin guide as C99 against the plugin
# header alone, so the guide can't drift from the interface.
set -euo pipefail
source_dir=$1
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fragments=$("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" c "$work")
[[ -n "$fragments" ]] || { echo "no C fragments in the guide"; exit 1; }
for fragment in $fragments; do
  echo "compiling $(basename "$fragment")"
  $cc -std=c99 -pedantic -Wall -Wextra -Werror -fPIC -I"$source_dir/include" -c "$fragment" -o "$fragment.o"
done
[[ $("$source_dir/tests/sdk/extract-fragments.sh" "$source_dir/docs/plugin-guide.md" cmake "$work/cmake" | wc -l) -eq 1 ]] \
  || { echo "the guide must hold exactly one CMake project"; exit 1; }
echo "all $(echo "$fragments" | wc -l) fragments compile"
