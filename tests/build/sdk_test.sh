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

# The examples of examples/, as their README builds them: the C programs with
# pkg-config (the umbrella voicekit.pc and its modeldir), all three with
# find_package; each run on the demo's files, with outputs of the input's
# length.
examples=$(cd "$sources/../../../examples" && pwd)
demo=$scratch/demo
echo "--- examples with pkg-config"
modeldir=$(pkg-config --variable=modeldir voicekit)
[[ -f $modeldir/ns_full.vxm ]] || { echo "modeldir $modeldir has no ns_full.vxm"; exit 1; }
# shellcheck disable=SC2046  # the flags are separate words
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$examples/denoise_wav.c" -o "$scratch/denoise_wav" \
  $(pkg-config --cflags --libs voicekit) "-DVOICEKIT_MODEL_DIR=\"$modeldir\""
# shellcheck disable=SC2046
"$cc" -std=c99 -Wall -Wextra -Wpedantic -Werror "$examples/change_voice.c" -o "$scratch/change_voice" \
  $(pkg-config --cflags --libs voice_changer)
"$scratch/denoise_wav" "$demo/ns_noisy.wav" "$scratch/denoised.wav"
"$scratch/change_voice" uncle "$demo/voice.wav" "$scratch/uncle.wav"
echo "--- examples with find_package"
cmake -S "$examples" -B "$scratch/examples" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" \
  >"$scratch/examples.log" || { cat "$scratch/examples.log"; exit 1; }
cmake --build "$scratch/examples" >>"$scratch/examples.log" || { cat "$scratch/examples.log"; exit 1; }
"$scratch/examples/cancel_echo" "$demo/aec_far.wav" "$demo/aec_mic.wav" "$scratch/echo_cancelled.wav"
"$scratch/examples/denoise_wav" "$demo/ns_noisy.wav" "$scratch/denoised_cmake.wav"
cmp "$scratch/denoised.wav" "$scratch/denoised_cmake.wav"
# The example does what voxproc does (warm-up, delay, tail): the same samples.
"$prefix/bin/voxproc" ns "$demo/ns_noisy.wav" "$scratch/denoised_voxproc.wav"
cmp "$scratch/denoised.wav" "$scratch/denoised_voxproc.wav"
# Each output has its input's length (the same WAV header size throughout).
for pair in ns_noisy.wav:denoised.wav voice.wav:uncle.wav aec_mic.wav:echo_cancelled.wav; do
  input=$demo/${pair%%:*} output=$scratch/${pair#*:}
  [[ $(stat -c %s "$input") -eq $(stat -c %s "$output") ]] ||
    { echo "${pair#*:}: $(stat -c %s "$output") bytes, its input ${pair%%:*} $(stat -c %s "$input")"; exit 1; }
done
echo "sdk: outside programs built and ran against $prefix"
