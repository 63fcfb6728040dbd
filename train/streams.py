"""Training streams made on the fly: each a continuous signal of several
utterances, as a stream through the library would see it from its start.

Noise suppression: clean speech (augmented, sometimes reverberant) plus noise at
-5..20 dB SNR, some streams clean only, some with long noise-only stretches.
Echo cancellation: far-end speech through a loudspeaker model and a room gives
the echo; near-end speech of another speaker in its own room; background noise;
far-only, near-only, double-talk and silent stretches arise from the gaps.
"""
import json
import os

import numpy as np
import soundfile as sf
from scipy.signal import fftconvolve

import acoustics
import noise as noise_mod

FS = 16000


class Corpus:
    def __init__(self, root, split):
        index = json.load(open(os.path.join(root, "index.json")))
        self.items = [e for e in index if e["split"] == split]
        if not self.items:
            raise SystemExit(f"corpus {root}: no utterances in split '{split}'")
        self.audio = []
        for e in self.items:
            x, fs = sf.read(os.path.join(root, e["path"]), dtype="float32")
            assert fs == FS, e["path"]
            self.audio.append(x if x.ndim == 1 else x[:, 0])
        self.speakers = sorted({e["speaker"] for e in self.items})
        self.by_speaker = {s: [i for i, e in enumerate(self.items) if e["speaker"] == s]
                           for s in self.speakers}

    def seconds(self):
        return sum(len(a) for a in self.audio) / FS

    def utterance(self, rng, speaker=None):
        pool = self.by_speaker[speaker] if speaker is not None else range(len(self.audio))
        return self.audio[rng.choice(pool)] if speaker is not None else self.audio[rng.integers(len(self.audio))]


def _level(x, dbfs):
    rms = np.sqrt(np.mean(x ** 2) + 1e-12)
    return x * (10 ** (dbfs / 20) / rms)


def speech_track(corpus, rng, n, speaker=None, gap_s=(0.1, 1.5), first_gap_s=(0.0, 1.0),
                 augment=True):
    """Utterances one after another with silent gaps, n samples; returns the track
    and a mask of where speech was placed."""
    out = np.zeros(n, dtype=np.float32)
    pos = int(rng.uniform(*first_gap_s) * FS)
    while pos < n:
        u = corpus.utterance(rng, speaker)
        if augment:
            u = acoustics.augment_speech(u, rng)
        u = u[: n - pos]
        out[pos:pos + len(u)] += u
        pos += len(u) + int(rng.uniform(*gap_s) * FS)
    return out


def _noise(kind, n, rng, babble_pool):
    return noise_mod.synth_noise(kind, n, rng, fs=FS, babble_pool=babble_pool).astype(np.float32)


def _babble_pool(corpus, rng, count=8):
    return [corpus.utterance(rng) for _ in range(count)]


def ns_batch(corpus, seed, batch, seconds, noise_kinds=None):
    """(noisy, clean) float32 [batch, samples]; samples a multiple of 1024."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // 1024 * 1024
    kinds = list(noise_kinds or noise_mod.TRAIN_NOISE_KINDS)
    noisy = np.zeros((batch, n), np.float32)
    clean = np.zeros((batch, n), np.float32)
    pool = _babble_pool(corpus, rng)
    for b in range(batch):
        s = speech_track(corpus, rng, n)
        s = _level(s, rng.uniform(-40, -12))
        r = rng.random()
        if r < 0.1:                       # clean only
            y = s.copy()
        else:
            if r < 0.15:                  # noise only
                s[:] = 0
            v = _noise(kinds[rng.integers(len(kinds))], n, rng, pool)
            if rng.random() < 0.3:        # a second noise in the same stream
                v2 = _noise(kinds[rng.integers(len(kinds))], n, rng, pool)
                fade = np.clip((np.arange(n) - rng.integers(n)) / (0.5 * FS), 0, 1)
                v = v * (1 - fade) + v2 * fade
            snr = rng.uniform(-5, 20)
            speech_rms = 10 ** (rng.uniform(-40, -12) / 20) if not s.any() else np.sqrt(np.mean(s[s != 0] ** 2))
            v = v / (np.sqrt(np.mean(v ** 2)) + 1e-12) * speech_rms * 10 ** (-snr / 20)
            y = s + v
        peak = np.max(np.abs(y))
        if peak > 0.99:
            g = 0.99 / peak
            y, s = y * g, s * g
        noisy[b], clean[b] = y, s
    return noisy, clean


def aec_batch(corpus, seed, batch, seconds, rt60_range=(0.1, 0.6), drive_range=(0.5, 4.0),
              noise_kinds=None):
    """(mic, ref, target) float32 [batch, samples]. target is the near-end speech
    as the microphone picks it up, without echo or noise."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // 1024 * 1024
    kinds = list(noise_kinds or noise_mod.TRAIN_NOISE_KINDS)
    mic = np.zeros((batch, n), np.float32)
    ref = np.zeros((batch, n), np.float32)
    tgt = np.zeros((batch, n), np.float32)
    pool = _babble_pool(corpus, rng)
    for b in range(batch):
        far_spk, near_spk = rng.choice(len(corpus.speakers), 2, replace=len(corpus.speakers) < 2)
        far = speech_track(corpus, rng, n, corpus.speakers[far_spk], gap_s=(0.2, 3.0))
        far = _level(far, rng.uniform(-30, -10))
        r = rng.random()
        near = speech_track(corpus, rng, n, corpus.speakers[near_spk], gap_s=(0.5, 4.0),
                            first_gap_s=(0.0, 4.0))
        if r < 0.15:
            near[:] = 0                    # far end only
        elif r < 0.25:
            far[:] = 0                     # near end only
        # What the loudspeaker emits, and the room from it to the microphone.
        kind = acoustics.TRAIN_LOUDSPEAKER_KINDS[rng.integers(len(acoustics.TRAIN_LOUDSPEAKER_KINDS))]
        played = acoustics.loudspeaker(far, rng, drive=rng.uniform(*drive_range), kind=kind)
        rir = acoustics.synth_rir(rng, rng.uniform(*rt60_range), fs=FS,
                                  direct_delay_s=rng.uniform(0.0, 0.040))
        echo = fftconvolve(played, rir)[:n].astype(np.float32)
        near_rir = acoustics.synth_rir(rng, rng.uniform(0.1, 0.5), fs=FS, direct_delay_s=0.0)
        near_mic = fftconvolve(near, near_rir)[:n].astype(np.float32) if rng.random() < 0.6 else near
        # Echo-to-near-end ratio -10..15 dB over the active parts.
        if near_mic.any() and echo.any():
            near_rms = np.sqrt(np.mean(near_mic[np.abs(near_mic) > 1e-4] ** 2) + 1e-12)
            echo_rms = np.sqrt(np.mean(echo[np.abs(echo) > 1e-4] ** 2) + 1e-12)
            echo *= near_rms / echo_rms * 10 ** (rng.uniform(-10, 15) / 20)
        elif near_mic.any():
            near_mic = _level(near_mic, rng.uniform(-35, -15))
        bg = np.zeros(n, np.float32)
        if rng.random() < 0.6:
            bg = _noise(kinds[rng.integers(len(kinds))], n, rng, pool)
            bg *= 10 ** (rng.uniform(-65, -40) / 20)
        m = near_mic + echo + bg
        peak = np.max(np.abs(m))
        g = min(1.0, 0.99 / peak) if peak > 0 else 1.0
        mic[b], ref[b], tgt[b] = m * g, np.clip(far, -1, 1), near_mic * g
    return mic, ref, tgt
