"""The held-out material of the evaluation, made with fixed seeds.

Speech: the held-out speakers of the training corpus (train/work/speech,
split "heldout" of its index.json). Without the corpus, sentences spoken by
espeak-ng and flite, and without those, a synthetic voiced signal: each
labelled as such in the report, since neither is held-out real speech.

Noise: train/noise.py's generators (held-out kinds, and the training kinds when
asked), mixed by its mix_at_snr. Without train/noise.py, white, pink and brown
noise of our own, labelled.

Echo scenes: far-end speech of one held-out speaker through train/acoustics.py's
loudspeaker model and room (rooms that ring longer than any used in training, a
drive of the loudspeaker's non-linearity beyond the training range), near-end
speech of another held-out speaker, in a fixed timeline of far-end-only,
near-end-only and double-talk stretches. Without train/acoustics.py, a room and a
loudspeaker of our own, labelled.
"""
import importlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

import numpy as np
import soundfile as sf
from scipy import signal

FS = 16000
SPEECH_DBFS = -26.0      # active speech level of every clean clip
PEAK_LIMIT = 0.99


def _train_module(path, name):
    """<name>.py of the training scripts in `path`, or None when it is not there."""
    if not os.path.exists(os.path.join(path, name + ".py")):
        return None
    if path not in sys.path:
        sys.path.insert(0, path)
    return importlib.import_module(name)


def active_power(x, frame=160):
    """Mean power over 10 ms frames within 40 dB of the loudest (as train/noise.py
    measures speech, so pauses do not dilute the level)."""
    m = len(x) // frame
    p = np.mean(np.square(x[: m * frame].reshape(m, frame), dtype=np.float64), axis=1)
    keep = p > p.max() * 1e-4
    return float(np.mean(p[keep])) if keep.any() else 0.0


def at_level(x, dbfs):
    p = active_power(x)
    return (x * (10 ** (dbfs / 20) / np.sqrt(p))).astype(np.float32) if p > 0 else x


# ---- speech -----------------------------------------------------------------

@dataclass
class SpeechSource:
    label: str                      # what the report says the speech is
    speakers: dict = field(default_factory=dict)   # name -> list of float32 arrays
    babble: list = field(default_factory=list)     # utterances of training talkers


def _read(path):
    x, fs = sf.read(path, dtype="float32", always_2d=True)
    x = x[:, 0]
    if fs != FS:
        x = signal.resample_poly(x, FS, fs).astype(np.float32)
    return x


def corpus_speech(root, per_speaker=40):
    """Up to per_speaker utterances (a seeded choice) of each held-out speaker."""
    with open(os.path.join(root, "index.json")) as f:
        index = json.load(f)
    by_speaker = {}
    for e in index:
        if e["split"] == "heldout":
            by_speaker.setdefault(e["speaker"], []).append(e["path"])
    rng = np.random.default_rng(5)
    speakers = {}
    for name, paths in sorted(by_speaker.items()):
        chosen = sorted(rng.choice(len(paths), size=min(per_speaker, len(paths)), replace=False))
        speakers[name] = [_read(os.path.join(root, paths[i])) for i in chosen]
    train = [e for e in index if e["split"] == "train"]
    rng = np.random.default_rng(7)
    babble = [_read(os.path.join(root, train[i]["path"]))
              for i in rng.choice(len(train), size=min(12, len(train)), replace=False)]
    names = ", ".join(sorted(speakers))
    return SpeechSource(f"held-out speakers of the training corpus ({names})", speakers, babble)


SENTENCES = (
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "Please call me back when you have a moment to talk about the plan.",
    "A large crowd gathered in the square to hear the evening concert.",
    "She sold seven shells by the sea shore on a bright summer morning.",
    "We will meet at the station at half past nine tomorrow.",
    "Turn the volume down a little, the music is far too loud in here.",
)
TTS_VOICES = (("espeak-ng", "en-us"), ("espeak-ng", "en-gb-scotland"), ("flite", "slt"), ("flite", "rms"))


def tts_speech():
    """Sentences of a few espeak-ng and flite voices, or None without either."""
    speakers = {}
    with tempfile.TemporaryDirectory() as tmp:
        for tool, voice in TTS_VOICES:
            if shutil.which(tool) is None:
                continue
            clips = []
            for i, text in enumerate(SENTENCES):
                path = os.path.join(tmp, f"{voice}-{i}.wav")
                cmd = ([tool, "-v", voice, "-w", path, text] if tool == "espeak-ng"
                       else [tool, "-voice", voice, "-t", text, "-o", path])
                subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                clips.append(_read(path))
            speakers[f"{tool}-{voice}"] = clips
    if not speakers:
        return None
    babble = [c for clips in speakers.values() for c in clips[:2]]
    return SpeechSource("SYNTHETIC speech (espeak-ng/flite; the corpus was not found): "
                        + ", ".join(speakers), speakers, babble)


def voiced_speech(seed=11):
    """Syllable-like bursts of a harmonic signal with moving pitch and formants."""
    rng = np.random.default_rng(seed)
    speakers = {}
    for name, f0 in (("synthetic-low", 110.0), ("synthetic-high", 210.0)):
        clips = []
        for _ in range(4):
            n = int(FS * 2.5)
            t = np.arange(n) / FS
            pitch = f0 * (1 + 0.15 * np.sin(2 * np.pi * rng.uniform(0.5, 2) * t))
            phase = 2 * np.pi * np.cumsum(pitch) / FS
            x = sum(np.sin(h * phase) / h for h in range(1, 30))
            b, a = signal.butter(2, [rng.uniform(300, 800), rng.uniform(1500, 3000)], "bandpass", fs=FS)
            x = signal.lfilter(b, a, x)
            syllables = 0.5 - 0.5 * np.cos(2 * np.pi * rng.uniform(3, 5) * t)
            clips.append((x * syllables ** 2).astype(np.float32))
        speakers[name] = clips
    babble = [c for clips in speakers.values() for c in clips]
    return SpeechSource("SYNTHETIC voiced signal (neither the corpus nor espeak-ng/flite was found)",
                        speakers, babble)


def load_speech(corpus_root):
    if corpus_root and os.path.exists(os.path.join(corpus_root, "index.json")):
        return corpus_speech(corpus_root)
    return tts_speech() or voiced_speech()


def speech_track(clips, n, rng, lead_s=0.25, gap_s=0.25):
    """Utterances in a random (seeded) order with short gaps, n samples."""
    out = np.zeros(n, np.float32)
    pos = int(lead_s * FS)
    order = rng.permutation(len(clips))  # a speaker with one file repeats it
    i = 0
    while pos < n:
        u = clips[order[i % len(order)]]
        i += 1
        u = u[: n - pos]
        out[pos: pos + len(u)] = u
        pos += len(u) + int(gap_s * FS)
    return out


def fill(track, start_s, end_s, clips, rng):
    """Speech laid into [start_s, end_s) of track, faded out at the end."""
    a, b = int(start_s * FS), int(end_s * FS)
    part = speech_track(clips, b - a, rng, lead_s=0.05, gap_s=0.2)
    fade = min(320, b - a)
    part[-fade:] *= np.linspace(1, 0, fade)
    track[a:b] = part


# ---- noise ------------------------------------------------------------------

def _fallback_noise(kind, n, rng):
    slope = {"white": 0.0, "pink": -3.0, "brown": -6.0}[kind]
    spec = np.fft.rfft(rng.standard_normal(n))
    f = np.maximum(np.fft.rfftfreq(n, 1 / FS), 30.0)
    x = np.fft.irfft(spec * (f / 1000.0) ** (slope / (20 * np.log10(2))), n)
    return (x / np.sqrt(np.mean(x ** 2))).astype(np.float32)


class RecordedNoises:
    """The held-out recordings of the recorded-noise corpus
    (train/make_noise.py: index.json with path, package, kind, split), by
    kind. Only split "heldout": packages never used in training or
    checkpoint choice."""

    def __init__(self, root):
        with open(os.path.join(root, "index.json")) as f:
            index = json.load(f)
        self.files, self.packages = {}, {}
        for e in index:
            if e["split"] == "heldout":
                self.files.setdefault(e["kind"], []).append(os.path.join(root, e["path"]))
                self.packages.setdefault(e["kind"], set()).add(e["package"])
        self.kinds = tuple(sorted(self.files))

    def make(self, kind, n, rng):
        """n samples (unit RMS) of one recording of the kind, from a seeded
        start, looped where it is shorter."""
        x, fs = sf.read(self.files[kind][int(rng.integers(len(self.files[kind])))], dtype="float32")
        if fs != FS:
            raise ValueError(f"the recorded-noise corpus is at {fs} Hz, not {FS}")
        start = int(rng.integers(max(len(x) - n, 0) + 1))
        x = np.resize(np.roll(x, -start), n).astype(np.float64)
        rms = np.sqrt(np.mean(x ** 2))
        return (x / rms if rms > 0 else x).astype(np.float32)


class Noises:
    def __init__(self, train_dir, recorded_root=None):
        self.module = _train_module(train_dir, "noise")
        self.recorded_source = None
        if recorded_root and os.path.exists(os.path.join(recorded_root, "index.json")):
            self.recorded_source = RecordedNoises(recorded_root)
        self.recorded = self.recorded_source.kinds if self.recorded_source else ()  # held-out recordings
        if self.module:
            self.heldout = tuple(self.module.HELDOUT_NOISE_KINDS)
            self.train = tuple(self.module.TRAIN_NOISE_KINDS)
            self.label = "train/noise.py (held-out kinds: " + ", ".join(self.heldout) + ")"
        else:
            self.heldout, self.train = (), ("white", "pink", "brown")
            self.label = "FALLBACK white/pink/brown noise (train/noise.py not found; no held-out kinds)"
        if self.recorded_source:
            self.heldout = self.recorded + self.heldout
            self.label += "; held-out recordings: " + ", ".join(
                f"{k} ({', '.join(sorted(self.recorded_source.packages[k]))})" for k in self.recorded)
        else:
            self.label += "; NO recorded-noise corpus (train/make_noise.py's output) was found"

    def kinds(self, which):
        if which == "heldout":
            return self.heldout or self.train
        if which == "train":
            return self.train
        if which == "all":
            return self.heldout + self.train
        return tuple(which.split(","))

    def make(self, kind, n, rng, pool):
        if kind in self.recorded:
            return self.recorded_source.make(kind, n, rng)
        if self.module:
            return self.module.synth_noise(kind, n, rng, fs=FS, babble_pool=pool).astype(np.float32)
        return _fallback_noise(kind, n, rng)

    def mix(self, speech, noise, snr_db):
        if self.module:
            return self.module.mix_at_snr(speech, noise, snr_db)
        gain = np.sqrt(active_power(speech) / (np.mean(noise ** 2) * 10 ** (snr_db / 10)))
        return (speech + gain * noise).astype(np.float32)


# ---- rooms and loudspeakers ---------------------------------------------------

class Acoustics:
    def __init__(self, train_dir):
        self.module = _train_module(train_dir, "acoustics")
        self.label = ("train/acoustics.py" if self.module
                      else "FALLBACK exponential-decay rooms and a tanh loudspeaker (train/acoustics.py not found)")

    def room(self, rng, rt60_s, direct_delay_s):
        if self.module:
            return self.module.synth_rir(rng, rt60_s, fs=FS, direct_delay_s=direct_delay_s)
        n = int(FS * min(1.5 * rt60_s, 3.0))
        t = np.arange(n) / FS
        tail = rng.standard_normal(n) * np.exp(-6.908 * t / rt60_s)   # 60 dB down after rt60_s
        tail[: int(0.003 * FS)] = 0.0
        b, a = signal.butter(1, 4000, "lowpass", fs=FS)
        tail = signal.lfilter(b, a, tail)
        tail *= 1.0 / np.sqrt(np.sum(tail ** 2))                      # reverberant energy = direct
        h = np.zeros(int(direct_delay_s * FS) + n)
        h[int(direct_delay_s * FS):] += tail
        h[int(direct_delay_s * FS)] += 1.0
        return h

    def loudspeaker(self, x, rng, drive, kind):
        """Band limit, then kind "tanh" or "asymmetric" (the half-waves clipped
        differently) at the given drive."""
        if self.module:
            return self.module.loudspeaker(x, rng, drive=drive, kind=kind)
        b, a = signal.butter(2, [150, 7000], "bandpass", fs=FS)
        y = signal.lfilter(b, a, x) * drive
        if kind == "tanh":
            y = np.tanh(y)
        else:
            y = np.where(y >= 0, np.tanh(1.3 * y) / 1.3, np.tanh(0.7 * y) / 0.7)
        return (y / drive).astype(np.float32)


# ---- the material -----------------------------------------------------------

def _limit(*signals):
    """Scales all signals alike so that none peaks above PEAK_LIMIT."""
    peak = max(float(np.max(np.abs(s))) for s in signals)
    g = PEAK_LIMIT / peak if peak > PEAK_LIMIT else 1.0
    return [np.asarray(s * g, np.float32) for s in signals]


def write(path, x):
    sf.write(path, np.asarray(x, np.float32), FS, subtype="PCM_16")


def read(path):
    return sf.read(path, dtype="float64")[0]


# The conditions of real use, each against its reference condition on the
# same clips: noise low-passed at 7 kHz, speech 30 dB quieter (-56 dBFS), the
# mixture as a 48 kHz file (through voxproc); at one SNR over a few kinds.
LOWPASS_HZ = 7000.0
QUIET_DB = -30.0
FILE_RATE = 48000
START_SECONDS = 3.0


def _lowpass(x, hz=LOWPASS_HZ):
    sos = signal.butter(8, hz, "lowpass", fs=FS, output="sos")
    return signal.sosfiltfilt(sos, x).astype(np.float32)


def write_at(path, x, rate):
    sf.write(path, np.asarray(x, np.float32), rate, subtype="PCM_16")


def to_file_rate(x, rate=FILE_RATE):
    """The 16 kHz signal as a file at `rate` (a polyphase sinc interpolation,
    independent of libsoxr, which voxproc converts with)."""
    from fractions import Fraction
    r = Fraction(rate, FS)
    return signal.resample_poly(np.asarray(x, np.float64), r.numerator, r.denominator)


def from_file_rate(x, rate=FILE_RATE):
    from fractions import Fraction
    r = Fraction(FS, rate)
    return signal.resample_poly(np.asarray(x, np.float64), r.numerator, r.denominator)


def speech_from_start(clips, n, rng):
    """A clip whose speech starts at sample 0 (the first sample within 40 dB
    of the peak), as a stream that starts mid-word."""
    track = speech_track(clips, n + FS, rng, lead_s=0.0)
    loud = np.flatnonzero(np.abs(track) > np.max(np.abs(track)) * 0.01)
    start = int(loud[0]) if len(loud) else 0
    return track[start: start + n]


def noise_conditions(speech, noises, kinds, snrs, seconds, seed, folder, extra_kinds=(), extra_snr=5.0):
    """One clean clip per speaker, each mixed with every noise kind at every SNR.
    Returns the conditions, each {group, speaker, noise, snr, clean, noisy}
    (paths). group "noise": these mixtures; "clean": the clean clip (noise
    None); "start": a clip whose speech starts at sample 0 (noise None).
    For each of extra_kinds at extra_snr: "lowpass" (the same noise low-passed
    at LOWPASS_HZ), "quiet" (the same mixture QUIET_DB lower) and "file48"
    (the same mixture as a FILE_RATE file, `noisy`; `noisy16` the 16 kHz one),
    each with `reference`, the index of its full-band 16 kHz -26 dBFS twin."""
    os.makedirs(folder, exist_ok=True)
    conditions = []
    for si, (speaker, clips) in enumerate(sorted(speech.speakers.items())):
        rng = np.random.default_rng([seed, si])
        clean = at_level(speech_track(clips, int(seconds * FS), rng), SPEECH_DBFS)
        clean_path = os.path.join(folder, f"{speaker}_clean.wav")
        write(clean_path, _limit(clean)[0])
        conditions.append(dict(group="clean", speaker=speaker, noise=None, snr=None, clean=clean_path,
                               noisy=clean_path))
        start = at_level(speech_from_start(clips, int(seconds * FS), np.random.default_rng([seed, si, 77])),
                         SPEECH_DBFS)
        start_path = os.path.join(folder, f"{speaker}_start.wav")
        write(start_path, _limit(start)[0])
        conditions.append(dict(group="start", speaker=speaker, noise=None, snr=None, clean=start_path,
                               noisy=start_path))
        # Talkers of the crowd noises: the other speakers' utterances.
        pool = [c for other, cl in speech.speakers.items() if other != speaker for c in cl[:6]] or speech.babble
        for ki, kind in enumerate(kinds):
            for snr in sorted(set(snrs) | ({extra_snr} if kind in extra_kinds else set())):
                rng = np.random.default_rng([seed, si, ki, int(snr * 10) + 1000])
                pool_for_kind = speech.babble if kind == "babble" else pool
                noise = noises.make(kind, len(clean), rng, pool_for_kind)
                noisy = noises.mix(clean, noise, snr)
                c, y = _limit(clean, noisy)
                name = f"{speaker}_{kind}_{snr:g}dB"
                paths = dict(clean=os.path.join(folder, name + "_clean.wav"), noisy=os.path.join(folder, name + ".wav"))
                write(paths["clean"], c)
                write(paths["noisy"], y)
                reference = len(conditions)
                if snr in snrs:
                    conditions.append(dict(group="noise", speaker=speaker, noise=kind, snr=snr, **paths))
                if kind not in extra_kinds or snr != extra_snr:
                    continue
                if snr not in snrs:  # the twin is needed even when the SNR is not reported
                    conditions.append(dict(group="reference", speaker=speaker, noise=kind, snr=snr, **paths))
                low = noises.mix(clean, _lowpass(noise), snr)
                c, y = _limit(clean, low)
                low_paths = dict(clean=os.path.join(folder, name + "_lp_clean.wav"),
                                 noisy=os.path.join(folder, name + "_lp.wav"))
                write(low_paths["clean"], c)
                write(low_paths["noisy"], y)
                conditions.append(dict(group="lowpass", speaker=speaker, noise=kind, snr=snr, reference=reference,
                                       **low_paths))
                quiet = 10 ** (QUIET_DB / 20)
                c, y = _limit(clean, noisy)
                quiet_paths = dict(clean=os.path.join(folder, name + "_quiet_clean.wav"),
                                   noisy=os.path.join(folder, name + "_quiet.wav"))
                write(quiet_paths["clean"], c * quiet)
                write(quiet_paths["noisy"], y * quiet)
                conditions.append(dict(group="quiet", speaker=speaker, noise=kind, snr=snr, reference=reference,
                                       **quiet_paths))
                file_path = os.path.join(folder, name + f"_{FILE_RATE // 1000}k.wav")
                write_at(file_path, np.clip(to_file_rate(y), -1, 1), FILE_RATE)
                conditions.append(dict(group="file48", speaker=speaker, noise=kind, snr=snr, reference=reference,
                                       clean=paths["clean"], noisy=file_path, noisy16=paths["noisy"]))
    return conditions


@dataclass
class EchoScenario:
    name: str
    rt60_s: float
    loudspeaker: str         # kind of non-linearity
    drive: float
    echo_to_near_db: float = 5.0
    direct_delay_s: float = 0.010


# Training used rooms of RT60 0.1-0.6 s and tanh, cubic or no clipping at
# drives 0.5-4; train/acoustics.py keeps its asymmetric clipping for reports.
ECHO_SCENARIOS = (
    EchoScenario("room RT60 0.9 s", 0.9, "tanh", 2.0),
    EchoScenario("room RT60 1.5 s", 1.5, "tanh", 2.0),
    EchoScenario("asymmetric loudspeaker, RT60 0.4 s", 0.4, "asymmetric", 3.0),
)

# Timeline of an echo scene, in seconds: far-end speech 0-9 and 13-30,
# near-end speech 9-19; the parts the report measures follow from it. A
# changing delay changes at ECHO_CHANGE_S, when the far end talks alone again.
ECHO_SECONDS = 30.0
ECHO_FAR_SPANS = ((0.0, 9.0), (13.0, 30.0))
ECHO_NEAR_SPANS = ((9.0, 19.0),)
ECHO_CHANGE_S = 19.0
ECHO_PARTS = {
    "far_start": [(0.0, 9.0)],        # convergence after the start
    "near_only": [(9.0, 13.0)],
    "double_talk": [(13.0, 19.0)],
    "far_late": [(19.0, 30.0)],       # convergence after a change
    "converged": [(26.0, 30.0)],      # ERLE after convergence
}

# The delay from the reference to the loudspeaker's sound (the host's audio
# buffers and devices), on top of the room's direct path: fixed delays and
# one that changes mid-stream, as when a device or buffer size changes.
ECHO_DELAYS_MS = (0, 40, 80, 150, 300, 500)
ECHO_CHANGE_MS = (60, 180)


def delay_schedules(delays_ms=ECHO_DELAYS_MS, change=True, change_s=ECHO_CHANGE_S):
    """(label, [(from seconds, delay ms), ...]) for each delay and the change."""
    out = [(f"{d} ms", [(0.0, d)]) for d in delays_ms]
    if change:
        a, b = ECHO_CHANGE_MS
        out.append((f"{a}→{b} ms at {change_s:g} s", [(0.0, a), (change_s, b)]))
    return out


def delayed(x, schedule):
    """x[n - d(n)] with d(n) the schedule's delay at sample n (zeros before
    the start): where the delay grows, a stretch of x is heard again, as
    when a host's buffer grows."""
    n = np.arange(len(x))
    d = np.zeros(len(x), np.int64)
    for at_s, ms in schedule:
        d[int(round(at_s * FS)):] = int(round(ms * FS / 1000))
    src = n - d
    return np.where(src >= 0, x[np.clip(src, 0, len(x) - 1)], 0).astype(np.float32)


def echo_pairs(speech):
    """(far, near) speaker pairs: the two held-out speakers with the most
    speech, each in either role."""
    ranked = sorted(speech.speakers, key=lambda s: -sum(len(c) for c in speech.speakers[s]))
    if len(ranked) < 2:
        return [(ranked[0], ranked[0])]
    return [(ranked[0], ranked[1]), (ranked[1], ranked[0])]


def echo_conditions(speech, acoustics, scenarios, seed, folder, seconds=ECHO_SECONDS, schedules=None):
    """Each scenario for each speaker pair and delay schedule: mic, ref (as the
    host hands it), ref_aligned (delayed by the true delay, the oracle's
    alignment) and near (the target) paths, the parts of the timeline and the
    schedule; plus one near-end-only stream per near speaker."""
    os.makedirs(folder, exist_ok=True)
    scale = seconds / ECHO_SECONDS
    parts = {k: [(a * scale, b * scale) for a, b in v] for k, v in ECHO_PARTS.items()}
    if schedules is None:
        schedules = delay_schedules(change_s=ECHO_CHANGE_S * scale)
    n = int(seconds * FS)
    conditions = []
    for pi, (far_speaker, near_speaker) in enumerate(echo_pairs(speech)):
        for ci, sc in enumerate(scenarios):
            rng = np.random.default_rng([seed, 100 + pi, ci])
            far = np.zeros(n, np.float32)
            near = np.zeros(n, np.float32)
            for a, b in ECHO_FAR_SPANS:
                fill(far, a * scale, b * scale, speech.speakers[far_speaker], rng)
            for a, b in ECHO_NEAR_SPANS:
                fill(near, a * scale, b * scale, speech.speakers[near_speaker], rng)
            far = at_level(far, -20.0)
            near = at_level(near, SPEECH_DBFS)
            played = acoustics.loudspeaker(far, rng, sc.drive, sc.loudspeaker)
            room = acoustics.room(rng, sc.rt60_s, sc.direct_delay_s)
            # One echo level for every delay of a scene: that of the delay 0.
            echo0 = signal.fftconvolve(played, room)[:n]
            gain = np.sqrt(active_power(near) / active_power(echo0) * 10 ** (sc.echo_to_near_db / 10))
            for di, (label, schedule) in enumerate(schedules):
                echo = gain * signal.fftconvolve(delayed(played, schedule), room)[:n]
                mic, near_t, ref, ref_aligned = _limit(near + echo, near, far, delayed(far, schedule))
                name = f"{far_speaker}_to_{near_speaker}_{ci}_d{di}"
                paths = {k: os.path.join(folder, f"{name}_{k}.wav") for k in ("mic", "ref", "ref_aligned", "near")}
                write(paths["mic"], mic)
                write(paths["ref"], ref)
                write(paths["ref_aligned"], ref_aligned)
                write(paths["near"], near_t)
                conditions.append(dict(scenario=sc.name, delay=label, schedule=schedule, far_speaker=far_speaker,
                                       near_speaker=near_speaker, parts=parts, **paths))
    for near_speaker in sorted({c["near_speaker"] for c in conditions}):
        rng = np.random.default_rng([seed, 200, sorted(speech.speakers).index(near_speaker)])
        near = at_level(speech_track(speech.speakers[near_speaker], int(min(seconds, 10.0) * FS), rng),
                        SPEECH_DBFS)
        near = _limit(near)[0]
        paths = {k: os.path.join(folder, f"{near_speaker}_nearonly_{k}.wav") for k in ("mic", "ref", "near")}
        write(paths["mic"], near)
        write(paths["near"], near)
        write(paths["ref"], np.zeros_like(near))
        paths["ref_aligned"] = paths["ref"]
        conditions.append(dict(scenario="near-end only stream", delay=None, schedule=[(0.0, 0)], far_speaker=None,
                               near_speaker=near_speaker, parts=None, **paths))
    return conditions
