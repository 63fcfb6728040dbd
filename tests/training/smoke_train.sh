#!/usr/bin/env bash
# The whole training chain in about a minute on a few seconds of generated
# speech: corpus, feature check against the built libraries, a short training
# of each network, export, and the engine (through voxproc) running the
# exported models.
#
#   smoke_train.sh SOURCE_DIR BUILD_DIR VOXPROC
set -euo pipefail
src=$1 build=$2 voxproc=$3
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" "$src/train/make_speech.py" --out "$work/speech" --smoke
"$py" "$src/train/check_features.py" "$build" "$work/speech/heldout/smoke-3.wav"

short=(--corpus "$work/speech" --minutes 0.15 --threads 2 --batch 2 --seconds 2.048 --window 64 --val-every 3)
"$py" "$src/train/train.py" --task ns --synthesis designed --work "$work/ns" "${short[@]}"
"$py" "$src/train/train.py" --task aec --work "$work/aec" "${short[@]}"
"$py" "$src/train/export.py" "$work/ns/checkpoint.pt" "$work/ns.vxm" --onnx "$work/ns.onnx"
"$py" "$src/train/export.py" "$work/aec/checkpoint.pt" "$work/aec.vxm"

# A resumed run picks up where the first stopped.
"$py" "$src/train/train.py" --task ns --synthesis designed --work "$work/ns" "${short[@]}" --minutes 0.2 \
  >"$work/resume.log"
grep "resumed at batch" "$work/resume.log"

heldout=$work/speech/heldout/smoke-3.wav
"$voxproc" ns --synthesis designed --model "$work/ns.vxm" "$heldout" "$work/ns_out.wav"
"$voxproc" aec --model "$work/aec.vxm" --ref "$heldout" "$heldout" "$work/aec_out.wav"
test -s "$work/ns_out.wav" && test -s "$work/aec_out.wav"
echo "smoke training: corpus, training, resume, export and engine all ran"
