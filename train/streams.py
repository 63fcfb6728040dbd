"""Training streams made on the fly: each a continuous signal of several
utterances, as a stream through the library would see it from its start.

    src = Sources(corpus_root, "train", noise_root, codec_root)
    noisy, clean = ns_batch(src, seed, batch, seconds)
    mic, ref, target, weight = aec_batch(src, seed, batch, seconds)

Noise suppression: speech of one speaker (augmented, sometimes in a measured
or synthetic room, sometimes band-limited) at -65..-6 dBFS, plus a noise at its
own level (-5..20 dB SNR): recorded noise of the training packages, babble of
3-20 real training talkers, or one of the synthesised kinds, itself sometimes
band-limited; then the capture chain of conditions.channel (voxproc's 44.1/48
kHz conversion, tilt, clipping, DC, 16 bits). Some streams come from the
pre-rendered codec bank; some start with speech at sample 0; some are clean or
noise only.

Echo cancellation: far-end speech through a loudspeaker model and a room (a
measured response or a synthetic one) gives the echo; the reference reaches
the network misaligned by what a delay estimator leaves (-5..+40 ms, echo
later than the reference when positive), and in some streams the alignment
changes mid-stream (and briefly overshoots, as while an estimator follows a
change). Near-end speech of another speaker in its own room; background noise
(recorded or synthetic). The weight per frame counts double talk three times
and near-end-only speech 1.5 times, so losing the near-end talker costs most.

Without a noise corpus (CI's smoke run) the recorded kinds fall back to the
synthesised ones.
"""
import json
import os

import numpy as np
import soundfile as sf
from scipy.signal import fftconvolve

import acoustics
import conditions
import noise as noise_mod

FS = 16000
HOP = 128

# Noise suppression: shares of the noise sources (the rest: synthesised kinds).
P_RECORDED = 0.5
P_REAL_BABBLE = 0.17
P_CODEC = 0.12
P_SPEECH_AT_ZERO = 0.35
P_CLEAN_ONLY = 0.2
P_MEASURED_ROOM = 0.15
P_SPEECH_BAND = 0.3
P_NOISE_BAND = 0.35
SPEECH_DBFS = (-65.0, -6.0)
SNR_DB = (-5.0, 20.0)
SPEECHLIKE_NOISE = ("babble-real", "babble", "recorded:tv-speech")
SPEECHLIKE_SNR_DB = 3.0
# Kinds drawn less often than the others (long and many in the corpus, or speech-like).
KIND_WEIGHT = {"music": 0.6, "tv-speech": 0.4}

# Echo cancellation.
MISALIGN_MS = (-5.0, 40.0)
P_DELAY_CHANGE = 0.35
P_OVERSHOOT = 0.1
P_MEASURED_ECHO_ROOM = 0.3
DOUBLE_TALK_WEIGHT = 3.0
NEAR_ONLY_WEIGHT = 1.5


def _read_int16(path):
    x, fs = sf.read(path, dtype="int16")
    assert fs == FS, path
    return x if x.ndim == 1 else x[:, 0]


class Corpus:
    def __init__(self, root, split):
        index = json.load(open(os.path.join(root, "index.json")))
        self.items = [e for e in index if e["split"] == split]
        if not self.items:
            raise SystemExit(f"corpus {root}: no utterances in split '{split}'")
        # The files are 16-bit: kept so in memory (half the size), float32 when drawn.
        self.audio = [_read_int16(os.path.join(root, e["path"])) for e in self.items]
        self.speakers = sorted({e["speaker"] for e in self.items})
        self.by_speaker = {s: [i for i, e in enumerate(self.items) if e["speaker"] == s]
                           for s in self.speakers}
        self.real_speakers = sorted({e["speaker"] for e in self.items if e.get("real")})
        # Speakers drawn with weight sqrt(their seconds): one long voice database does not crowd
        # out the many short ones, yet it is heard more than a speaker of ten words.
        secs = np.array([sum(len(self.audio[i]) for i in self.by_speaker[s]) for s in self.speakers],
                        dtype=np.float64)
        self.speaker_p = np.sqrt(secs) / np.sqrt(secs).sum()

    def seconds(self):
        return sum(len(a) for a in self.audio) / FS

    def speaker(self, rng):
        return self.speakers[rng.choice(len(self.speakers), p=self.speaker_p)]

    def utterance(self, rng, speaker=None):
        if speaker is None:
            speaker = self.speaker(rng)
        pool = self.by_speaker[speaker]
        return self.audio[pool[rng.integers(len(pool))]].astype(np.float32) / 32768.0


class NoiseBank:
    """The recorded noise of one split (train/make_noise.py), by kind, as int16 in memory."""

    def __init__(self, root, split):
        index = json.load(open(os.path.join(root, "index.json")))
        items = [e for e in index if e["split"] == split]
        self.audio = [_read_int16(os.path.join(root, e["path"])) for e in items]
        self.kinds = sorted({e["kind"] for e in items})
        self.by_kind = {k: [i for i, e in enumerate(items) if e["kind"] == k] for k in self.kinds}
        w = np.array([KIND_WEIGHT.get(k, 1.0) for k in self.kinds])
        self.kind_p = w / w.sum()

    def __bool__(self):
        return bool(self.audio)

    def sample(self, rng, n, kind=None):
        """n samples of one recording of a random kind, from a random point, looped with a 50 ms
        cross-fade when shorter; unit RMS."""
        kind = kind or self.kinds[rng.choice(len(self.kinds), p=self.kind_p)]
        pool = self.by_kind[kind]
        x = self.audio[pool[rng.integers(len(pool))]].astype(np.float32) / 32768.0
        return _loop(x, n, rng), kind


def _loop(x, n, rng, fade=800):
    if len(x) >= n:
        start = int(rng.integers(0, len(x) - n + 1))
        y = x[start: start + n]
    else:
        fade = min(fade, len(x) // 4)
        start = int(rng.integers(0, len(x)))
        x = np.roll(x, -start)
        out = np.zeros(n + len(x), np.float32)
        ramp = np.linspace(0, 1, fade, dtype=np.float32) if fade > 0 else np.zeros(0, np.float32)
        pos = 0
        while pos < n:
            seg = x.copy()
            if pos > 0 and fade:
                seg[:fade] *= ramp
                out[pos: pos + fade] *= 1 - ramp
            out[pos: pos + len(seg)] += seg
            pos += len(seg) - fade
        y = out[:n]
    rms = np.sqrt(np.mean(np.square(y, dtype=np.float64)))
    return (y / rms).astype(np.float32) if rms > 0 else y.astype(np.float32)


class RoomBank:
    """The measured room responses (train/make_noise.py: rooms/)."""

    def __init__(self, root):
        index = json.load(open(os.path.join(root, "index.json")))
        self.rooms = []
        for e in index:
            h, fs = sf.read(os.path.join(root, e["path"]), dtype="float32")
            assert fs == FS
            self.rooms.append((h, e["direct"]))

    def __bool__(self):
        return bool(self.rooms)

    def sample(self, rng, direct_delay_s=0.0):
        """A response with a unit direct path after direct_delay_s. A tail without its direct
        sound gets one, at a direct-to-reverberant ratio of -3..10 dB."""
        h, direct = self.rooms[rng.integers(len(self.rooms))]
        h = np.asarray(h, np.float64)
        if direct:
            h = h / h[np.argmax(np.abs(h))]
        else:
            gap = int(rng.uniform(0.003, 0.015) * FS)
            tail = h / np.sqrt(np.sum(h ** 2)) * 10 ** (-rng.uniform(-3.0, 10.0) / 20)
            h = np.concatenate([[1.0], np.zeros(gap - 1), tail])
        delay = int(round(direct_delay_s * FS))
        return np.concatenate([np.zeros(delay), h]).astype(np.float32)


class Sources:
    """Everything one split's streams are made of."""

    def __init__(self, corpus_root, split, noise_root=None, codec_root=None):
        if split not in ("train", "val"):
            raise ValueError(f"streams are made of the train or val split, not {split!r}: "
                             "held-out material is for reports only")
        self.corpus = Corpus(corpus_root, split)
        self.noise = None
        self.rooms = None
        if noise_root and os.path.exists(os.path.join(noise_root, "index.json")):
            self.noise = NoiseBank(noise_root, split) or None
            if os.path.exists(os.path.join(noise_root, "rooms", "index.json")):
                self.rooms = RoomBank(os.path.join(noise_root, "rooms")) or None
        self.codec = conditions.load_codec_bank(codec_root, split)

    def describe(self):
        c = self.corpus
        parts = [f"speech {c.seconds() / 3600:.2f} h of {len(c.speakers)} speakers"]
        if self.noise:
            parts.append(f"recorded noise {sum(len(a) for a in self.noise.audio) / FS / 3600:.2f} h "
                         f"in {len(self.noise.kinds)} kinds")
        if self.rooms:
            parts.append(f"{len(self.rooms.rooms)} measured rooms")
        if self.codec:
            parts.append(f"{len(self.codec.noisy)} coded segments")
        return ", ".join(parts)


def _level(x, dbfs):
    rms = np.sqrt(np.mean(x ** 2) + 1e-12)
    return x * (10 ** (dbfs / 20) / rms)


def _active_rms(x):
    return np.sqrt(noise_mod._active_power(x) + 1e-20)


def _set_active_level(x, dbfs):
    r = _active_rms(x)
    return x * (10 ** (dbfs / 20) / r) if r > 1e-9 else x


def speech_track(corpus, rng, n, speaker=None, gap_s=(0.1, 1.5), first_gap_s=(0.0, 1.0),
                 augment=True, at_zero=False):
    """Utterances one after another with silent gaps, n samples. at_zero: the first utterance
    starts before sample 0 (cut at a random point of its active part), so speech is under way
    from the stream's first sample."""
    out = np.zeros(n, dtype=np.float32)
    pos = 0 if at_zero else int(rng.uniform(*first_gap_s) * FS)
    first = True
    while pos < n:
        u = corpus.utterance(rng, speaker)
        if augment:
            u = acoustics.augment_speech(u, rng)
        if first and at_zero:
            frames = len(u) // 160
            p = np.mean(u[: frames * 160].reshape(frames, 160) ** 2, axis=1) if frames else np.zeros(1)
            active = np.flatnonzero(p > p.max() * 1e-3)
            if len(active):
                k = int(active[rng.integers(0, max(1, len(active) // 2))])
                u = u[k * 160:]
        first = False
        u = u[: n - pos]
        out[pos:pos + len(u)] += u
        pos += len(u) + int(rng.uniform(*gap_s) * FS)
    return out


def real_babble(corpus, rng, n, count):
    """count real training talkers at once (each a different speaker where there are enough,
    many languages), each talking on with short pauses, within 3 dB of each other: a crowd,
    in which no one talker stands out as the one to keep; unit RMS."""
    speakers = corpus.real_speakers or corpus.speakers
    picks = rng.choice(len(speakers), size=count, replace=len(speakers) < count)
    x = np.zeros(n, np.float64)
    for i in picks:
        t = speech_track(corpus, rng, n, speakers[i], gap_s=(0.02, 0.25), first_gap_s=(0.0, 0.3),
                         augment=False)
        r = _active_rms(t)
        if r > 0:
            x += t / r * 10 ** (rng.uniform(-3, 3) / 20)
    rms = np.sqrt(np.mean(x ** 2))
    return (x / rms).astype(np.float32) if rms > 0 else x.astype(np.float32)


def _room(src, rng, x):
    if src.rooms and rng.random() < P_MEASURED_ROOM:
        return acoustics.reverberate(x, src.rooms.sample(rng))
    return x


def ns_noise(src, rng, n):
    """(unit-RMS noise, label) from the mixture of sources above."""
    r = rng.random()
    if src.noise and r < P_RECORDED:
        v, kind = src.noise.sample(rng, n)
        return v, "recorded:" + kind
    if r < P_RECORDED + P_REAL_BABBLE:
        v = real_babble(src.corpus, rng, n, int(rng.integers(3, 21)))
        # A crowd is away from the microphone: always in a room.
        v = acoustics.reverberate(v, src.rooms.sample(rng) if src.rooms and rng.random() < 0.5
                                  else acoustics.synth_rir(rng, rng.uniform(0.3, 0.8), drr_db=rng.uniform(-6, 3)))
        return v, "babble-real"
    kinds = noise_mod.TRAIN_NOISE_KINDS
    kind = kinds[rng.integers(len(kinds))]
    pool = [src.corpus.utterance(rng) for _ in range(8)] if kind == "babble" else None
    return noise_mod.synth_noise(kind, n, rng, fs=FS, babble_pool=pool).astype(np.float32), kind


def _speech_level(rng):
    """Active speech level: mostly the usual -45..-10 dBFS, a third anywhere in -65..-6."""
    return rng.uniform(*SPEECH_DBFS) if rng.random() < 0.35 else rng.uniform(-45.0, -10.0)


def ns_stream(src, rng, n, use_codec=True):
    """One (noisy, clean) stream of n samples."""
    if use_codec and src.codec is not None and rng.random() < P_CODEC:
        return src.codec.stream(rng, n)
    s = speech_track(src.corpus, rng, n, at_zero=rng.random() < P_SPEECH_AT_ZERO)
    s = _room(src, rng, s)
    if rng.random() < P_SPEECH_BAND:
        s = conditions.band_limit(s, rng)
    level = _speech_level(rng)
    s = _set_active_level(s, level).astype(np.float32)
    r = rng.random()
    if r < P_CLEAN_ONLY:                      # clean only
        y = s.copy()
    else:
        if r < P_CLEAN_ONLY + 0.05:           # noise only
            s[:] = 0
        v, label = ns_noise(src, rng, n)
        labels = [label]
        if rng.random() < 0.3:                # a second noise taking over in the same stream
            v2, label2 = ns_noise(src, rng, n)
            labels.append(label2)
            fade = np.clip((np.arange(n) - rng.integers(n)) / (0.5 * FS), 0, 1).astype(np.float32)
            v = v * (1 - fade) + v2 * fade
        if rng.random() < P_NOISE_BAND:
            v = conditions.band_limit(v, rng)
        # Speech-like noise (babble, broadcast speech) no louder than the talker: louder, it
        # would be the talker, and the network would learn to remove speech.
        speechlike = any(l in SPEECHLIKE_NOISE for l in labels)
        noise_dbfs = level - rng.uniform(SPEECHLIKE_SNR_DB if speechlike else SNR_DB[0], SNR_DB[1])
        if not s.any():
            noise_dbfs = rng.uniform(-70.0, -15.0)
        v = _level(v, min(noise_dbfs, -3.0))
        y = s + v
    return conditions.channel(y, s, rng)


def clean_batch(src, seed, batch, seconds):
    """(input, target) of clean speech only, at -65..-6 dBFS, half of it from sample 0, as 16-bit
    input: what the network must give back untouched."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // 1024 * 1024
    noisy = np.zeros((batch, n), np.float32)
    clean = np.zeros((batch, n), np.float32)
    for b in range(batch):
        s = speech_track(src.corpus, rng, n, at_zero=b % 2 == 0)
        s = _set_active_level(s, rng.uniform(*SPEECH_DBFS)).astype(np.float32)
        noisy[b], clean[b] = conditions.to_int16_grid(s), s
    return noisy, clean


def ns_batch(src, seed, batch, seconds, use_codec=True):
    """(noisy, clean) float32 [batch, samples]; samples a multiple of 1024."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // 1024 * 1024
    noisy = np.zeros((batch, n), np.float32)
    clean = np.zeros((batch, n), np.float32)
    for b in range(batch):
        noisy[b], clean[b] = ns_stream(src, rng, n, use_codec)
    return noisy, clean


# ----------------------------------------------------------------------------- echo

def misalignment_ms(rng, n):
    """Per-sample misalignment between echo and reference (ms, positive: echo later) as a delay
    estimator leaves it: constant, or changing once mid-stream, sometimes overshooting for a while
    first (the estimator following a change)."""
    m = np.full(n, rng.uniform(*MISALIGN_MS))
    if rng.random() < P_DELAY_CHANGE:
        t = int(rng.uniform(0.2, 0.8) * n)
        after = rng.uniform(*MISALIGN_MS)
        m[t:] = after
        if rng.random() < P_OVERSHOOT / P_DELAY_CHANGE:
            span = int(rng.uniform(0.3, 2.0) * FS)
            m[t: t + span] = rng.uniform(40.0, 150.0)
    return m


def _frame_activity(x, thresh):
    frames = len(x) // HOP
    p = np.mean(x[: frames * HOP].reshape(frames, HOP) ** 2, axis=1)
    return p > thresh


def aec_stream(src, rng, n, rt60_range=(0.1, 0.6), drive_range=(0.5, 4.0)):
    corpus = src.corpus
    far_spk, near_spk = rng.choice(len(corpus.speakers), 2, replace=len(corpus.speakers) < 2)
    far = speech_track(corpus, rng, n, corpus.speakers[far_spk], gap_s=(0.2, 3.0),
                       at_zero=rng.random() < 0.25)
    far = _level(far, rng.uniform(-30, -8))
    r = rng.random()
    near = speech_track(corpus, rng, n, corpus.speakers[near_spk], gap_s=(0.5, 4.0),
                        first_gap_s=(0.0, 4.0), at_zero=rng.random() < 0.2)
    if r < 0.15:
        near[:] = 0                    # far end only
    elif r < 0.25:
        far[:] = 0                     # near end only
    # What the loudspeaker emits and the acoustic path to the microphone (direct 0-10 ms).
    kind = acoustics.TRAIN_LOUDSPEAKER_KINDS[rng.integers(len(acoustics.TRAIN_LOUDSPEAKER_KINDS))]
    played = acoustics.loudspeaker(far, rng, drive=rng.uniform(*drive_range), kind=kind)
    acoustic_s = rng.uniform(0.0, 0.010)
    if src.rooms and rng.random() < P_MEASURED_ECHO_ROOM:
        rir = src.rooms.sample(rng, acoustic_s)
    else:
        rir = acoustics.synth_rir(rng, rng.uniform(*rt60_range), fs=FS, direct_delay_s=acoustic_s)
    echo = fftconvolve(played, rir)[:n].astype(np.float32)
    # The reference as the canceller gets it after the host's alignment:
    # ref[t] = far[t - (acoustic - misalignment)].
    shift = np.round((acoustic_s - misalignment_ms(rng, n) / 1000.0) * FS).astype(np.int64)
    src_idx = np.arange(n) - shift
    ok = (src_idx >= 0) & (src_idx < n)
    ref = np.where(ok, far[np.clip(src_idx, 0, n - 1)], 0.0).astype(np.float32)
    if src.rooms and rng.random() < 0.3:
        near_rir = src.rooms.sample(rng)
    else:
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
        if src.noise and rng.random() < 0.6:
            bg, _ = src.noise.sample(rng, n)
        else:
            kinds = noise_mod.TRAIN_NOISE_KINDS
            k = kinds[rng.integers(len(kinds))]
            pool = [corpus.utterance(rng) for _ in range(8)] if k == "babble" else None
            bg = noise_mod.synth_noise(k, n, rng, fs=FS, babble_pool=pool).astype(np.float32)
        bg = _level(bg, rng.uniform(-65, -35))
    m = near_mic + echo + bg
    peak = np.max(np.abs(m))
    g = min(1.0, 0.99 / peak) if peak > 0 else 1.0
    mic, tgt = conditions.to_int16_grid(m * g), (near_mic * g).astype(np.float32)
    # Loss weight per frame: double talk and near-end-only speech count more.
    near_on = _frame_activity(tgt, 10 ** (-55 / 10) * 1.0)
    echo_on = _frame_activity(echo * g, 10 ** (-55 / 10))
    w = 1.0 + (DOUBLE_TALK_WEIGHT - 1.0) * (near_on & echo_on) + (NEAR_ONLY_WEIGHT - 1.0) * (near_on & ~echo_on)
    return mic, conditions.to_int16_grid(np.clip(ref, -1, 1)), tgt, w.astype(np.float32)


def aec_batch(src, seed, batch, seconds, **kw):
    """(mic, ref, target, weight) float32; target is the near-end speech as the microphone picks
    it up, without echo or noise; weight [batch, frames]."""
    rng = np.random.default_rng(seed)
    n = int(seconds * FS) // 1024 * 1024
    out = [np.zeros((batch, n), np.float32) for _ in range(3)] + [np.zeros((batch, n // HOP), np.float32)]
    for b in range(batch):
        for arr, v in zip(out, aec_stream(src, rng, n, **kw)):
            arr[b] = v
    return tuple(out)
