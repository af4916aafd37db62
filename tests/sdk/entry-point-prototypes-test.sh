#!/usr/bin/env bash
# The opt-in entry-point prototypes: with DVRCORE_DECLARE_ENTRY_POINTS a
# wrong signature does not compile, in C and in C++, and a C++ definition
# without extern "C" gets C linkage and default visibility; without the
# macro the same sources compile as they always did.
set -euo pipefail
source_dir=$1
cc=${CC:-cc}
cxx=${CXX:-c++}
nm=${NM:-nm}
here=$source_dir/tests/sdk/prototypes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# compiler source flags... -> status; the messages in $work/out
compile() {
  local compiler=$1 source=$2
  shift 2
  $compiler "$@" -Wall -Wextra -Werror -fPIC -fvisibility=hidden -I"$source_dir/include" \
    -c "$here/$source" -o "$work/$source.o" >"$work/out" 2>&1
}

# source, compiler and flags, the error expected with the prototypes.
while IFS='|' read -r source compiler flags expected; do
  [[ -n $source ]] || continue
  if compile "${!compiler}" "$source" $flags -DDVRCORE_DECLARE_ENTRY_POINTS; then
    fail "$source compiled with the prototypes"
  elif ! grep -Eq "$expected" "$work/out"; then
    cat "$work/out"
    fail "$source failed for another reason than its signature"
  else
    echo "ok: $source refused: $(grep -Em1 "$expected" "$work/out" | sed 's/.*error: //')"
  fi
  compile "${!compiler}" "$source" $flags || { cat "$work/out"; fail "$source no longer compiles without the prototypes"; }
done <<'CASES'
typed-load.c|cc|-std=c99 -pedantic|conflicting types for .Load
typed-write.cpp|cxx|-std=c++17 -pedantic|conflicting declaration of C function .*Write
CASES

# The forgotten extern "C": mangled and hidden without the prototypes,
# exported as "Load" with them.
compile "$cxx" no-extern-c.cpp -std=c++17 -pedantic || { cat "$work/out"; fail "no-extern-c.cpp does not compile"; }
$nm "$work/no-extern-c.cpp.o" | grep -q ' T Load$' && fail "without the prototypes Load should have C++ linkage"
compile "$cxx" no-extern-c.cpp -std=c++17 -pedantic -DDVRCORE_DECLARE_ENTRY_POINTS ||
  { cat "$work/out"; fail "no-extern-c.cpp does not compile with the prototypes"; }
$cxx -shared -fPIC -fvisibility=hidden -o "$work/no-extern-c.so" "$work/no-extern-c.cpp.o"
exported=$($nm -D --defined-only "$work/no-extern-c.so" | awk '{print $3}' | sort | tr '\n' ' ')
[[ $exported == "Load Open " ]] || fail "with the prototypes the library exports '$exported', not 'Load Open '"
echo "exported with the prototypes: $exported"

[[ $failures -eq 0 ]] || exit 1
echo "the prototypes catch wrong signatures and keep old sources compiling"
