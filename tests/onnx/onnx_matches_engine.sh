#!/usr/bin/env bash
# The ONNX export of a model file computes what the engine computes: the model
# is exported (train/export.py), the library runs 100 blocks of recorded
# speech with the engine while record_engine_blocks keeps every block's
# tensors and the engine's answers, and onnxruntime runs the exported graph on
# the same tensors (compare_onnx.js). The noise suppressor on both its 16-bit
# and float paths; the echo canceller with the speech of one talker as the
# near end and an echo of another recording from the loudspeaker.
#
#   onnx_matches_engine.sh SOURCE_DIR RECORD_ENGINE_BLOCKS RUNTIME_DIR MODEL.vxm SCRATCH_DIR
set -euo pipefail
src=$1 recorder=$2 runtime=$3 model=$4 scratch=$5
blocks=100
py=/usr/bin/python3
speech=/usr/share/asterisk/sounds/en_US_f_Allison
near=$speech/demo-congrats.g722 far=$speech/demo-echotest.g722

source "$src/tests/support/missing_package.sh"
"$py" -c "import torch, onnx" 2>/dev/null ||
  missing_package "Debian's python3 with torch and onnx not found (python3-torch python3-onnx)"
command -v node >/dev/null || missing_package "node is not installed (Debian nodejs)"
command -v ffmpeg >/dev/null || missing_package "ffmpeg is not installed (Debian ffmpeg)"
[[ -r $near && -r $far ]] || missing_package "no recorded speech in $speech (asterisk-core-sounds-en-g722)"
[[ -f $runtime/node_modules/onnxruntime-node/package.json ]] ||
  { echo "FAIL: onnxruntime-node is not in $runtime (the test onnx_runtime_install puts it there)"; exit 1; }

rm -rf "$scratch"
mkdir -p "$scratch"
for talker in near far; do
  ffmpeg -nostdin -hide_banner -loglevel error -i "${!talker}" -f s16le -ac 1 -ar 16000 "$scratch/$talker.raw"
done

name=$(basename "$model" .vxm)
"$py" "$src/train/export.py" "$model" --onnx "$scratch/$name.onnx"
network=$(PYTHONPATH=$src/train "$py" -c 'import sys, vxm; print(vxm.read_model(sys.argv[1]).network)' "$model")
if [[ $network == aec ]]; then
  "$recorder" "$model" aec "$blocks" "$scratch/near.raw" "$scratch/far.raw" "$scratch/aec"
  node "$src/tests/onnx/compare_onnx.js" "$runtime" "$scratch/$name.onnx" "$scratch/aec"
else
  for path in ns_int16 ns_float32; do
    "$recorder" "$model" "$path" "$blocks" "$scratch/near.raw" "$scratch/$path"
    node "$src/tests/onnx/compare_onnx.js" "$runtime" "$scratch/$name.onnx" "$scratch/$path"
  done
fi
rm -rf "$scratch"
