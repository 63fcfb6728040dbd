"""Speech-quality measures of the evaluation, in numpy.

Every function takes the reference (clean) signal first and the signal under
test second, both float arrays of one length at 16 kHz, already aligned.

    si_sdr(clean, out)            scale-invariant signal-to-distortion ratio, dB
    snr(clean, out)               plain signal-to-noise ratio, dB
    segmental_snr(clean, out)     mean of per-frame SNRs, dB
    stoi(clean, out)              short-time objective intelligibility, about 0..1
    erle(mic, out)                echo return loss enhancement, dB
    speech_gain(clean, out)       least-squares gain of out on clean
    convergence_time(mic, out, fs, final_from)   seconds until the ERLE stays within 3 dB of its final value
"""
import numpy as np
from scipy import signal

EPS = np.finfo(np.float64).eps


def _db(num, den):
    """10 log10(num / den), +inf when den is 0 and num is not."""
    if den <= 0.0:
        return np.inf if num > 0.0 else np.nan
    if num <= 0.0:
        return -np.inf
    return 10.0 * np.log10(num / den)


def si_sdr(clean, out):
    """SI-SDR (Le Roux et al. 2019): the zero-mean output split into a scaled
    copy of the zero-mean reference and the rest; +inf for an exact copy."""
    s = np.asarray(clean, np.float64) - np.mean(clean)
    y = np.asarray(out, np.float64) - np.mean(out)
    ss = np.dot(s, s)
    if ss == 0.0:
        return np.nan
    target = (np.dot(y, s) / ss) * s
    return _db(np.dot(target, target), np.sum((y - target) ** 2))


def snr(clean, out):
    """Energy of the reference over the energy of out - clean."""
    s = np.asarray(clean, np.float64)
    return _db(np.dot(s, s), np.sum((np.asarray(out, np.float64) - s) ** 2))


def segmental_snr(clean, out, frame=256, floor_db=-10.0, ceiling_db=35.0, range_db=40.0):
    """Mean SNR over non-overlapping frames of `frame` samples, each clamped to
    [floor_db, ceiling_db], over the frames whose reference energy is within
    range_db of the loudest frame's."""
    s = np.asarray(clean, np.float64)
    y = np.asarray(out, np.float64)
    count = len(s) // frame
    if count == 0:
        return np.nan
    s = s[: count * frame].reshape(count, frame)
    e = y[: count * frame].reshape(count, frame) - s
    energy = np.sum(s ** 2, axis=1)
    if energy.max() <= 0.0:
        return np.nan
    keep = energy > energy.max() * 10.0 ** (-range_db / 10.0)
    err = np.sum(e[keep] ** 2, axis=1)
    with np.errstate(divide="ignore"):
        per_frame = 10.0 * np.log10(energy[keep] / np.maximum(err, 1e-300))
    return float(np.mean(np.clip(per_frame, floor_db, ceiling_db)))


def erle(mic, out):
    """Energy of the microphone signal over the energy of the output."""
    m = np.asarray(mic, np.float64)
    return _db(np.dot(m, m), np.sum(np.asarray(out, np.float64) ** 2))


def speech_gain(clean, out):
    """The gain g minimising |out - g clean|^2: below 1 where speech is removed
    with the noise."""
    s = np.asarray(clean, np.float64)
    ss = np.dot(s, s)
    return float(np.dot(np.asarray(out, np.float64), s) / ss) if ss > 0 else np.nan


def erle_track(mic, out, fs, window_s=0.5, hop_s=0.1, range_db=30.0):
    """(window start times in seconds, ERLE per window in dB) over windows
    whose microphone energy is within range_db of the loudest window's (the
    far end's pauses carry no echo to measure)."""
    m = np.asarray(mic, np.float64)
    y = np.asarray(out, np.float64)
    w, h = int(window_s * fs), int(hop_s * fs)
    starts = np.arange(0, len(m) - w + 1, h)
    if len(starts) == 0:
        return np.zeros(0), np.zeros(0)
    me = np.array([np.dot(m[a: a + w], m[a: a + w]) for a in starts])
    ye = np.array([np.dot(y[a: a + w], y[a: a + w]) for a in starts])
    keep = me > me.max() * 10 ** (-range_db / 10)
    with np.errstate(divide="ignore"):
        track = 10 * np.log10(me[keep] / np.maximum(ye[keep], 1e-300))
    return starts[keep] / fs, track


# Window ERLE above this counts as this much for the convergence time: the
# residual echo is then near -80 dBFS, under a microphone's own noise, and a
# canceller that mutes its output gives windows of exact zeros, whose ERLE
# (thousands of dB) would make "within 3 dB of the final value" mean "silent".
CONVERGED_ERLE_CEILING_DB = 50.0


def convergence_time(mic, out, fs, final_from_s, within_db=3.0, settle_s=1.0,
                     ceiling_db=CONVERGED_ERLE_CEILING_DB):
    """Seconds from the start of mic until the windowed ERLE (erle_track,
    limited to ceiling_db) reaches within within_db of its final value, the
    median window ERLE from final_from_s to the end: the first window that
    does and after which the median of settle_s of windows does too (one
    lucky window is not convergence; the window ERLE of speech varies by
    several dB from window to window, so the median, not every window).
    final_from_s when it gets there only within the final stretch."""
    times, track = erle_track(mic, out, fs)
    track = np.minimum(track, ceiling_db)
    final = track[times >= final_from_s]
    if len(final) == 0:
        return np.nan
    threshold = float(np.median(final)) - within_db
    count = max(int(round(settle_s / 0.1)), 1)  # erle_track's hop
    for i in np.flatnonzero(track >= threshold):
        if times[i] >= final_from_s:
            break
        if np.median(track[i: i + count]) >= threshold:
            return float(times[i])
    return float(final_from_s)


# ---- STOI -------------------------------------------------------------------
# Taal, Hendriks, Heusdens, Jensen, "An algorithm for intelligibility
# prediction of time-frequency weighted noisy speech", IEEE TASLP 19(7), 2011:
# at 10 kHz, 256-sample Hann frames at half overlap zero-padded to 512, frames
# more than 40 dB below the reference's loudest removed, 15 one-third-octave
# bands from 150 Hz, envelopes over segments of 30 frames (384 ms), the
# processed envelope scaled to the reference's energy and clipped at a
# signal-to-distortion ratio of -15 dB, then the correlation of the two
# envelopes averaged over bands and segments.
STOI_FS = 10000
STOI_FRAME = 256
STOI_NFFT = 512
STOI_BANDS = 15
STOI_MIN_HZ = 150.0
STOI_SEGMENT = 30
STOI_BETA_DB = -15.0
STOI_RANGE_DB = 40.0


def _hann(n):
    """The symmetric Hann window without its zero end points (MATLAB's hanning)."""
    return np.hanning(n + 2)[1:-1]


def third_octave_matrix(fs=STOI_FS, nfft=STOI_NFFT, bands=STOI_BANDS, min_hz=STOI_MIN_HZ):
    """[bands, nfft/2 + 1] 0/1 matrix grouping FFT bins into one-third-octave
    bands whose edges are rounded to the nearest bin."""
    f = np.linspace(0, fs, nfft + 1)[: nfft // 2 + 1]
    k = np.arange(bands, dtype=np.float64)
    low = min_hz * 2.0 ** ((2 * k - 1) / 6)
    high = min_hz * 2.0 ** ((2 * k + 1) / 6)
    m = np.zeros((bands, len(f)))
    for i in range(bands):
        lo = np.argmin((f - low[i]) ** 2)
        hi = np.argmin((f - high[i]) ** 2)
        m[i, lo:hi] = 1.0
    return m


def _frames(x, frame, hop):
    starts = range(0, len(x) - frame, hop)
    return np.array([x[i: i + frame] for i in starts]).reshape(-1, frame)


def remove_silent_frames(x, y, range_db=STOI_RANGE_DB, frame=STOI_FRAME, hop=STOI_FRAME // 2):
    """Drops the frames (Hann-windowed, half overlap) whose energy in x is more
    than range_db below x's loudest, in both signals, and overlap-adds the rest."""
    w = _hann(frame)
    xf = _frames(x, frame, hop) * w
    yf = _frames(y, frame, hop) * w
    if len(xf) == 0:
        return x[:0], y[:0]
    energy_db = 20 * np.log10(np.linalg.norm(xf, axis=1) + EPS)
    keep = energy_db > energy_db.max() - range_db
    return _overlap_add(xf[keep], hop), _overlap_add(yf[keep], hop)


def _overlap_add(frames, hop):
    count, frame = frames.shape
    out = np.zeros((count - 1) * hop + frame) if count else np.zeros(0)
    for i in range(count):
        out[i * hop: i * hop + frame] += frames[i]
    return out


def _band_envelopes(x):
    """[bands, frames] one-third-octave magnitudes of the 10 kHz signal x."""
    frames = _frames(x, STOI_FRAME, STOI_FRAME // 2) * _hann(STOI_FRAME)
    spectrum = np.fft.rfft(frames, n=STOI_NFFT, axis=1)
    return np.sqrt(third_octave_matrix() @ (np.abs(spectrum) ** 2).T)


def stoi_from_envelopes(x_bands, y_bands, segment=STOI_SEGMENT, beta_db=STOI_BETA_DB):
    """The intelligibility measure from the band envelopes [bands, frames] of
    the reference and the processed signal: mean over every segment of
    `segment` frames (one per frame position) and every band of the
    correlation of the reference envelope with the processed one, the latter
    scaled to the reference's energy and clipped at (1 + 10^(-beta/20)) times
    the reference."""
    count = x_bands.shape[1] - segment + 1
    if count < 1:
        raise ValueError(f"STOI needs at least {segment} frames of speech, got {x_bands.shape[1]}")
    xs = np.stack([x_bands[:, m: m + segment] for m in range(count)])  # [segments, bands, frames]
    ys = np.stack([y_bands[:, m: m + segment] for m in range(count)])
    scale = np.linalg.norm(xs, axis=2, keepdims=True) / (np.linalg.norm(ys, axis=2, keepdims=True) + EPS)
    yp = np.minimum(ys * scale, xs * (1 + 10 ** (-beta_db / 20)))
    yp = yp - yp.mean(axis=2, keepdims=True)
    xc = xs - xs.mean(axis=2, keepdims=True)
    yp /= np.linalg.norm(yp, axis=2, keepdims=True) + EPS
    xc /= np.linalg.norm(xc, axis=2, keepdims=True) + EPS
    return float(np.sum(xc * yp) / (xs.shape[0] * xs.shape[1]))


def stoi(clean, out, fs=16000):
    """STOI of `out` against `clean` (any rate that resamples to 10 kHz by a ratio)."""
    from fractions import Fraction
    ratio = Fraction(STOI_FS, fs)
    x = signal.resample_poly(np.asarray(clean, np.float64), ratio.numerator, ratio.denominator)
    y = signal.resample_poly(np.asarray(out, np.float64), ratio.numerator, ratio.denominator)
    x, y = remove_silent_frames(x, y)
    return stoi_from_envelopes(_band_envelopes(x), _band_envelopes(y))
