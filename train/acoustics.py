"""Rooms, loudspeakers and speech augmentation, cheap enough to run on every training batch.

    h = synth_rir(rng, rt60_s=0.4, direct_delay_s=0.01)    room impulse response, direct path 1.0
    y = loudspeaker(x, rng, drive=2.0, kind="tanh")        band-limited, driven into a non-linearity
    y = augment_speech(x, rng)                             speed, level, tilt, band, room

Training draws rooms with RT60 in TRAIN_RT60_S and loudspeakers of TRAIN_LOUDSPEAKER_KINDS at drives in
TRAIN_DRIVE_RANGE; reports use the held-out settings (longer rooms, another non-linearity), which
training never produces.
"""

import numpy as np
from scipy import signal

FS = 16000

TRAIN_RT60_S = (0.1, 0.6)
HELDOUT_RT60_S = (0.7, 1.0)
TRAIN_LOUDSPEAKER_KINDS = ("linear", "tanh", "cubic")
HELDOUT_LOUDSPEAKER_KINDS = ("asymmetric",)
TRAIN_DRIVE_RANGE = (0.5, 4.0)


# ----------------------------------------------------------------------------- rooms

def synth_rir(rng, rt60_s, fs=FS, direct_delay_s=0.0, drr_db=None):
    """Room impulse response: unit direct path, sparse early reflections, exponential noise tail.

    The tail decays by 60 dB in rt60_s at low frequencies and faster above ~2 kHz (air and wall
    absorption). drr_db is the direct-to-reverberant energy ratio, drawn in [-3, 12] dB if None.
    """
    if rt60_s <= 0:
        raise ValueError("rt60_s must be positive")
    delay = int(round(direct_delay_s * fs))
    n = delay + int((rt60_s * 1.1 + 0.01) * fs)
    h = np.zeros(n)
    h[delay] = 1.0

    # Early reflections: 4-12 taps in the first 2-50 ms, weaker with distance.
    count = int(rng.integers(4, 13))
    taps = delay + (rng.uniform(0.002, 0.05, count) * fs).astype(int)
    taps = taps[taps < n]
    lag_s = (taps - delay) / fs
    early = rng.uniform(0.2, 0.7, len(taps)) * np.sign(rng.standard_normal(len(taps))) \
        * np.exp(-6.9 * lag_s / rt60_s)
    np.add.at(h, taps, early)

    # Diffuse tail, starting after the first reflections.
    start = delay + int(rng.uniform(0.005, 0.02) * fs)
    t = np.arange(n - start) / fs
    sos_lo = signal.butter(2, 2000, "lowpass", fs=fs, output="sos")
    sos_hi = signal.butter(2, 2000, "highpass", fs=fs, output="sos")
    rt60_hi = rt60_s * rng.uniform(0.5, 0.85)
    tail = signal.sosfilt(sos_lo, rng.standard_normal(len(t))) * np.exp(-6.9 * t / rt60_s) \
        + signal.sosfilt(sos_hi, rng.standard_normal(len(t))) * np.exp(-6.9 * t / rt60_hi)
    onset = np.minimum(t / 0.005, 1.0)          # no step at the start of the tail
    tail *= onset
    if drr_db is None:
        drr_db = rng.uniform(-3.0, 12.0)
    direct_energy = 1.0 + np.sum(early ** 2)
    tail *= np.sqrt(direct_energy / (np.sum(tail ** 2) * 10 ** (drr_db / 10)))
    h[start:] += tail
    return h.astype(np.float32)


def reverberate(x, h):
    """x convolved with h, cut to len(x) (the direct path keeps its delay)."""
    return signal.fftconvolve(x, h)[: len(x)].astype(np.float32)


# ----------------------------------------------------------------------------- loudspeakers

def _band(x, rng, fs, lo=(150.0, 300.0), hi=(5500.0, 7500.0)):
    sos = signal.butter(2, [rng.uniform(*lo), min(rng.uniform(*hi), fs / 2 - 100)], "bandpass",
                        fs=fs, output="sos")
    return signal.sosfilt(sos, x)


def loudspeaker(x, rng, drive, kind="tanh", fs=FS):
    """A small loudspeaker: band limit (high-pass 150-300 Hz, low-pass 5.5-7.5 kHz) then a
    non-linearity f applied as f(drive * x) / drive, so a small drive is nearly linear and a large
    one compresses the peaks.

    kind: "linear" (band limit only), "tanh", "cubic" (soft clip x - x^3/3, saturating at |x| = 1)
    or "asymmetric" (held out: different clipping of the two half-waves, with a small even term).
    """
    if drive <= 0:
        raise ValueError("drive must be positive")
    y = _band(np.asarray(x, dtype=np.float64), rng, fs) * drive
    if kind == "linear":
        pass
    elif kind == "tanh":
        y = np.tanh(y)
    elif kind == "cubic":
        c = np.clip(y, -1.0, 1.0)
        y = 1.5 * (c - c ** 3 / 3)
    elif kind == "asymmetric":
        y = np.where(y >= 0, np.tanh(1.3 * y) / 1.3, np.tanh(0.7 * y) / 0.7) + 0.1 * y ** 2 / (1 + y ** 2)
        y -= np.mean(y)
    else:
        raise ValueError(f"unknown loudspeaker kind {kind!r}")
    return (y / drive).astype(np.float32)


# ----------------------------------------------------------------------------- speech

def change_speed(x, factor):
    """Play x `factor` times faster (pitch and tempo together) by polyphase resampling."""
    up = 100
    down = int(round(up * factor))
    if down == up:
        return np.asarray(x, dtype=np.float32)
    return signal.resample_poly(x, up, down).astype(np.float32)


def tilt(x, slope):
    """First-order spectral tilt: slope > 0 brightens, < 0 darkens; about +-6 dB at |slope| 0.5."""
    y = signal.lfilter([1.0, -slope], [1.0], x) if slope >= 0 else \
        signal.lfilter([1.0 + slope, 0.0], [1.0, slope], x)
    return y.astype(np.float32)


def augment_speech(x, rng, fs=FS, speed_range=(0.9, 1.1), reverb_prob=0.5, rt60_range=TRAIN_RT60_S):
    """A random variant of one utterance: speed (pitch and tempo), level +-6 dB, spectral tilt,
    sometimes band limits, and sometimes a synthetic room. The result is what a microphone would
    pick up; use it as the clean target as well."""
    y = change_speed(x, rng.uniform(*speed_range))
    y = tilt(y, rng.uniform(-0.5, 0.5))
    r = rng.random()
    if r < 0.15:        # telephone-like
        y = _band(y, rng, fs, lo=(200.0, 400.0), hi=(3200.0, 3800.0))
    elif r < 0.35:      # a poorer microphone
        y = _band(y, rng, fs, lo=(60.0, 250.0), hi=(4500.0, 7800.0))
    if rng.random() < reverb_prob:
        y = reverberate(y, synth_rir(rng, rng.uniform(*rt60_range), fs))
    y = y * 10 ** (rng.uniform(-6.0, 6.0) / 20)
    return np.asarray(y, dtype=np.float32)
