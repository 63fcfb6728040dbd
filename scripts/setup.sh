#!/usr/bin/env bash
# Installs the Debian 12 packages that the selected parts of the project need.
# The base group (toolchain and the libraries of the normal build) always;
# each test stage adds the groups it needs, and --bench the benchmarks' peers.
#
#   scripts/setup.sh                     base and every test stage
#   scripts/setup.sh native armhf        base and what these stages need
#   scripts/setup.sh base                base only (building, voxproc, demo)
#   scripts/setup.sh --bench             also the peers the benchmarks compare with
#
# Idempotent: when everything is installed already it only checks and prints
# one line (no apt-get update). Runs without a terminal. Needs root (or sudo).
set -euo pipefail

# ---- Package groups ------------------------------------------------------
# To add a package: one line in the group of what needs it, with a comment
# saying who needs it. "name:armhf" is the 32-bit ARM target's package.

group_base=(
  build-essential            # every build
  cmake                      # every build
  pkg-config                 # finds the libraries below
  libfftw3-dev               # the three libraries' transforms
  libsndfile1-dev            # voxproc's sound files
  libgtest-dev               # the tests
  libbenchmark-dev           # bench/, built by the normal build
  valgrind                   # bench/: callgrind.h for vox_block_driver; callgrind.sh
  libeigen3-dev              # the inference engine
  zlib1g-dev                 # the inference engine (compressed weights)
  libsoxr-dev                # resampling in voxproc and the plug-ins
)
# Python with numpy: the tests of the model file's writer (train/vxm.py) and
# of the Python package, in every build that runs them (not cross, not tsan).
group_python=(
  python3                    # train/vxm.py's test; the Python package and its tests
  python3-numpy              # their arrays
)
# The training chain's smoke test (tests/training, train/): Debian's Python
# with PyTorch, in the plain builds.
group_training=(
  python3-scipy              # train/: filters and signal tools
  python3-soundfile          # train/: reading and writing the corpus's sound files
  python3-torch              # train/: the networks and their training
  libopenblas0-openmp        # torch's BLAS, threads through OpenMP
  python3-onnx               # train/export.py --onnx: the ONNX checker
  espeak-ng                  # train/make_speech.py --smoke: the generated speech
  ffmpeg                     # train/make_speech.py: decodes the synthesised speech
)
# The Debian package's test (tests/build/deb_test.sh), in the plain builds:
# CPack's dpkg-shlibdeps step needs file(1).
group_package=(
  file                       # CPack's DEB generator (CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
)
# The evaluation's tests (eval/tests): Debian's Python with these, and the
# runner's two peers.
group_eval=(
  python3-scipy              # eval/: filters, STOI's resampling
  python3-soundfile          # eval/: the material's sound files
  python3-matplotlib         # eval/: the report's figures
  libspeexdsp-dev            # eval/: the noise suppressor's and echo canceller's peer
  libwebrtc-audio-processing-dev  # eval/: the other peer
  nodejs                     # eval/: runs the npm peers (eval/peers/: RNNoise, GTCRN, DTLN)
  npm                        # eval/peers/install.sh installs them (a nodejs that bundles npm provides it)
)
# The plug-ins, built wherever these are found, and the real hosts their
# tests run them in.
group_plugins=(
  ladspa-sdk                 # LADSPA header; applyplugin, analyseplugin
  lv2-dev                    # LV2 headers
  lilv-utils                 # lv2apply, lv2ls, lv2info
  libgstreamer1.0-dev        # the GStreamer plug-in
  libgstreamer-plugins-base1.0-dev  # GStreamer's base and audio libraries
  gstreamer1.0-tools         # gst-launch-1.0, gst-inspect-1.0
  gstreamer1.0-plugins-base  # audioconvert and the like in the test pipelines
  gstreamer1.0-plugins-good  # wavparse, wavenc
)
group_asan=(
  libasan8                   # gcc's AddressSanitizer runtime
  libubsan1                  # gcc's UndefinedBehaviorSanitizer runtime
)
# The tests run under qemu-arm on the target's own runtime: libc6, libstdc++6,
# libfftw3 and zlib of Debian armhf.
group_armhf=(
  g++-arm-linux-gnueabihf    # the cross compiler
  qemu-user                  # qemu-arm runs the cross-built tests
  libfftw3-dev:armhf         # the target's FFTW
  libgtest-dev:armhf         # the tests, cross-built
  libstdc++6:armhf           # the target's C++ runtime
  zlib1g-dev:armhf           # the target's zlib, for the inference engine
)
group_tsan=(
  libtsan2                   # gcc's ThreadSanitizer runtime
)
group_fast=(
  libsleef-dev               # the opt-in SLEEF build (VOX_FAST_MATH_SLEEF)
)
group_fuzz=(
  clang-14                   # libFuzzer targets (scripts/fuzz.sh)
  libclang-rt-14-dev         # libFuzzer and clang's sanitizer runtimes
  llvm-14                    # llvm-symbolizer: named frames in reports, for fuzz/lsan.supp
)
# The ONNX export run in onnxruntime against the engine (tests/onnx), in the
# native build: the export (the training group's PyTorch and onnx), node and
# npm (npm installs onnxruntime-node into the build folder at test time) and
# real speech to run it on.
group_onnx=(
  python3-torch              # train/export.py
  python3-onnx               # train/export.py: the ONNX checker
  nodejs                     # runs onnxruntime-node
  npm                        # installs onnxruntime-node (a nodejs that bundles npm provides it)
  ffmpeg                     # decodes the G.722 recordings
  asterisk-core-sounds-en-g722  # recorded speech (16 kHz)
)
# The style check of the native stage (scripts/check_format.sh): this
# version exactly, since another one breaks some lines differently.
group_format=(
  clang-format-14            # scripts/check_format.sh, scripts/format.sh
)
# Optional: with them found, bench/ also times the peers.
group_bench=(
  libspeexdsp-dev            # peer of the noise suppressor
  libwebrtc-audio-processing-dev  # peer of the noise suppressor and echo canceller
  libsoundtouch-dev          # peer of "uncle"
  librubberband-dev          # peer of "uncle"
)

# The groups each test stage needs beyond base, in scripts/test.sh's order.
# native, asan and fast build everything with the tools (plug-ins and the
# evaluation too); the training's smoke test and the Python package's tests
# load the built libraries into Python, so not under the sanitizers.
stages=(native asan armhf tsan fast fuzz)
declare -A stage_groups=(
  [native]="format python training eval plugins package onnx"
  [asan]="asan python eval plugins"
  [armhf]="armhf"
  [tsan]="tsan"
  [fast]="fast python training eval plugins package"
  [fuzz]="fuzz"
)

usage() {
  echo "usage: $0 [base] [native] [asan] [armhf] [tsan] [fast] [fuzz] [--bench]" >&2
  exit 2
}

selected=()
with_bench=0
base_only=0
for arg in "$@"; do
  case "$arg" in
    --bench) with_bench=1 ;;
    -h|--help) usage ;;
    base) base_only=1 ;;
    *)
      if [[ -z ${stage_groups[$arg]+set} ]]; then
        echo "setup: unknown stage '$arg'" >&2
        usage
      fi
      selected+=("$arg") ;;
  esac
done
# No stage named, and not "base" alone: every stage.
if [[ ${#selected[@]} -eq 0 && $base_only -eq 0 ]]; then
  selected=("${stages[@]}")
fi

groups=()
for stage in "${selected[@]}"; do
  for group in ${stage_groups[$stage]}; do
    [[ " ${groups[*]} " == *" $group "* ]] || groups+=("$group")
  done
done
[[ $with_bench -eq 1 ]] && groups+=(bench)

# Each package once, though several groups may name it.
wanted=("${group_base[@]}")
for group in "${groups[@]}"; do
  declare -n members="group_$group"
  for package in "${members[@]}"; do
    [[ " ${wanted[*]} " == *" $package "* ]] || wanted+=("$package")
  done
  unset -n members
done

native_arch=$(dpkg --print-architecture)

# True when the package is installed; a name without ":arch" means the native
# architecture (or an architecture-independent package). A package that an
# installed one provides counts as installed (npm, which a nodejs that bundles
# it provides and conflicts with).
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
  [[ -z $want_arch ]] && is_provided "$name"
}

# True when an installed package of the native architecture provides `name`.
is_provided() {
  local status arch provides
  while IFS=$'\t' read -r status arch provides; do
    [[ ${status%% *} == ii && ($arch == "$native_arch" || $arch == all) ]] || continue
    [[ ", $provides," == *", $1,"* || ", $provides," == *", $1 "* ]] && return 0
  done < <(dpkg-query -W -f='${db:Status-Abbrev}\t${Architecture}\t${Provides}\n' 2>/dev/null || true)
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

# The evaluation's npm peers: pinned packages into a scratch folder outside
# the tree (eval/peers/install.sh), once the Debian packages are there.
finish() {
  if [[ " ${groups[*]} " == *" eval "* ]]; then
    bash "$(dirname "${BASH_SOURCE[0]}")/../eval/peers/install.sh" || exit 1
  fi
  exit 0
}

missing=()
for package in "${wanted[@]}"; do
  is_installed "$package" || missing+=("$package")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all ${#wanted[@]} packages present (base${groups[*]:+ ${groups[*]}})"
  finish
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp)
trap 'rm -f "$log"' EXIT
lock_wait_seconds=600
apt_options=(-y -q -o Dpkg::Use-Pty=0 -o DPkg::Lock::Timeout=$lock_wait_seconds --no-install-recommends)

# Packages of another architecture need it known to dpkg (then apt-get
# update fetches its lists).
for package in "${missing[@]}"; do
  [[ $package == *:* ]] || continue
  arch=${package#*:}
  if [[ $arch != "$native_arch" ]] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
  fi
done
# Another apt-get or dpkg may be running (an install, an unattended upgrade):
# wait for it. DPkg::Lock::Timeout makes apt-get wait for dpkg's locks, but
# "apt-get update" gives up at once when another one holds the package lists'
# lock, so a locked attempt is tried again here, for up to as long.
apt_get() {
  local waited=0 start
  while true; do
    start=$(wc -c <"$log")
    as_root apt-get "$@" >>"$log" 2>&1 </dev/null && return 0
    [[ $(tail -c +$((start + 1)) "$log") == *"Could not get lock"* ]] || return 1
    if [[ $waited -ge $lock_wait_seconds ]]; then
      echo "setup: the package manager stayed locked for ${lock_wait_seconds}s" >>"$log"
      return 1
    fi
    [[ $waited -eq 0 ]] && echo "setup: another package manager is running; waiting for it" >&2
    sleep 5
    waited=$((waited + 5))
  done
}
if ! apt_get update -q -o DPkg::Lock::Timeout=$lock_wait_seconds ||
   ! apt_get install "${apt_options[@]}" "${missing[@]}"; then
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
finish
