#!/usr/bin/env bash
# fuzz.sh [SECONDS]: builds the ipc framing fuzz target with clang
# (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer) and runs it for
# SECONDS (default 60). The build and the corpus it grows live in
# $FUZZ_DIR (default build-fuzz), so that later runs start where this one
# ended. Fails when the target finds a crash or a broken invariant.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
dir=${FUZZ_DIR:-$root/build-fuzz}
target=$dir/ipc_framing_fuzz
sources=("$root/tests/fuzz/IpcFramingFuzz.cpp" "$root/parentlink/IpcFraming.cpp")

mkdir -p "$dir/corpus" "$dir/crashes"
stale=0
[[ -x $target ]] || stale=1
for file in "${sources[@]}" "$root/parentlink/IpcFraming.h" "$root/include/dvrcore/plugin.h"; do
  [[ $file -nt $target ]] && stale=1
done
if [[ $stale -eq 1 ]]; then
  clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -fno-omit-frame-pointer -I"$root" -I"$root/include" "${sources[@]}" -o "$target"
fi
"$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$dir/crashes/" "$dir/corpus"
