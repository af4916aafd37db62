#!/usr/bin/env bash
# The API version check against the installed core: plugins built against
# SDK headers that claim a newer minor, a newer major and an older major
# version refuse the core (too old, too old, too new) with the named line,
# and the core reports the refused load; the plugin built against the
# installed header loads.
#   api-version-test.sh SOURCE_DIR PREFIX
set -euo pipefail
source_dir=$1 prefix=$2
cc=${CC:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$prefix/bin" "$work/bin"

header=$prefix/include/dvrcore/plugin.h
major=$(sed -n 's/^#define DVRCORE_API_VERSION_MAJOR \([0-9]*\)u.*/\1/p' "$header")
minor=$(sed -n 's/^#define DVRCORE_API_VERSION_MINOR \([0-9]*\)u.*/\1/p' "$header")
[[ -n $major && -n $minor ]] || { echo "no API version in $header"; exit 1; }
[[ $major -ge 1 ]] || { echo "major version $major: no older major to play"; exit 1; }

# name|ID|major|minor the plugin claims|what it must say ("" = loads)
cases="same|0x00520000|$major|$minor|
newerminor|0x00530000|$major|$((minor + 1))|built for plugin API $major.$((minor + 1)), the core has $major.$minor: core too old
newermajor|0x00540000|$((major + 1))|0|built for plugin API $((major + 1)).0, the core has $major.$minor: core too old
oldermajor|0x00550000|$((major - 1))|$minor|built for plugin API $((major - 1)).$minor, the core has $major.$minor: core too new"

while IFS='|' read -r name id claimed_major claimed_minor _; do
  mkdir -p "$work/$name/dvrcore"
  cp "$prefix/include/dvrcore/helpers.h" "$work/$name/dvrcore/"
  sed -e "s/^#define DVRCORE_API_VERSION_MAJOR [0-9]*u/#define DVRCORE_API_VERSION_MAJOR ${claimed_major}u/" \
      -e "s/^#define DVRCORE_API_VERSION_MINOR [0-9]*u/#define DVRCORE_API_VERSION_MINOR ${claimed_minor}u/" \
      "$header" >"$work/$name/dvrcore/plugin.h"
  $cc -std=c99 -pedantic -Wall -Wextra -Werror -shared -fPIC -I"$work/$name" \
    -DPLUGIN_NAME="\"$name\"" -DPLUGIN_ID="${id}u" -o "$work/bin/plugins/$name.so" "$source_dir/tests/sdk/api-version-plugin.c"
done <<<"$cases"

mkdir -p "$work/run"
cd "$work/run"
${DVRCORE_EMULATOR:-} "$work/bin/dvrparent" --time-limit 4 >"$work/parent.out" 2>&1 ||
  { cat "$work/parent.out"; echo "the core did not stop cleanly"; exit 1; }
# The logwriter sample keeps every log line of level 25 and above.
failures=0
while IFS='|' read -r name _ _ _ message; do
  if [[ -z $message ]]; then
    grep -q "Filename=\"$name.so\" Opened=\"1\"" plugins.xml || { echo "FAIL: $name.so did not load"; failures=$((failures + 1)); }
    grep -q " $name: built for" dvrcore.log && { echo "FAIL: $name.so refused a core that fits"; failures=$((failures + 1)); }
  else
    grep -qF "$name: $message" dvrcore.log || { echo "FAIL: no line '$name: $message'"; failures=$((failures + 1)); }
    grep -qF "plugin $name.so load returned 2705 error 0" dvrcore.log ||
      { echo "FAIL: the core did not report $name.so refused"; failures=$((failures + 1)); }
    grep -q "Filename=\"$name.so\"" plugins.xml && { echo "FAIL: $name.so is in plugins.xml"; failures=$((failures + 1)); }
  fi
  true
done <<<"$cases"
[[ $failures -eq 0 ]] || { cat dvrcore.log; exit 1; }
grep -E "built for|load returned" dvrcore.log
echo "the version check refuses too old and too new cores and accepts its own"
