#!/usr/bin/python3
"""How much of clean speech a noise-suppression model gives back: the SNR of
its output spectrum against the clean input, per source of the corpus and
level, on the 16-bit path from the library's starting state. A quick guard
while training (the evaluation in eval/ is the report).

    /usr/bin/python3 train/clean_check.py --corpus train/work/speech \
        models/ns_full.vxm train/checkpoints/ns_full/checkpoint.pt [--split heldout]

One line per source: for each level (-18, -40, -60 dBFS) the SNR in dB of
each model in turn; the last line the median over sources.
"""
import argparse
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import export  # noqa: E402
import streams  # noqa: E402
import tasks  # noqa: E402
import train  # noqa: E402

LEVELS_DBFS = (-18, -40, -60)
SAMPLES = 131072          # 8.2 s per source


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("models", nargs="+", help="model files or checkpoints")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--split", default="heldout", choices=["train", "val", "heldout"])
    ap.add_argument("--threads", type=int, default=2)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    models = [export.load_checkpoint(m) for m in a.models]
    corpus = streams.Corpus(a.corpus, a.split)
    print(f"clean speech SNR (dB) at {', '.join(str(v) for v in LEVELS_DBFS)} dBFS; models: "
          + ", ".join(a.models))
    table = []
    for source in sorted({e["source"] for e in corpus.items}):
        idx = [i for i, e in enumerate(corpus.items) if e["source"] == source][:12]
        x = np.concatenate([corpus.audio[i].astype(np.float32) / 32768 for i in idx])[:SAMPLES]
        x = np.pad(x, (0, SAMPLES - len(x)))
        row = []
        for level in LEVELS_DBFS:
            s = (x * 10 ** ((level + 26) / 20)).astype(np.float32)      # the corpus is at -26 dBFS
            y = (np.round(s * 32768) / 32768).astype(np.float32)
            for model, ck in models:
                with torch.no_grad():
                    row.append(train.clean_speech_snr_db(model, tasks.NoiseSuppressor(ck["synthesis"]),
                                                         (y[None], s[None])))
        table.append(row)
        print(f"{source:32s} " + " ".join(f"{v:6.1f}" for v in row), flush=True)
    print(f"{'median':32s} " + " ".join(f"{v:6.1f}" for v in np.median(np.array(table), axis=0)))


if __name__ == "__main__":
    main()
