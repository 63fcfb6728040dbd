#!/usr/bin/env bash
# The Debian packages as a user gets them: built with CPack from the build
# tree, split as Debian splits such software (runtime libraries with the
# models, development files, tools, desktop plug-ins, GStreamer plug-in,
# Python), each installable here on its own with exactly what it needs (apt's
# simulation of installing it, which changes nothing), its files where they
# belong, the .pc files for /usr, and the packaged voxproc and Python package
# running from an unpacked copy. Needs root (the package tools); exits 77
# (skipped) otherwise.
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

# package -> files it must hold (relative to /)
declare -A holds=(
  [libvoicekit1]="usr/lib/libvoice_changer.so.1 usr/lib/libnoise_suppressor.so.1 usr/lib/libecho_canceller.so.1 usr/lib/libvox_engine.so.1 usr/share/voicekit/ns_full.vxm usr/share/voicekit/aec.vxm"
  [libvoicekit-dev]="usr/include/voicekit/nn_engine.h usr/include/voicekit/noise_suppressor.h usr/lib/libnoise_suppressor.so usr/lib/pkgconfig/voicekit.pc usr/lib/pkgconfig/noise_suppressor.pc usr/lib/cmake/voicekit/voicekitConfig.cmake"
  [voicekit-tools]="usr/bin/voxproc"
  [python3-voicekit]="usr/lib/python3/dist-packages/voicekit/__init__.py"
)
# package -> packages its installation must not bring in (grep -E)
declare -A never_pulls=(
  [libvoicekit1]="gstreamer|libsndfile|python3|lv2"
  [libvoicekit-dev]="gstreamer|libsndfile|python3"
  [voicekit-tools]="gstreamer"
)
packages=(libvoicekit1 libvoicekit-dev voicekit-tools python3-voicekit)
if [[ -e $build/plugins ]] && compgen -G "$scratch/voicekit-plugins_*.deb" >/dev/null; then
  holds[voicekit-plugins]="usr/lib/ladspa/voicekit.so usr/lib/lv2/voicekit-noise-suppressor.lv2/manifest.ttl"
  holds[gstreamer1.0-voicekit]="usr/lib/gstreamer-1.0/libgstvoicekit.so"
  never_pulls[voicekit-plugins]="gstreamer|python3"
  packages+=(voicekit-plugins gstreamer1.0-voicekit)
fi

deb_of() {
  local found=("$scratch/$1"_*.deb)
  [[ -e ${found[0]} ]] || { echo "no package $1 built" >&2; exit 1; }
  echo "${found[0]}"
}

problems=0
root=$scratch/root
runtime_deb=$(deb_of libvoicekit1)
for package in "${packages[@]}"; do
  deb=$(deb_of "$package")
  dpkg-deb --field "$deb" Package Version Architecture Depends
  # Installable with its dependencies: the runtime comes from the file too.
  extra=()
  [[ $package == libvoicekit1 ]] || extra=("$runtime_deb")
  simulation=$(apt-get install --simulate --no-install-recommends "$deb" "${extra[@]}" 2>&1) ||
    { echo "$simulation"; exit 1; }
  grep -q "^Inst $package " <<<"$simulation" || { echo "$simulation"; exit 1; }
  # Neither its own dependencies nor what apt would install for them (on a
  # machine that lacks them) take in what it does not need.
  if [[ -n ${never_pulls[$package]:-} ]] &&
     pulled=$( { dpkg-deb --field "$deb" Depends | tr ',' '\n' | awk '{print $1}';
                 grep '^Inst ' <<<"$simulation" | awk '{print $2}'; } | grep -E "${never_pulls[$package]}"); then
    echo "$package brings in what it does not need: $(tr '\n' ' ' <<<"$pulled")"
    problems=1
  fi
  dpkg -x "$deb" "$root"
  for file in ${holds[$package]:-}; do
    [[ -e $root/$file ]] || { echo "$package: missing $file"; problems=1; }
  done
done
for lib in voice_changer noise_suppressor echo_canceller vox_engine voicekit; do
  pc=$root/usr/lib/pkgconfig/$lib.pc
  if ! grep -qx 'prefix=/usr' "$pc" || grep -q rpath "$pc" || ! grep -qx 'modeldir=${prefix}/share/voicekit' "$pc"; then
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
echo "deb: ${packages[*]} install and work"
