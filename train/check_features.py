"""Checks that the training features are the library's: runs the built noise
suppressor and echo canceller on speech with an engine written here in ctypes
that records the tensors it receives, and compares them with train/dsp.py.

    /usr/bin/python3 train/check_features.py BUILD_DIR [WAV]

Exits non-zero when a feature differs by more than one quantisation step or
more than 0.2 % of the values differ at all (rounding ties of the fast
atan2 and tanh).
"""
import ctypes as C
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsp  # noqa: E402


class TensorRef(C.Structure):
    _fields_ = [("reserved0", C.c_int32), ("data", C.c_void_p), ("bytes", C.c_int32),
                ("reserved12", C.c_int32), ("reserved16", C.c_int32)]


class Outputs(C.Structure):
    _fields_ = [("out", C.POINTER(C.c_float) * 3)]


OPEN = C.CFUNCTYPE(C.c_int, C.c_void_p, C.c_int32, C.c_int32, C.c_void_p, C.POINTER(C.c_uint32))
INIT = C.CFUNCTYPE(C.c_int, C.c_void_p, C.c_uint32, C.c_int32, C.c_int32, C.c_int32, C.c_int32, C.c_int32)
FORWARD = C.CFUNCTYPE(C.c_void_p, C.c_void_p, C.c_uint32, C.POINTER(TensorRef))
CLOSE = C.CFUNCTYPE(C.c_int, C.c_void_p, C.c_uint32)


class Ops(C.Structure):
    _fields_ = [("reserved", C.c_void_p * 9), ("open", OPEN), ("init", INIT),
                ("forward", FORWARD), ("close", CLOSE)]


class Engine(C.Structure):
    _fields_ = [("ops", C.POINTER(Ops))]


class RecordingEngine:
    """Records the feature tensors; answers with a pass-through state and mask 1
    (large logits) so that the libraries run their whole path."""

    def __init__(self, feature_values, inputs):
        self.records = []
        self.buffers = [(C.c_float * n)() for n in (384, 384, 3 * 2056)]
        for v in self.buffers[2]:
            pass
        for i in range(3 * 2056):
            self.buffers[2][i] = 20.0
        self.outputs = Outputs()
        for i in range(3):
            self.outputs.out[i] = C.cast(self.buffers[i], C.POINTER(C.c_float))
        self.inputs = inputs

        def forward(engine, handle, refs):
            for k in range(self.inputs):
                pass
            values = []
            for k in range(self.inputs - 2):
                values.append(np.ctypeslib.as_array(C.cast(refs[k].data, C.POINTER(C.c_int16)),
                                                    (feature_values,)).copy())
            self.records.append(values)
            return C.addressof(self.outputs)

        self._fns = (OPEN(lambda e, v, n, cfg, h: self._open(h)), INIT(lambda *a: 0),
                     FORWARD(forward), CLOSE(lambda e, h: 0))
        self.ops = Ops()
        self.ops.open, self.ops.init, self.ops.forward, self.ops.close = self._fns
        self.engine = Engine(C.pointer(self.ops))

    def _open(self, handle):
        handle[0] = 1
        return 0


def speech(path, seconds=6.0):
    import soundfile as sf
    x, fs = sf.read(path, dtype="int16")
    assert fs == 16000
    n = int(seconds * fs) // 1024 * 1024
    x = np.resize(x if x.ndim == 1 else x[:, 0], n)
    return x.astype(np.int16)


def compare(name, got, want, scale):
    steps = np.abs(got.astype(np.int64) - want.astype(np.int64))
    differ = np.count_nonzero(steps)
    print(f"{name}: {got.size} values, {differ} differ, at most by {steps.max()} step(s) of 1/{int(scale)}")
    return steps.max() <= 1 and differ <= 2e-3 * got.size


def main():
    build = sys.argv[1]
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                           "work/speech")
    wav = sys.argv[2] if len(sys.argv) > 2 else None
    if wav is None:
        import json
        index = json.load(open(os.path.join(default, "index.json")))
        wav = os.path.join(default, next(e["path"] for e in index if e["split"] == "heldout"))
    pcm = speech(wav)
    blocks = pcm.reshape(-1, 1024)
    x = torch.from_numpy(pcm.astype(np.float32) / 32768.0)[None]
    ok = True

    ns = C.CDLL(os.path.join(build, "noise_suppressor/libnoise_suppressor.so"))
    eng = RecordingEngine(2 * 2056, 3)
    assert ns.audio_net_ns_open(C.byref(eng.engine), 0, 0, 0, 0, 0) == 0
    out = (C.c_int16 * 1024)()
    for b in blocks:
        assert ns.audio_net_ns_prcess(b.ctypes.data_as(C.c_void_p), out, 100) == 0
    got = np.stack([r[0].reshape(2, 257, 8) for r in eng.records])          # [call, plane, bin, frame]
    feats, _ = dsp.ns_features(dsp.stft(x), int16_path=True)                 # [1, frames, 514]
    want = np.round(feats[0].numpy() * dsp.NS_FEATURE_SCALE).astype(np.int64)
    want = want.reshape(-1, 8, 2, 257).transpose(0, 2, 3, 1)
    ok &= compare("noise suppressor features", got, want, dsp.NS_FEATURE_SCALE)

    aec = C.CDLL(os.path.join(build, "echo_canceller/libecho_canceller.so"))
    eng2 = RecordingEngine(6168, 4)
    assert aec.audio_net_aec_open(C.byref(eng2.engine), 0, 0, 0, 0, 0) == 0
    ref = np.roll(pcm, 4000) // 2
    for b, r in zip(blocks, ref.reshape(-1, 1024)):
        assert aec.audio_net_aec_prcess(b.ctypes.data_as(C.c_void_p), r.ctypes.data_as(C.c_void_p), out) == 0
    got = np.stack([np.concatenate(rec) for rec in eng2.records]).reshape(-1, 6, 257, 8)
    xr = torch.from_numpy(ref.astype(np.float32) / 32768.0)[None]
    feats = dsp.aec_features(dsp.stft(x), dsp.stft(xr))
    want = np.round(feats[0].numpy() * dsp.AEC_FEATURE_SCALE).astype(np.int64)
    want = want.reshape(-1, 8, 6, 257).transpose(0, 2, 3, 1)
    ok &= compare("echo canceller features", got, want, dsp.AEC_FEATURE_SCALE)
    print("features match" if ok else "FEATURES DIFFER")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
