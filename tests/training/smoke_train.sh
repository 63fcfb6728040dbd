#!/usr/bin/env bash
# The whole training chain in about a minute on a few seconds of generated
# speech: corpus, feature check against the built libraries, a recorded-noise
# corpus and room set from a small stand-in package tree, the codec bank, a
# short training of each network on them, export, resume, a continuation
# from a model file, and the engine (through voxproc) running the exported
# models.
#
#   smoke_train.sh SOURCE_DIR BUILD_DIR VOXPROC
set -euo pipefail
src=$1 build=$2 voxproc=$3
py=/usr/bin/python3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$py" "$src/train/make_speech.py" --out "$work/speech" --smoke
"$py" "$src/train/check_features.py" "$build" "$work/speech/heldout/smoke-3.wav"

# Stand-ins for unpacked source packages (train/get_sources.sh): a plain file
# at 44.1 kHz, a zip member at 48 kHz, a held-out package and a room.
"$py" - "$work/sources/root" <<'EOF'
import io, os, sys, zipfile
import numpy as np, soundfile
root = sys.argv[1]
rng = np.random.default_rng(1)
def wav(rate, seconds, channels=1):
    x = 0.1 * rng.standard_normal((int(rate * seconds), channels)).astype(np.float32)
    buf = io.BytesIO(); soundfile.write(buf, x, rate, format="WAV", subtype="PCM_16"); return buf.getvalue()
def put(pkg, rel, data):
    path = os.path.join(root, pkg, rel); os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").write(data); open(os.path.join(root, pkg, ".unpacked"), "w").write("1.0\n")
for k in range(3):
    put("torcs-data", f"usr/share/games/torcs/data/sound/engine{k}.wav", wav(44100, 3))
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("audio/ambient/water/river.wav", wav(48000, 4))
put("0ad-data", "usr/share/games/0ad/mods/public/public.zip", buf.getvalue())
put("etw-data", "usr/share/games/etw/crowd/crowd.wav", wav(22050, 3))
decay = np.exp(-np.arange(4800) / 800.0)[:, None] * rng.standard_normal((4800, 2))
buf = io.BytesIO(); soundfile.write(buf, decay.astype(np.float32), 48000, format="WAV", subtype="FLOAT")
put("guitarix-common", "usr/share/gx_head/sounds/greathall.wav", buf.getvalue())
EOF
"$py" "$src/train/make_noise.py" --sources "$work/sources" --out "$work/noise" --jobs 1 >"$work/noise.log" || true
grep -q "package megaglest-data is not unpacked" "$work/noise.log"
grep -q '"split": "heldout"' "$work/noise/index.json"
test -s "$work/noise/rooms/greathall-1.wav"
"$py" "$src/train/make_codec_bank.py" --corpus "$work/speech" --noise "$work/noise" --out "$work/codec" \
  --segments 6 --jobs 1

short=(--corpus "$work/speech" --noise "$work/noise" --minutes 0.15 --threads 2 --workers 1 --batch 2
       --seconds 2.048 --window 64 --val-every 3 --val-streams 8)
"$py" "$src/train/train.py" --task ns --synthesis designed --work "$work/ns" --codec "$work/codec" "${short[@]}"
"$py" "$src/train/train.py" --task aec --work "$work/aec" "${short[@]}"
"$py" "$src/train/export.py" "$work/ns/checkpoint.pt" "$work/ns.vxm" --onnx "$work/ns.onnx"
"$py" "$src/train/export.py" "$work/aec/checkpoint.pt" "$work/aec.vxm"

# A resumed run picks up where the first stopped.
"$py" "$src/train/train.py" --task ns --synthesis designed --work "$work/ns" "${short[@]}" --minutes 0.2 \
  >"$work/resume.log"
grep "resumed at batch" "$work/resume.log"

# A continuation from a model file counts its training towards the budget,
# validates it first and records both sittings in the exported model.
"$py" "$src/train/train.py" --task aec --work "$work/aec2" --init "$work/aec.vxm" "${short[@]}" --minutes 0.3 \
  >"$work/continue.log"
grep "starting model: validation" "$work/continue.log"
"$py" "$src/train/export.py" "$work/aec2/best.pt" "$work/aec2.vxm"
"$py" - "$src/train" "$work/aec2.vxm" <<'EOF'
import sys
sys.path.insert(0, sys.argv[1])
import vxm
meta = vxm.read_model(sys.argv[2]).meta
assert meta["continued_from"] == "aec.vxm" and meta["sessions"], meta
EOF

heldout=$work/speech/heldout/smoke-3.wav
"$voxproc" ns --synthesis designed --model "$work/ns.vxm" "$heldout" "$work/ns_out.wav"
"$voxproc" aec --model "$work/aec.vxm" --ref "$heldout" "$heldout" "$work/aec_out.wav"
test -s "$work/ns_out.wav" && test -s "$work/aec_out.wav"
echo "smoke training: corpus, noise, codecs, training, resume, continuation, export and engine all ran"
