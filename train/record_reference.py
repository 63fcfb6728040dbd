"""Records what PyTorch computes for a model file, for the engine's test
"engine reproduces PyTorch" (tests/engine/test_engine_reference.cpp).

    /usr/bin/python3 train/record_reference.py models/*.vxm
    /usr/bin/python3 train/record_reference.py MODEL.vxm OUT.bin

For every model: train/network.py's MaskNet with the file's weights runs
three consecutive calls of 8 frames on fixed pseudo-random inputs shaped like
the libraries' (smooth compressed magnitudes, uniform phases; the echo
canceller's microphone carrying part of the reference), quantised as the
library quantises them: noise suppressor on its 16-bit path (features Q13,
h Q15, c Q5) and on its float path, echo canceller (features Q14, h x 32767,
c Q4). The state runs on from call to call as the library stores it. Inputs
and outputs go, zlib-compressed, to tests/data/engine_reference_<model>.bin
(or OUT.bin).

A synthetic model (made by train/make_test_model.py, its meta says so) is
recorded as "synthetic:<network>:<synthesis>:<seed>"; the C++ test makes the
same file itself. Any other model is recorded by its path relative to the
repository, and the test runs when that file is there.
"""
import argparse
import os
import struct
import sys
import zlib

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import libtables  # noqa: E402
import vxm  # noqa: E402
from network import MaskNet, state_from_flat, state_to_flat  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CALLS = 3
SEED = 2027
MAGIC = b"VXREF1\0\0"
INT16, FLOAT32, TEXT, UINT32 = 1, 2, 3, 4

# Fractional bits and state scales of the libraries' tensors.
_C = libtables.CONTRACT
NS_FEATURE_BITS, NS_HIDDEN_SCALE, NS_CELL_SCALE = _C["kNsFeatureFracBits"], _C["kNsHiddenScale"], _C["kNsCellScale"]
AEC_FEATURE_BITS, AEC_HIDDEN_SCALE, AEC_CELL_SCALE = _C["kAecFeatureFracBits"], _C["kAecHiddenScale"], _C["kAecCellScale"]


def lround_int16(values, scale):
    """The library's lroundf(v * scale) (halves away from zero), saturated."""
    v = np.asarray(values, dtype=np.float32) * np.float32(scale)
    r = np.sign(v) * np.floor(np.abs(v).astype(np.float64) + 0.5)
    return np.clip(r, -32768, 32767).astype(np.int16)


def smooth_magnitudes(rng, frames, top):
    """[257][frames] magnitudes in [0, top): a falling spectral envelope with
    a slowly moving level and bin-to-bin texture."""
    bins = np.arange(vxm.BINS)[:, None]
    t = np.arange(frames)[None, :]
    envelope = 0.85 * np.exp(-bins / 110.0) + 0.12
    level = 0.65 + 0.35 * np.sin(2 * np.pi * (t + rng.uniform(0, 40)) / 37.0)
    texture = np.abs(1.0 + 0.35 * rng.standard_normal((vxm.BINS, frames)))
    return np.clip(envelope * level * texture, 0.0, top * 0.999)


def ns_inputs(rng):
    """Features [calls][2][257][8] (compressed magnitude, phase) as floats."""
    frames = CALLS * vxm.FRAMES_PER_CALL
    magnitude = smooth_magnitudes(rng, frames, 1.4)
    phase = rng.uniform(-np.pi, np.pi, (vxm.BINS, frames))
    planes = np.stack([magnitude, phase]).astype(np.float32)
    return [planes[:, :, c * 8:(c + 1) * 8].copy() for c in range(CALLS)]


def aec_inputs(rng):
    """mic and lpb [calls][3][257][8] (compressed real, imaginary, magnitude)."""
    frames = CALLS * vxm.FRAMES_PER_CALL

    def planes(magnitude, angle):
        return np.stack([magnitude * np.cos(angle), magnitude * np.sin(angle), magnitude]).astype(np.float32)

    far = smooth_magnitudes(rng, frames, 1.0)
    near = smooth_magnitudes(rng, frames, 1.0)
    far_angle = rng.uniform(-np.pi, np.pi, far.shape)
    mic = np.clip(0.55 * far + 0.5 * near, 0.0, 0.999)
    mic_angle = far_angle + rng.normal(0, 0.6, far.shape)
    lpb, mic = planes(far, far_angle), planes(mic, mic_angle)
    return [(mic[:, :, c * 8:(c + 1) * 8].copy(), lpb[:, :, c * 8:(c + 1) * 8].copy()) for c in range(CALLS)]


def run(net, x_rows, h, c):
    """x_rows: [F][8] (the tensors' layout); h, c: [384]. Returns logits [O][8]
    and the new h, c as [384] float32."""
    x = torch.from_numpy(np.ascontiguousarray(x_rows.T))[None]  # [1, 8, F]
    with torch.no_grad():
        y, state = net(x, state_from_flat(h, c))
    h_out, c_out = state_to_flat(state)
    return (y[0].T.contiguous().numpy().astype(np.float32), h_out[0].numpy().astype(np.float32),
            c_out[0].numpy().astype(np.float32))


def record_ns(net, rng, records):
    features = ns_inputs(rng)
    # The 16-bit path: what audio_net_ns_prcess hands over and stores.
    h_q = lround_int16(rng.uniform(-0.9, 0.9, 384), NS_HIDDEN_SCALE)
    c_q = lround_int16(rng.uniform(-1.5, 1.5, 384), NS_CELL_SCALE)
    for call, planes in enumerate(features):
        q = lround_int16(planes, 2 ** NS_FEATURE_BITS)
        x = q.reshape(2 * vxm.BINS, 8).astype(np.float32) / np.float32(2 ** NS_FEATURE_BITS)
        logits, h, c = run(net, x, h_q.astype(np.float32) / NS_HIDDEN_SCALE, c_q.astype(np.float32) / NS_CELL_SCALE)
        add_call(records, "ns_int16", call, [q, h_q, c_q], h, c, logits)
        h_q, c_q = lround_int16(h, NS_HIDDEN_SCALE), lround_int16(c, NS_CELL_SCALE)
    # The float path: features and states as floats, carried unscaled.
    h_f = rng.uniform(-0.9, 0.9, 384).astype(np.float32)
    c_f = rng.uniform(-1.5, 1.5, 384).astype(np.float32)
    for call, planes in enumerate(features):
        logits, h, c = run(net, planes.reshape(2 * vxm.BINS, 8), h_f, c_f)
        add_call(records, "ns_float32", call, [planes, h_f, c_f], h, c, logits)
        h_f, c_f = h, c


def record_aec(net, rng, records):
    h_q = lround_int16(rng.uniform(-0.9, 0.9, 384), AEC_HIDDEN_SCALE)
    c_q = lround_int16(rng.uniform(-1.5, 1.5, 384), AEC_CELL_SCALE)
    scale = np.float32(2 ** AEC_FEATURE_BITS)
    for call, (mic, lpb) in enumerate(aec_inputs(rng)):
        mic_q, lpb_q = lround_int16(mic, scale), lround_int16(lpb, scale)
        x = np.concatenate([mic_q.reshape(3 * vxm.BINS, 8), lpb_q.reshape(3 * vxm.BINS, 8)]).astype(np.float32) / scale
        # The engine reads h with its descriptor's fractional bits.
        logits, h, c = run(net, x, h_q.astype(np.float32) / 2.0 ** _C["kAecHiddenFracBits"], c_q.astype(np.float32) / AEC_CELL_SCALE)
        add_call(records, "aec", call, [mic_q, lpb_q, h_q, c_q], h, c, logits)
        h_q, c_q = lround_int16(h, AEC_HIDDEN_SCALE), lround_int16(c, AEC_CELL_SCALE)


def add_call(records, path, call, inputs, hidden, cell, logits):
    prefix = f"{path}/{call}/"
    for k, value in enumerate(inputs):
        records.append((prefix + f"in{k}", np.asarray(value)))
    records += [(prefix + "hidden", hidden), (prefix + "cell", cell), (prefix + "logits", logits)]


def encode(records):
    out = b""
    for name, value in records:
        if isinstance(value, str):
            dtype, data, count = TEXT, value.encode("utf-8"), len(value.encode("utf-8"))
        elif isinstance(value, int):
            dtype, data, count = UINT32, struct.pack("<I", value), 1
        else:
            a = np.ascontiguousarray(value).reshape(-1)
            dtype = INT16 if a.dtype == np.int16 else FLOAT32
            data = a.astype("<i2" if dtype == INT16 else "<f4").tobytes()
            count = a.size
        key = name.encode("ascii")
        out += struct.pack("<B", len(key)) + key + struct.pack("<BI", dtype, count) + data
    return out


def model_source(path, model):
    meta = model.meta or {}
    if meta.get("synthetic"):
        return f"synthetic:{meta['network']}:{meta['synthesis']}:{meta['seed']}"
    rel = os.path.relpath(os.path.abspath(path), REPO)
    if rel.startswith(".."):
        raise SystemExit(f"{path}: not inside the repository; the test finds models by their path in it")
    return rel.replace(os.sep, "/")


def record(path, out_path):
    model = vxm.read_model(path)
    net = MaskNet(model.network)
    net.load_file_tensors(model.tensors)
    net.eval()
    records = [("model", model_source(path, model)), ("model_crc", model.crc), ("network", model.network)]
    rng = np.random.default_rng(SEED)
    (record_ns if model.network == "ns" else record_aec)(net, rng, records)
    payload = encode(records)
    packed = zlib.compress(payload, 9)
    with open(out_path, "wb") as f:
        f.write(MAGIC + struct.pack("<II", len(payload), len(packed)) + packed)
    print(f"{out_path}: {records[0][1]}, {len(records) - 3} arrays, {len(packed)} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="+", help="MODEL.vxm ... [OUT.bin]")
    args = parser.parse_args()
    torch.set_num_threads(2)
    files = args.files
    if len(files) == 2 and files[1].endswith(".bin"):
        jobs = [(files[0], files[1])]
    else:
        jobs = [(m, os.path.join(REPO, "tests", "data",
                                 "engine_reference_" + os.path.splitext(os.path.basename(m))[0] + ".bin"))
                for m in files]
    for model, out in jobs:
        record(model, out)


if __name__ == "__main__":
    main()
