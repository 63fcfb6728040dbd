#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from the build tree,
# its dependencies resolvable on this system (apt's simulation of installing
# it, which changes nothing), its files where they belong, the .pc files for
# /usr, and the packaged voxproc and Python package running from an unpacked
# copy. Needs root
# (the package tools); exits 77 (skipped) otherwise.
#
#   deb_test.sh BUILD_DIR SCRATCH_DIR
set -euo pipefail
build=$1 scratch=$2
if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the package test runs as root"
  exit 77
fi

rm -rf "$scratch"
mkdir -p "$scratch"
cpack -G DEB -B "$scratch" --config "$build/CPackConfig.cmake" >"$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
debs=("$scratch"/voicekit_*.deb)
deb=${debs[0]}
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

# Installable here: apt resolves every dependency (simulation only).
simulation=$(apt-get install --simulate --no-install-recommends "$deb" 2>&1) ||
  { echo "$simulation"; exit 1; }
grep -q '^Inst voicekit ' <<<"$simulation" || { echo "$simulation"; exit 1; }

root=$scratch/root
dpkg -x "$deb" "$root"
problems=0
for file in usr/bin/voxproc usr/lib/cmake/voicekit/voicekitConfig.cmake \
            usr/include/voicekit/nn_engine.h usr/lib/python3/dist-packages/voicekit/__init__.py; do
  [[ -e $root/$file ]] || { echo "missing: $file"; problems=1; }
done
for lib in voice_changer noise_suppressor echo_canceller; do
  for file in "usr/lib/lib$lib.so.1" "usr/include/voicekit/$lib.h"; do
    [[ -e $root/$file ]] || { echo "missing: $file"; problems=1; }
  done
  pc=$root/usr/lib/pkgconfig/$lib.pc
  if ! grep -qx 'prefix=/usr' "$pc" || grep -q rpath "$pc"; then
    echo "$lib.pc is not for /usr:"; cat "$pc"; problems=1
  fi
done
[[ $problems -eq 0 ]] || exit 1

LD_LIBRARY_PATH=$root/usr/lib "$root/usr/bin/voxproc" demo "$scratch/demo"
# The packaged Python package finds the packaged libraries by itself.
PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import numpy, voicekit
x = (numpy.sin(numpy.arange(48000) * 0.05) * 8000).astype(numpy.int16)
y = voicekit.change_voice(x, 16000, "robot")
assert y.shape == x.shape and y.dtype == numpy.int16 and numpy.any(y != 0)
print("packaged Python package: robot voice over", x.size, "samples")'
echo "deb: $(basename "$deb") installs and works"
