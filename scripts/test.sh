#!/usr/bin/env bash
# Installs what it needs, builds, and runs every test: the formatting of
# every source (clang-format 14, the project's .clang-format), the 32-bit layout
# check, a clang build with its thread-safety analysis, a plain build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build, and the cross build for the 32-bit ARM unit
# run under qemu-arm; the plain leg ends with a short run of the ipc framing
# fuzz target (scripts/fuzz.sh runs it longer). Fails when any test fails.
#   test.sh [format|layout|clang|plain|asan|tsan|armhf ...]   run only the legs named
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
legs=("$@")
[[ ${#legs[@]} -gt 0 ]] || legs=(format layout clang plain asan tsan armhf)
jobs=$(( $(nproc) * 2 ))

if [[ " ${legs[*]} " == *" armhf "* ]]; then
  "$root/scripts/setup.sh" armhf
else
  "$root/scripts/setup.sh"
fi

# Left out of the sanitizer legs: the one-minute Slow tests, and the Debian
# packages, which are made from the plain build (a sanitized core is never
# shipped, and packaging it rebuilds the samples under the sanitizer).
unshipped='Slow|Sdk.Packages'

leg() {
  local name=$1
  local started=$SECONDS
  echo "== $name"
  case $name in
    format)
      # Every C and C++ source as clang-format 14 lays it out; fails naming
      # each file that isn't.
      (cd "$root" && git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 clang-format-14 --dry-run --Werror)
      ;;
    layout)
      # The plugin interface on a 32-bit target, and as C99 for plugin authors.
      g++ -m32 -std=c++17 -Wall -Wextra -Werror -I"$root/include" -fsyntax-only "$root/include/dvrcore/LayoutCheck.cpp"
      gcc -std=c99 -pedantic -Wall -Wextra -Werror -I"$root/include" -fsyntax-only -x c "$root/include/dvrcore/plugin.h"
      # Headers depend one way.
      "$root/scripts/check-headers.sh"
      ;;
    clang)
      # The product built by clang, whose thread-safety analysis checks every
      # guarded member and every method's locks; any finding is an error.
      CC=clang CXX=clang++ "$root/scripts/build.sh" "$root/build-clang" -DDVRCORE_SANITIZE= \
        -DDVRCORE_BUILD_TESTS=OFF -DDVRCORE_BUILD_BENCH=OFF
      ;;
    plain)
      "$root/scripts/build.sh" "$root/build" -DDVRCORE_SANITIZE=
      (cd "$root/build" && ctest -j "$jobs" --output-on-failure)
      # A few seconds of the ipc framing fuzz target (clang, libFuzzer), its
      # corpus kept in build/fuzz; the whole log only when it fails.
      FUZZ_DIR="$root/build/fuzz" "$root/scripts/fuzz.sh" 5 >"$root/build/fuzz.log" 2>&1 ||
        { cat "$root/build/fuzz.log"; return 1; }
      ;;
    asan)
      "$root/scripts/build.sh" "$root/build-asan" -DDVRCORE_SANITIZE=address,undefined -DDVRCORE_BUILD_BENCH=OFF
      (cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=1 ctest -j "$jobs" --output-on-failure -E "$unshipped")
      ;;
    tsan)
      "$root/scripts/build.sh" "$root/build-tsan" -DDVRCORE_SANITIZE=thread -DDVRCORE_BUILD_BENCH=OFF
      (cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1 suppressions=$root/tests/tsan.supp" \
        setarch "$(uname -m)" -R ctest -j "$jobs" --output-on-failure -E "$unshipped")
      ;;
    armhf)
      # Everything built for the unit, the tests run under qemu-arm. Left
      # out, because they can't run under a user-mode emulator without
      # binfmt_misc: the death tests of CoreDestructionDeathTest, for which
      # GoogleTest re-executes the test program with execv, and the kernel
      # can't execute an ARM program by itself.
      "$root/scripts/build.sh" "$root/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-armhf.cmake" \
        -DDVRCORE_SANITIZE= -DDVRCORE_BUILD_BENCH=OFF
      (cd "$root/build-armhf" && ctest -j "$jobs" --output-on-failure -E 'CoreDestructionDeathTest')
      ;;
    *)
      echo "unknown leg: $name" >&2
      return 2
      ;;
  esac
  echo "== $name passed in $(( SECONDS - started )) s"
}

for name in "${legs[@]}"; do leg "$name"; done
