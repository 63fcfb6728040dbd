#!/usr/bin/env bash
# `cmake --install` in a build tree where nothing is built yet stops before
# it writes anything, naming what is missing and how to build it.
#
#   install_before_build.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
cmake -S "$source_dir" -B "$scratch/build" -DVOX_BUILD_TESTS=OFF -DVOX_BUILD_BENCH=OFF \
  >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
if cmake --install "$scratch/build" --prefix "$scratch/prefix" >"$scratch/install.log" 2>&1; then
  echo "the install of an unbuilt tree succeeded"; cat "$scratch/install.log"; exit 1
fi
grep -q "not built yet, so nothing was installed" "$scratch/install.log" &&
  grep -q "voice_changer (" "$scratch/install.log" &&
  grep -q "Build everything first: cmake --build" "$scratch/install.log" ||
  { echo "unclear message:"; cat "$scratch/install.log"; exit 1; }
if [[ -e $scratch/prefix ]]; then
  echo "the failed install wrote into the prefix:"; find "$scratch/prefix" | head; exit 1
fi
echo "install before build: refused, nothing written"
