#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them once: every path's cost per
# block, its limit and the ratio between them, the real-time factor at 16 kHz
# (64 ms of audio per block / cost) and the peers, all measured in one run.
# The table at the end holds medians of the repetitions.
#
#   bench/run.sh [build-dir] [extra vox_bench arguments...]
#
#   build-dir                 default build-bench (relative to the repository)
#   VOX_BENCH_REPETITIONS     repetitions per benchmark, default 10
#   VOX_BENCH_MIN_TIME        seconds per repetition, default 0.2
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $# -gt 0 ]] && shift
[[ $build = /* ]] || build="$root/$build"
repetitions=${VOX_BENCH_REPETITIONS:-10}
min_time=${VOX_BENCH_MIN_TIME:-0.2}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOX_BUILD_BENCH=ON -DVOX_BUILD_TESTS=OFF \
  -DVOX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target vox_bench >/dev/null

echo "machine: $(uname -m), $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2- | sed 's/^ *//'), \
$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "source:  $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)$(git -C "$root" diff --quiet 2>/dev/null || echo ' (modified)')"
echo "command: $build/bench/vox_bench --benchmark_repetitions=$repetitions --benchmark_report_aggregates_only=true --benchmark_min_time=$min_time --benchmark_enable_random_interleaving=true $*"
exec "$build/bench/vox_bench" --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
  --benchmark_min_time="$min_time" --benchmark_enable_random_interleaving=true --benchmark_color=false "$@"
