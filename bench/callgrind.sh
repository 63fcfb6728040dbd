#!/usr/bin/env bash
# Instruction counts per block of every path and its limit under callgrind: a
# noise-free figure for judging regressions. Only the block calls are counted
# (vox_block_driver switches collection on around them, after warm-up blocks).
#
#   bench/callgrind.sh [build-dir] [blocks]
#
#   build-dir   default build-bench (relative to the repository), built Release
#   blocks      blocks per path, default 32 (one cycle of the test signal)
#
# Valgrind reports the CPU as the host's, so the FMA versions of the kernels
# are the ones counted on an FMA-capable x86-64.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build="$root/$build"
blocks=${2:-32}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVOX_BUILD_BENCH=ON -DVOX_BUILD_TESTS=OFF \
  -DVOX_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target vox_block_driver >/dev/null
driver="$build/bench/vox_block_driver"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A per_block
paths=$("$driver" --list)
for path in $paths; do
  valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$work/$path.out" \
    "$driver" "$path" "$blocks" >/dev/null 2>"$work/$path.log" || { cat "$work/$path.log" >&2; exit 1; }
  total=$(awk '/^totals:/ {print $2}' "$work/$path.out")
  per_block[$path]=$(( total / blocks ))
done

echo "command: bench/callgrind.sh $build $blocks   (valgrind $(valgrind --version | sed 's/valgrind-//'))"
printf '%-22s %14s %14s %8s\n' "path" "instr/block" "limit" "ratio"
for path in $paths; do
  [[ $path == limit_* ]] && continue
  limit=${per_block[limit_$path]:-}
  if [[ -n $limit ]]; then
    ratio=$(awk -v a="${per_block[$path]}" -v b="$limit" 'BEGIN { printf "%.2f", a / b }')
  else
    limit=-; ratio=-
  fi
  printf '%-22s %14s %14s %8s\n' "$path" "${per_block[$path]}" "$limit" "$ratio"
done
