#!/usr/bin/env bash
# The installed SDK as an outside developer uses it: installs the build into
# a scratch prefix, builds and runs a C program with pkg-config and a C++
# program with find_package(voicekit), and runs the installed voxproc, each
# with nothing but the prefix to go on (no LD_LIBRARY_PATH).
#
#   sdk_test.sh BUILD_DIR SCRATCH_DIR C_COMPILER
set -euo pipefail
build=$1 scratch=$2 cc=$3
sources=$(cd "$(dirname "${BASH_SOURCE[0]}")/sdk" && pwd)
unset LD_LIBRARY_PATH

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

echo "--- C with pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
flags=$(pkg-config --cflags --libs voice_changer noise_suppressor echo_canceller)
echo "$cc app.c $flags"
# shellcheck disable=SC2086  # the flags are separate words
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$sources/app.c" -o "$scratch/app" $flags
"$scratch/app"

echo "--- C++ with find_package"
cmake -S "$sources/consumer" -B "$scratch/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" >"$scratch/consumer.log" ||
  { cat "$scratch/consumer.log"; exit 1; }
cmake --build "$scratch/consumer" >>"$scratch/consumer.log" || { cat "$scratch/consumer.log"; exit 1; }
"$scratch/consumer/consumer"

echo "--- installed voxproc"
"$prefix/bin/voxproc" demo "$scratch/demo"
echo "sdk: outside programs built and ran against $prefix"
