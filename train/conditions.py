"""The conditions of real use that training streams go through: band limits,
voxproc's rate conversion from 44.1/48 kHz, microphone tilt, clipping, DC
offset, 16-bit samples, and lossy codecs (a pre-rendered bank, since running
ffmpeg for every batch is too slow).

    y = band_limit(x, rng)                       low-pass 3.4-8 kHz and/or high-pass up to 300 Hz
    noisy, clean = channel(noisy, clean, rng)    what the host hands the library, and the target
    bank = CodecBank(root, split); noisy, clean = bank.stream(rng, n)

Each function draws its own settings from rng. channel() applies the linear
parts (rate conversion, tilt) to the target as well, and the rest (clipping,
DC, 16-bit rounding) to the input only: the network is asked for the speech
as it reached the host, without what the capture chain added.
"""
import json
import os

import numpy as np
from scipy import signal

import acoustics
import resample

FS = 16000

# Probabilities per stream.
P_HOST_RATE = 0.25       # recorded at 44.1 or 48 kHz and converted by voxproc
P_OTHER_PASSBAND = 0.3   # of those: soxr's default passband (0.913 of Nyquist: older voxproc, other hosts)
P_MIC_TILT = 0.3
P_CLIP = 0.05
P_DC = 0.1


def band_limit(x, rng, lowpass_hz=(3400.0, 8000.0), highpass_hz=(20.0, 300.0)):
    """A random low-pass (3.4-8 kHz; none above 7.9 kHz) and high-pass (up to 300 Hz), each
    Butterworth of order 2-8, or only one of them."""
    x = np.asarray(x, dtype=np.float64)
    r = rng.random()
    y = x
    if r < 0.75:
        fc = rng.uniform(*lowpass_hz)
        if fc < 7900:
            sos = signal.butter(int(rng.integers(2, 9)), fc, "lowpass", fs=FS, output="sos")
            y = signal.sosfilt(sos, y)
    if r > 0.4:
        fc = rng.uniform(*highpass_hz)
        sos = signal.butter(int(rng.integers(1, 5)), fc, "highpass", fs=FS, output="sos")
        y = signal.sosfilt(sos, y)
    return y.astype(np.float32)


def to_int16_grid(x):
    """Samples as a 16-bit file or device gives them (rounded, saturated)."""
    return (np.clip(np.round(np.asarray(x, np.float64) * 32768.0), -32768, 32767) / 32768.0).astype(np.float32)


def channel(noisy, clean, rng):
    """The capture chain after the microphone; returns (input, target)."""
    noisy = np.asarray(noisy, np.float32)
    clean = np.asarray(clean, np.float32)
    if rng.random() < P_HOST_RATE:
        rate = 48000 if rng.random() < 0.6 else 44100
        pb = resample.SOXR_DEFAULT_PASSBAND_END if rng.random() < P_OTHER_PASSBAND else None
        noisy = resample.through_host_rate(noisy, rate, pb)
        clean = resample.through_host_rate(clean, rate, pb)
    if rng.random() < P_MIC_TILT:
        slope = rng.uniform(-0.6, 0.6)
        noisy, clean = acoustics.tilt(noisy, slope), acoustics.tilt(clean, slope)
    peak = float(np.max(np.abs(noisy))) + 1e-12
    if rng.random() < P_CLIP:
        g = rng.uniform(1.2, 4.0) / peak          # driven past full scale, hard clipped
        noisy, clean = np.clip(noisy * g, -1.0, 1.0), clean * g
    elif peak > 0.99:
        g = 0.99 / peak
        noisy, clean = noisy * g, clean * g
    if rng.random() < P_DC:
        noisy = noisy + rng.choice([-1, 1]) * 10 ** rng.uniform(-3.3, -1.7)
    return to_int16_grid(noisy), clean.astype(np.float32)


class CodecBank:
    """Pre-rendered coded streams (train/make_codec_bank.py): noisy segments through G.722, Opus or
    MP3 at low and high rates, with their clean targets, aligned to the sample."""

    def __init__(self, root, split):
        path = os.path.join(root, f"{split}.npz")
        data = np.load(path)
        self.noisy = data["noisy"]          # int16 [segments, samples]
        self.clean = data["clean"]          # float32
        self.codecs = list(data["codec"])
        self.segment = self.noisy.shape[1]

    def stream(self, rng, n):
        """n samples: consecutive random segments (each a whole coded stream), cross-faded over
        10 ms where they join."""
        noisy = np.zeros(n, np.float32)
        clean = np.zeros(n, np.float32)
        fade = 160
        ramp = np.linspace(0.0, 1.0, fade, dtype=np.float32)
        pos = 0
        while True:
            if pos > 0 and n - pos < 2 * fade:
                break
            k = int(rng.integers(len(self.noisy)))
            m = min(self.segment, n - pos)
            a = self.noisy[k, :m].astype(np.float32) / 32768.0
            b = self.clean[k, :m]
            if pos > 0:
                noisy[pos: pos + fade] *= 1 - ramp
                clean[pos: pos + fade] *= 1 - ramp
                a, b = a.copy(), b.copy()
                a[:fade] *= ramp
                b[:fade] *= ramp
            noisy[pos: pos + m] += a
            clean[pos: pos + m] += b
            if pos + m >= n:
                break
            pos += m - fade
        return to_int16_grid(noisy), clean


def load_codec_bank(root, split):
    if root and os.path.exists(os.path.join(root, f"{split}.npz")):
        return CodecBank(root, split)
    return None


def load_json(path):
    with open(path) as fh:
        return json.load(fh)
