#!/usr/bin/env bash
# Installs what is missing, builds the command-line host and runs its demo:
# a synthetic voice through every effect, written as WAV files to out/demo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/build_env.sh"
cd "$vox_root"

bash scripts/setup.sh base
cmake -S . -B "$vox_native_dir" "${vox_native_config[@]}"
cmake --build "$vox_native_dir" --target voxproc -j "$vox_jobs"

voxproc="$vox_native_dir/tools/voxproc/voxproc"
if [[ ! -x $voxproc ]]; then
  voxproc=$(find "$vox_native_dir" -name voxproc -type f -perm -u+x -print -quit)
fi
if [[ -z $voxproc ]]; then
  echo "demo: voxproc was not built" >&2
  exit 1
fi
mkdir -p out/demo
"$voxproc" demo out/demo
