#!/usr/bin/env bash
# What the engine costs a host: the CPU time (user + system) of `voxproc ns`
# with the shipped full network against `voxproc ns --engine neutral` on the
# same 60 s file (voxproc demo's noisy speech, looped), the two run in turn,
# and the ratio of their medians. Not a test: the machine's load moves the
# times, so the runs alternate and the medians are compared.
#
#   bench/voxproc_engine_cost.sh [build-dir] [pairs]
#
#   build-dir       default build (relative to the repository)
#   pairs           runs of each, default 11
#   VOX_ENGINE_ISA  passed on to voxproc: the engine's kernels to time
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
pairs=${2:-11}
[[ $build = /* ]] || build="$root/$build"
voxproc="$build/tools/voxproc/voxproc"
[[ -x $voxproc ]] || { echo "$0: no $voxproc (build the voxproc target first)" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "$0: ffmpeg is needed to make the 60 s file" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$voxproc" demo "$scratch/demo" >/dev/null
ffmpeg -loglevel error -stream_loop 12 -i "$scratch/demo/ns_noisy.wav" -t 60 -c:a pcm_s16le "$scratch/in.wav"

# CPU seconds of one run.
cpu_seconds() {
  local TIMEFORMAT='%3U %3S' times
  times=$({ time "$voxproc" ns "$@" "$scratch/in.wav" "$scratch/out.wav" >/dev/null 2>&1; } 2>&1)
  awk '{ printf "%.3f\n", $1 + $2 }' <<<"$times"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs," \
  "load $(cut -d' ' -f1-3 /proc/loadavg); VOX_ENGINE_ISA=${VOX_ENGINE_ISA:-unset (the best this processor runs)}"
: >"$scratch/engine" >"$scratch/neutral"
for ((i = 0; i < pairs; ++i)); do
  cpu_seconds >>"$scratch/engine"
  cpu_seconds --engine neutral >>"$scratch/neutral"
done
engine=$(median <"$scratch/engine")
neutral=$(median <"$scratch/neutral")
echo "voxproc ns, shipped full network:  median $engine s CPU of $pairs runs ($(sort -n "$scratch/engine" | tr '\n' ' '))"
echo "voxproc ns --engine neutral:       median $neutral s CPU of $pairs runs ($(sort -n "$scratch/neutral" | tr '\n' ' '))"
awk -v e="$engine" -v n="$neutral" 'BEGIN { printf "ratio: %.2f\n", e / n }'
