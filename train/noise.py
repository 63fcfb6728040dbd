"""Synthetic noises for training and reporting, and mixing at a given SNR.

    x = synth_noise("pink", n, rng)                    unit-RMS float32, n samples at 16 kHz
    x = synth_noise("babble", n, rng, babble_pool=[speech arrays of training speakers])
    y = mix_at_snr(speech, x, snr_db)

TRAIN_NOISE_KINDS are drawn from while training. HELDOUT_NOISE_KINDS are for reports only: "cafe"
(babble of held-out talkers with dish clatter) and "street" (traffic rumble, passing vehicles and
horns) are never generated for training, so a report on them measures noise the network has not met.
Everything is vectorised (FFT shaping, lfilter): the loader calls these every batch.
"""

import numpy as np
from scipy import signal

FS = 16000

TRAIN_NOISE_KINDS = ("white", "pink", "brown", "varying", "hum", "fan", "engine", "clicks",
                     "keyboard", "babble", "music")
HELDOUT_NOISE_KINDS = ("cafe", "street")


def _unit_rms(x):
    rms = np.sqrt(np.mean(np.square(x, dtype=np.float64)))
    return (x / rms if rms > 0 else x).astype(np.float32)


def _shaped(n, rng, slope_db_per_oct, fs=FS):
    """Gaussian noise with a power spectrum falling slope_db_per_oct per octave (0 = white)."""
    spec = np.fft.rfft(rng.standard_normal(n))
    # Flat below 30 Hz: a steep slope would otherwise put most of the power in a sub-audio drift.
    f = np.maximum(np.fft.rfftfreq(n, 1 / fs), 30.0)
    gain = (f / 1000.0) ** (slope_db_per_oct / (20 * np.log10(2)))
    return np.fft.irfft(spec * gain, n)


def _white(n, rng, fs):
    return _shaped(n, rng, rng.uniform(-1.5, 1.5), fs)


def _pink(n, rng, fs):
    return _shaped(n, rng, -3.0 + rng.uniform(-1.5, 1.5), fs)


def _brown(n, rng, fs):
    x = _shaped(n, rng, -6.0 + rng.uniform(-1.5, 1.5), fs)
    # A little high-passing keeps the rumble from being all below 20 Hz.
    b, a = signal.butter(1, rng.uniform(20, 80), "highpass", fs=fs)
    return signal.lfilter(b, a, x)


def _smooth_random(shape, rng, smooth):
    """Random field smoothed along each axis by a moving average of the given lengths."""
    z = rng.standard_normal(shape)
    for axis, length in enumerate(smooth):
        if length > 1:
            k = np.ones(length) / np.sqrt(length)
            z = signal.fftconvolve(z, k.reshape([-1 if i == axis else 1 for i in range(z.ndim)]),
                                   mode="same")
    return z


def _stft_noise(envelope_db, n, rng, nfft=512, hop=256):
    """Noise whose short-time spectrum follows envelope_db [bins, frames] (Hann overlap-add)."""
    bins, frames = envelope_db.shape
    spec = (rng.standard_normal((bins, frames)) + 1j * rng.standard_normal((bins, frames)))
    spec *= 10 ** (envelope_db / 20)
    _, x = signal.istft(spec, nperseg=nfft, noverlap=nfft - hop, boundary=True)
    return x[:n] if len(x) >= n else np.pad(x, (0, n - len(x)))


def _varying(n, rng, fs):
    """Band noise whose spectral shape drifts over seconds (air conditioning, wind, traffic hiss)."""
    hop = 256
    frames = n // hop + 3
    bins = 257
    drift = _smooth_random((bins, frames), rng, (int(rng.integers(20, 60)), int(rng.integers(30, 120))))
    drift *= rng.uniform(4, 12) / (np.std(drift) + 1e-9)
    tilt = rng.uniform(-12, 3) * np.log2(np.maximum(np.arange(bins), 1) / 16.0)[:, None]
    return _stft_noise(drift + tilt, n, rng, 512, hop)


def _harmonics(n, rng, f0, count, decay, fs, jitter=0.002):
    """Sum of harmonics of f0 (which may be an array per sample) with random phases."""
    wander = 1 + jitter * _smooth_random((n,), rng, (int(fs * 0.5),)) / np.sqrt(fs * 0.5)
    phase0 = 2 * np.pi * np.cumsum(np.broadcast_to(f0, (n,)) * wander) / fs
    x = np.zeros(n)
    for h in range(1, count + 1):
        if np.max(f0) * h >= fs / 2 - 200:
            break
        amp = rng.uniform(0.3, 1.0) * h ** (-decay)
        x += amp * np.sin(h * phase0 + rng.uniform(0, 2 * np.pi))
    return x


def _hum(n, rng, fs):
    f0 = rng.choice([50.0, 60.0, rng.uniform(40, 400)])
    x = _harmonics(n, rng, f0, int(rng.integers(3, 25)), rng.uniform(0.3, 1.5), fs)
    return x + rng.uniform(0, 0.1) * _pink(n, rng, fs) * np.std(x)


def _fan(n, rng, fs):
    """Low-passed broadband air noise plus the blade-pass tone, slowly wavering in level."""
    b, a = signal.butter(2, rng.uniform(600, 3000), "lowpass", fs=fs)
    air = signal.lfilter(b, a, rng.standard_normal(n))
    tone = _harmonics(n, rng, rng.uniform(60, 320), int(rng.integers(2, 8)), 1.0, fs)
    sway = 1 + 0.2 * np.sin(2 * np.pi * rng.uniform(0.1, 1.0) * np.arange(n) / fs)
    air, tone = air / np.std(air), tone / (np.std(tone) + 1e-12)
    return (air + rng.uniform(0.1, 0.8) * tone) * sway


def _engine(n, rng, fs):
    """Firing harmonics whose frequency follows a slow rpm curve, with filtered rumble."""
    rpm_curve = _smooth_random((n // 800 + 2,), rng, (8,))
    rpm_curve = np.interp(np.arange(n) / 800, np.arange(len(rpm_curve)), rpm_curve)
    f0 = rng.uniform(25, 90) * (1 + 0.25 * np.tanh(rpm_curve))
    x = _harmonics(n, rng, f0, int(rng.integers(6, 30)), rng.uniform(0.4, 1.2), fs)
    rumble = _brown(n, rng, fs)
    x, rumble = x / (np.std(x) + 1e-12), rumble / np.std(rumble)
    return x + rng.uniform(0.2, 1.0) * rumble


def _decaying_bursts(n, rng, fs, times_s, burst_s, lo_hz, hi_hz, levels):
    """Short bursts of band noise with exponential decay, placed at the given times."""
    x = np.zeros(n)
    length = max(int(burst_s * fs), 8)
    env = np.exp(-np.arange(length) / (length / 5))
    for t, lev in zip(times_s, levels):
        start = int(t * fs)
        if start >= n:
            continue
        burst = rng.standard_normal(length) * env * lev
        end = min(start + length, n)
        x[start:end] += burst[: end - start]
    b, a = signal.butter(2, [lo_hz, min(hi_hz, fs / 2 - 100)], "bandpass", fs=fs)
    return signal.lfilter(b, a, x)


def _clicks(n, rng, fs):
    dur = n / fs
    count = max(int(rng.uniform(0.5, 8) * dur), 1)
    times = np.sort(rng.uniform(0, dur, count))
    x = _decaying_bursts(n, rng, fs, times, rng.uniform(0.001, 0.006), rng.uniform(200, 2000),
                         rng.uniform(4000, 7900), rng.uniform(0.2, 1.0, count))
    return x + 1e-3 * np.std(x) * rng.standard_normal(n)


def _keyboard(n, rng, fs):
    """Typing: key strokes at 3-9 per second in bursts of words, each a press and a release."""
    dur = n / fs
    rate = rng.uniform(3, 9)
    gaps = rng.exponential(1 / rate, int(dur * rate * 2) + 4)
    gaps += (rng.random(len(gaps)) < 0.15) * rng.uniform(0.3, 1.2, len(gaps))   # pauses between words
    press = np.cumsum(gaps)
    press = press[press < dur]
    release = press + rng.uniform(0.05, 0.12, len(press))
    times = np.concatenate([press, release])
    levels = np.concatenate([rng.uniform(0.5, 1.0, len(press)), rng.uniform(0.1, 0.4, len(press))])
    x = _decaying_bursts(n, rng, fs, times, rng.uniform(0.008, 0.025), rng.uniform(300, 1500),
                         rng.uniform(5000, 7900), levels)
    return x + 0.01 * np.std(x) * _pink(n, rng, fs)


def _talkers(n, rng, pool, count):
    """Sum of `count` different utterances, each looped from a random start, at random levels."""
    if not pool:
        raise ValueError("babble needs babble_pool: a list of speech arrays")
    picks = rng.choice(len(pool), size=min(count, len(pool)), replace=False)
    x = np.zeros(n)
    for i in picks:
        s = np.asarray(pool[i], dtype=np.float64)
        s = s / (np.sqrt(np.mean(s ** 2)) + 1e-12)
        reps = int(np.ceil((n + len(s)) / len(s)))
        start = int(rng.integers(0, len(s)))
        x += np.tile(s, reps)[start: start + n] * 10 ** (rng.uniform(-6, 3) / 20)
    return x


def _babble(n, rng, fs, pool):
    return _talkers(n, rng, pool, int(rng.integers(3, 9)))


def _music(n, rng, fs):
    """Chord progressions of harmonic notes with attack-decay envelopes (radio or hold music)."""
    x = np.zeros(n)
    t = 0
    root = rng.uniform(45, 60)            # MIDI note of the key
    chord_shapes = ([0, 4, 7], [0, 3, 7], [0, 4, 7, 11], [0, 3, 7, 10], [0, 5, 7])
    degrees = (0, 5, 7, 9, 2, 4)
    decay = rng.uniform(1.0, 6.0)
    while t < n:
        length = int(rng.uniform(0.25, 1.2) * fs)
        seg = min(length, n - t)
        tt = np.arange(seg) / fs
        env = (1 - np.exp(-tt / 0.01)) * np.exp(-tt * decay / (length / fs))
        base = root + degrees[rng.integers(len(degrees))]
        shape = chord_shapes[rng.integers(len(chord_shapes))]
        notes = [base + s for s in shape] + ([base - 12] if rng.random() < 0.6 else [])
        chord = np.zeros(seg)
        for m in notes:
            f = 440.0 * 2 ** ((m - 69) / 12)
            for h in range(1, 9):
                if f * h > fs / 2 - 200:
                    break
                chord += h ** (-rng.uniform(1.0, 2.0)) * np.sin(2 * np.pi * f * h * tt + rng.uniform(0, 6.3))
        x[t: t + seg] += chord * env
        t += length
    return x


def _clatter(n, rng, fs, per_second):
    """Dish and cutlery hits: bundles of inharmonic, quickly damped high partials."""
    dur = n / fs
    x = np.zeros(n)
    count = max(int(per_second * dur * rng.uniform(0.5, 1.5)), 1)
    for start in (rng.uniform(0, dur, count) * fs).astype(int):
        length = min(int(rng.uniform(0.05, 0.4) * fs), n - start)
        tt = np.arange(length) / fs
        hit = np.zeros(length)
        for _ in range(int(rng.integers(3, 8))):
            hit += np.sin(2 * np.pi * rng.uniform(1500, 7500) * tt + rng.uniform(0, 6.3)) \
                   * np.exp(-tt * rng.uniform(15, 80))
        x[start: start + length] += hit * rng.uniform(0.3, 1.5)
    return x


def _cafe(n, rng, fs, pool):
    babble = _unit_rms(_talkers(n, rng, pool, int(rng.integers(6, 13))))
    clatter = _clatter(n, rng, fs, rng.uniform(0.5, 3))
    clatter = clatter / (np.sqrt(np.mean(clatter ** 2)) + 1e-12)
    room = _unit_rms(_pink(n, rng, fs))
    return babble + rng.uniform(0.2, 0.6) * clatter + 0.2 * room


def _street(n, rng, fs):
    """Traffic: low rumble, vehicles passing with a swelling band of tyre noise, now and then a horn."""
    dur = n / fs
    rumble = _unit_rms(_brown(n, rng, fs))
    t = np.arange(n) / fs
    passes = np.zeros(n)
    for centre in rng.uniform(-2, dur + 2, max(int(dur / rng.uniform(1.5, 5)), 1)):
        width = rng.uniform(0.8, 3.0)
        lo = rng.uniform(200, 600)
        b, a = signal.butter(2, [lo, lo * rng.uniform(4, 10)], "bandpass", fs=fs)
        swell = 1 / (1 + ((t - centre) / width) ** 2)
        passes += signal.lfilter(b, a, rng.standard_normal(n)) * swell
    passes = passes / (np.sqrt(np.mean(passes ** 2)) + 1e-12)
    horns = np.zeros(n)
    if rng.random() < 0.5:
        start = int(rng.uniform(0, max(dur - 0.5, 0.01)) * fs)
        length = min(int(rng.uniform(0.2, 0.8) * fs), n - start)
        horn = _harmonics(length, rng, rng.uniform(300, 500), 10, 0.8, fs)
        horns[start: start + length] = horn / (np.std(horn) + 1e-12)
    return rumble + rng.uniform(0.5, 1.5) * passes + rng.uniform(0.3, 1.0) * horns


_KINDS = {
    "white": _white, "pink": _pink, "brown": _brown, "varying": _varying, "hum": _hum,
    "fan": _fan, "engine": _engine, "clicks": _clicks, "keyboard": _keyboard, "music": _music,
    "street": _street,
}


def synth_noise(kind, n, rng, fs=FS, babble_pool=None):
    """n samples of unit-RMS noise of the given kind (babble and cafe draw talkers from babble_pool)."""
    if n <= 0:
        raise ValueError("n must be positive")
    if kind == "babble":
        x = _babble(n, rng, fs, babble_pool)
    elif kind == "cafe":
        x = _cafe(n, rng, fs, babble_pool)
    elif kind in _KINDS:
        x = _KINDS[kind](n, rng, fs)
    else:
        raise ValueError(f"unknown noise kind {kind!r}; known: "
                         f"{', '.join(TRAIN_NOISE_KINDS + HELDOUT_NOISE_KINDS)}")
    return _unit_rms(np.asarray(x, dtype=np.float64))


def _active_power(x, frame=160):
    """Mean power over 10 ms frames within 40 dB of the loudest (pauses do not dilute the level)."""
    m = len(x) // frame
    if m == 0:
        return float(np.mean(np.square(x, dtype=np.float64)))
    p = np.mean(np.square(x[: m * frame].reshape(m, frame), dtype=np.float64), axis=1)
    keep = p > p.max() * 1e-4
    return float(np.mean(p[keep])) if keep.any() else 0.0


def mix_at_snr(speech, noise, snr_db, return_noise=False):
    """speech + noise scaled so that active speech power over noise power is snr_db.

    The noise is looped or cut to the speech's length. With return_noise, also returns the scaled
    noise as added (the training target needs the clean part, the report the noise part).
    """
    speech = np.asarray(speech, dtype=np.float32)
    noise = np.asarray(noise, dtype=np.float32)
    if len(noise) == 0:
        raise ValueError("empty noise")
    if len(noise) < len(speech):
        noise = np.tile(noise, int(np.ceil(len(speech) / len(noise))))
    noise = noise[: len(speech)]
    ps = _active_power(speech)
    pn = float(np.mean(np.square(noise, dtype=np.float64)))
    gain = np.sqrt(ps / (pn * 10 ** (snr_db / 10))) if pn > 0 and ps > 0 else 0.0
    scaled = (noise * gain).astype(np.float32)
    mix = speech + scaled
    return (mix, scaled) if return_noise else mix
