#!/usr/bin/env bash
# Builds and runs every benchmark and prints, per path, the core's figure,
# the baseline's figure measured in the same run, and their ratio, for
# same-CPU and cross-CPU thread placement.
#   bench/run.sh [repetitions]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
repetitions=${1:-15}
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DDVRCORE_BUILD_TESTS=OFF \
  -DDVRCORE_SANITIZE= >/dev/null
cd "$root/build-bench/bench"
echo "machine: $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
for placement in "" --cross; do
  # Piped, so that the core sees no terminal and writes no console lines,
  # as on the unit.
  ./bench_inprocess $placement --benchmark_repetitions="$repetitions" --benchmark_min_time=0.5 \
    --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
    --benchmark_color=false | sed -n '/^In process/,$p'
  ./bench_process $placement --repetitions "$repetitions" | cat
done
