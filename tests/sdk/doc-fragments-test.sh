#!/usr/bin/env bash
# Compiles every C fragment of the documentation pages (docs/*.md) as C99
# with -pedantic, and every C++ fragment as C++17, against the SDK headers
# alone, so no page can drift from the interface. The plugin guide holds the
# one CMake project that the out-of-tree test builds.
set -euo pipefail
source_dir=$1
cc=${CC:-cc}
cxx=${CXX:-c++}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
extract=$source_dir/tests/sdk/extract-fragments.sh
count=0
for page in "$source_dir"/docs/*.md; do
  name=$(basename "$page" .md)
  for fragment in $("$extract" "$page" c "$work/$name"); do
    echo "compiling $name: $(basename "$fragment")"
    $cc -std=c99 -pedantic -Wall -Wextra -Werror -fPIC -I"$source_dir/include" -c "$fragment" -o "$fragment.o"
    count=$((count + 1))
  done
  for fragment in $("$extract" "$page" cpp "$work/$name"); do
    echo "compiling $name: $(basename "$fragment")"
    $cxx -std=c++17 -pedantic -Wall -Wextra -Werror -fPIC -I"$source_dir/include" -c "$fragment" -o "$fragment.o"
    count=$((count + 1))
  done
  cmake_projects=$("$extract" "$page" cmake "$work/$name-cmake" | wc -l)
  if [[ $name == plugin-guide ]]; then
    [[ $cmake_projects -eq 1 ]] || { echo "the guide must hold exactly one CMake project"; exit 1; }
  else
    [[ $cmake_projects -eq 0 ]] || { echo "$name: CMake fragments belong in the guide, which is built"; exit 1; }
  fi
done
[[ $count -gt 0 ]] || { echo "no fragments found"; exit 1; }
echo "all $count fragments compile"
