#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs the Python package's
# tests there with Debian's python3, as a user of the installed tree would:
# the package from <prefix>/lib/python3/dist-packages, the libraries and
# voxproc from the prefix, no LD_LIBRARY_PATH.
#
#   run_installed.sh BUILD_DIR SCRATCH_DIR NEUTRAL_ENGINE REACTIVE_ENGINE
set -euo pipefail
build=$1 scratch=$2 engine=$3 reactive_engine=$4
tests=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
unset LD_LIBRARY_PATH VOICEKIT_LIBRARY_PATH VOICEKIT_MODEL_DIR

rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"

export PYTHONPATH=$prefix/lib/python3/dist-packages
export PYTHONDONTWRITEBYTECODE=1
export VOICEKIT_TEST_PREFIX=$prefix VOICEKIT_TEST_ENGINE=$engine VOICEKIT_TEST_REACTIVE_ENGINE=$reactive_engine
cd "$scratch"
exec /usr/bin/python3 -m unittest discover -s "$tests" -p 'test_*.py' -v
