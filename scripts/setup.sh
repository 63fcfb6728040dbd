#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs to build and test: the
# native toolchain and libraries, clang (fuzzers), valgrind, the plug-in
# formats and their hosts, the armhf cross toolchain with the target's
# libraries and qemu to run its tests, and what the SDK's users need (Python
# with numpy, libsoxr).
#
#   scripts/setup.sh           what building and testing need
#   scripts/setup.sh --bench   also the peer libraries the benchmarks compare with
#
# Idempotent: when everything is installed already it only checks and returns
# (no apt-get update). Runs without a terminal. Needs root (or sudo).
set -euo pipefail

base_packages=(
  build-essential cmake pkg-config
  libfftw3-dev libsndfile1-dev libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev valgrind
)
# The inference engine: Eigen (header-only) and zlib; Python with numpy for
# the test of the model file's writer (train/vxm.py).
engine_packages=(
  libeigen3-dev zlib1g-dev python3-numpy
)
# The plug-ins (native build): the formats' development files, and the real
# hosts their tests run them in (applyplugin and analyseplugin, lv2apply and
# lv2ls, gst-launch-1.0 and gst-inspect-1.0 with wavparse and wavenc).
plugin_packages=(
  ladspa-sdk lv2-dev lilv-utils
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)
# The cross build and its test run under qemu-arm. The tests run on the
# target's own runtime: libc6, libstdc++6, libfftw3 and zlib of Debian armhf.
cross_packages=(
  g++-arm-linux-gnueabihf qemu-user
  libfftw3-dev:armhf libgtest-dev:armhf libstdc++6:armhf zlib1g-dev:armhf
)
# The installed SDK's users: the Python package and its tests (Debian's
# python3 with numpy), and libsoxr, the sample-rate converter of voxproc and
# the Python package.
sdk_packages=(
  python3 python3-numpy libsoxr-dev
)
# The evaluation (eval/): its tests in the native build run Debian's Python
# with these, and its runner compares with the two peers.
eval_packages=(
  python3-numpy python3-scipy python3-soundfile python3-matplotlib
  libspeexdsp-dev libwebrtc-audio-processing-dev
)
bench_packages=(
  libspeexdsp-dev libsoundtouch-dev librubberband-dev
  libwebrtc-audio-processing-dev libsleef-dev
)

usage() {
  echo "usage: $0 [--bench]" >&2
  exit 2
}

with_bench=0
for arg in "$@"; do
  case "$arg" in
    --bench) with_bench=1 ;;
    -h|--help) usage ;;
    *) echo "setup: unknown option '$arg'" >&2; usage ;;
  esac
done

native_arch=$(dpkg --print-architecture)

# True when the package is installed; a name without ":arch" means the native
# architecture (or an architecture-independent package).
is_installed() {
  local name=$1 want_arch=
  if [[ $name == *:* ]]; then
    want_arch=${name#*:}
    name=${name%%:*}
  fi
  local status arch
  while read -r status arch; do
    [[ $status == ii ]] || continue
    if [[ -n $want_arch ]]; then
      [[ $arch == "$want_arch" ]] && return 0
    elif [[ $arch == "$native_arch" || $arch == all ]]; then
      return 0
    fi
  done < <(dpkg-query -W -f='${db:Status-Abbrev} ${Architecture}\n' "$name" 2>/dev/null || true)
  return 1
}

as_root() {
  if [[ $(id -u) -eq 0 ]]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "setup: need root (or sudo) to install packages" >&2
    exit 1
  fi
}

wanted=("${base_packages[@]}" "${engine_packages[@]}" "${plugin_packages[@]}" "${cross_packages[@]}" "${sdk_packages[@]}" "${eval_packages[@]}")
if [[ $with_bench -eq 1 ]]; then
  wanted+=("${bench_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  is_installed "$package" || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#wanted[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
apt_options=(-y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=600 --no-install-recommends)

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  as_root dpkg --add-architecture armhf
fi
if ! as_root apt-get update -q -o DPkg::Lock::Timeout=600 >"$log" 2>&1 </dev/null ||
   ! as_root apt-get install "${apt_options[@]}" "${missing[@]}" >>"$log" 2>&1 </dev/null; then
  cat "$log" >&2
  echo "setup: package installation failed" >&2
  exit 1
fi

still_missing=()
for package in "${missing[@]}"; do
  is_installed "$package" || still_missing+=("$package")
done
if [[ ${#still_missing[@]} -ne 0 ]]; then
  cat "$log" >&2
  echo "setup: still missing after install: ${still_missing[*]}" >&2
  exit 1
fi
echo "setup: done"
