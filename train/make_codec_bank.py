#!/usr/bin/python3
"""A bank of noisy training streams through lossy codecs (ffmpeg), with their
clean targets, for the training loader (conditions.CodecBank): running ffmpeg
for every batch would be too slow.

    make_codec_bank.py --corpus train/work/speech --noise train/work/noise \
        --out train/work/codec [--segments 480] [--jobs 3]

Each segment is one 8.192 s stream of streams.ns_stream (speech, noise and the
capture chain, without a codec), encoded and decoded by ffmpeg with one of
CODECS, aligned back to the sample by cross-correlation with its input; its
target is the clean speech through the same codec (and the same shift).
OUT/train.npz and OUT/val.npz hold noisy (int16), clean (float32) and codec
(the codec of each segment); the val bank is made from the val speakers and
noises. Seeded: a re-run gives the same bank.
"""
import argparse
import os
import subprocess
import sys
import tempfile
from multiprocessing import Pool

import numpy as np
import soundfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import conditions  # noqa: E402
import streams  # noqa: E402

FS = 16000
SEGMENT = 131072               # 8.192 s
# name: (encoder options, container)
CODECS = {
    "g722": (["-c:a", "g722"], "g722"),
    "opus-12k": (["-c:a", "libopus", "-b:a", "12k", "-application", "voip"], "ogg"),
    "opus-24k": (["-c:a", "libopus", "-b:a", "24k", "-application", "voip"], "ogg"),
    "opus-48k": (["-c:a", "libopus", "-b:a", "48k"], "ogg"),
    "mp3-24k": (["-c:a", "libmp3lame", "-b:a", "24k"], "mp3"),
    "mp3-64k": (["-c:a", "libmp3lame", "-b:a", "64k"], "mp3"),
}

_src = {}


def _init(corpus, noise):
    global _src
    _src = {split: streams.Sources(corpus, split, noise) for split in ("train", "val")}


def code(x, codec, tmp):
    opts, container = CODECS[codec]
    wav = os.path.join(tmp, "in.wav")
    enc = os.path.join(tmp, "enc." + container)
    soundfile.write(wav, np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16), FS, subtype="PCM_16")
    q = ["-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
    subprocess.run(["ffmpeg", *q, "-i", wav, *opts, "-f", container, enc], check=True, capture_output=True)
    raw = subprocess.run(["ffmpeg", *q, "-f", container, "-i", enc, "-ac", "1", "-ar", str(FS), "-f", "s16le", "-"],
                         check=True, capture_output=True).stdout
    return np.frombuffer(raw, dtype="<i2").astype(np.float32) / 32768.0


def align(y, x, max_lag=4000):
    """y shifted so that it lines up with x (codec delay removed), cut or padded to len(x)."""
    n = len(x)
    spec = np.fft.rfft(y[:n + max_lag], 2 * (n + max_lag)) * np.conj(np.fft.rfft(x, 2 * (n + max_lag)))
    cc = np.fft.irfft(spec)
    lags = np.concatenate([np.arange(0, max_lag + 1), np.arange(-max_lag, 0)])
    vals = np.concatenate([cc[: max_lag + 1], cc[-max_lag:]])
    lag = int(lags[np.argmax(vals)])
    if lag >= 0:
        z = y[lag: lag + n]
    else:
        z = np.concatenate([np.zeros(-lag, np.float32), y[: n + lag]])
    return np.pad(z, (0, n - len(z))) if len(z) < n else z, lag


def make(job):
    split, k, seed = job
    rng = np.random.default_rng([seed, 0 if split == "train" else 1, k])
    noisy, clean = streams.ns_stream(_src[split], rng, SEGMENT, use_codec=False)
    codec = list(CODECS)[k % len(CODECS)]
    with tempfile.TemporaryDirectory() as tmp:
        coded, lag = align(code(noisy, codec, tmp), noisy)
        # The target is the clean speech through the same codec: a mask cannot undo a codec's
        # changes to the waveform (its phase above all), and asked to, the network learns to
        # attenuate speech.
        coded_clean = code(clean, codec, tmp) if np.any(clean) else clean
        coded_clean = coded_clean[lag: lag + len(clean)] if lag >= 0 else \
            np.concatenate([np.zeros(-lag, np.float32), coded_clean[: len(clean) + lag]])
        coded_clean = np.pad(coded_clean, (0, len(clean) - len(coded_clean)))
    return split, k, conditions.to_int16_grid(coded), coded_clean.astype(np.float32), codec, lag


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--noise", default=None)
    ap.add_argument("--out", required=True)
    ap.add_argument("--segments", type=int, default=480, help="training segments (val: a fifteenth)")
    ap.add_argument("--seed", type=int, default=20261225)
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    jobs = [("train", k, a.seed) for k in range(a.segments)]
    jobs += [("val", k, a.seed) for k in range(max(6, a.segments // 15))]
    results = {"train": [], "val": []}
    with Pool(a.jobs, _init, (a.corpus, a.noise)) as pool:
        for split, k, coded, clean, codec, lag in pool.imap(make, jobs, chunksize=4):
            results[split].append((coded, clean, codec))
    for split, rows in results.items():
        noisy = np.stack([np.clip(np.round(r[0] * 32768), -32768, 32767).astype(np.int16) for r in rows])
        clean = np.stack([r[1].astype(np.float32) for r in rows])
        codecs = np.array([r[2] for r in rows])
        path = os.path.join(a.out, f"{split}.npz")
        np.savez(path + ".part.npz", noisy=noisy, clean=clean, codec=codecs)
        os.replace(path + ".part.npz", path)
        print(f"{path}: {len(rows)} segments of {SEGMENT / FS:.3f} s "
              f"({', '.join(f'{c} {int(np.sum(codecs == c))}' for c in CODECS)})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
