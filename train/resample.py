"""libsoxr on float signals, for the training's simulation of voxproc's rate
conversion and for the room responses.

    y = soxr_float(x, 48000, 16000)                      voxproc's filter (soxr HQ, linear phase)
    y = soxr_float(x, 48000, 16000, passband_end=0.913)  the same with another passband
    y = through_host_rate(x16k, 48000, rng)              a 16 kHz signal as if recorded at 48 kHz
                                                         and converted by voxproc

The filter is python/voicekit/_resample.py's (the one voxproc uses): soxr's
20-bit quality on one thread, its passband end and DFT size; passband_end (a
fraction of the output Nyquist rate) sets another.
"""
import ctypes
import os
import sys

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from voicekit import _resample  # noqa: E402


# voxproc's passband (a fraction of the lower rate's Nyquist frequency); None: soxr's own (0.913).
VOXPROC_PASSBAND_END = getattr(_resample, "_PASSBAND_END", None)
SOXR_DEFAULT_PASSBAND_END = 0.913


def soxr_float(x, from_rate, to_rate, passband_end=None):
    x = np.ascontiguousarray(x, dtype=np.float32)
    if from_rate == to_rate or x.size == 0:
        return x.astype(np.float64)
    lib = _resample._library()
    quality = lib.soxr_quality_spec(_resample._SOXR_HQ, 0)
    if passband_end is None:
        passband_end = VOXPROC_PASSBAND_END
    if passband_end is not None:
        quality.passband_end = passband_end
    runtime = lib.soxr_runtime_spec(1)
    if hasattr(_resample, "_LOG2_LARGE_DFT"):
        runtime.log2_large_dft_size = _resample._LOG2_LARGE_DFT
    error = ctypes.c_char_p()
    handle = lib.soxr_create(float(from_rate), float(to_rate), 1, ctypes.byref(error), None,
                             ctypes.byref(quality), ctypes.byref(runtime))
    if not handle:
        raise RuntimeError(f"libsoxr: {(error.value or b'').decode(errors='replace')}")
    try:
        room = int(np.ceil(x.size * to_rate / from_rate)) + 4096
        out = np.empty(room, dtype=np.float32)
        used, made = ctypes.c_size_t(), ctypes.c_size_t()
        produced = taken = 0
        while taken < x.size:
            if lib.soxr_process(handle, x.ctypes.data + 4 * taken, x.size - taken, ctypes.byref(used),
                                out.ctypes.data + 4 * produced, room - produced, ctypes.byref(made)):
                raise RuntimeError("libsoxr failed")
            taken += used.value
            produced += made.value
        while True:
            if lib.soxr_process(handle, None, 0, None, out.ctypes.data + 4 * produced,
                                room - produced, ctypes.byref(made)):
                raise RuntimeError("libsoxr failed")
            if made.value == 0:
                break
            produced += made.value
        return out[:produced].astype(np.float64)
    finally:
        lib.soxr_delete(handle)


_UP = {48000: (3, 1), 44100: (441, 160), 32000: (2, 1), 22050: (441, 320)}


def through_host_rate(x, host_rate, passband_end=None):
    """A 16 kHz signal brought to host_rate with a near-ideal filter (as if it
    had been recorded there, full band to 8 kHz) and back to 16 kHz through
    soxr as voxproc converts; same length as x."""
    up, down = _UP[host_rate]
    taps = signal.firwin(64 * max(up, down) + 1, 0.99 / max(up, down), window=("kaiser", 10.0))
    hi = signal.resample_poly(np.asarray(x, np.float64), up, down, window=taps)
    y = soxr_float(hi, host_rate, 16000, passband_end)
    if len(y) < len(x):
        y = np.pad(y, (0, len(x) - len(y)))
    return y[: len(x)].astype(np.float32)
