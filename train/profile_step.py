#!/usr/bin/python3
"""Times the parts of a training step: making a batch, the features, and the
optimiser steps over its windows, on each state path.

    /usr/bin/python3 train/profile_step.py --task ns --corpus train/work/speech --threads 4 \
        [--noise train/work/noise] [--batch 32 --seconds 16.384 --window 256] [--repeats 3]

Prints seconds per batch for each part and optimiser steps per second (one
step per window) for the per-call state path (16-bit simulation) and the
fused float path.
"""
import argparse
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import streams  # noqa: E402
import tasks  # noqa: E402
import train  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--task", choices=list(tasks.TASKS), default="ns")
    ap.add_argument("--synthesis", default=None)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--noise", default=None)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=16.384)
    ap.add_argument("--window", type=int, default=256)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    task = tasks.for_name(a.task, a.synthesis or ("full" if a.task == "ns" else None))
    torch.set_num_threads(a.threads)
    data_src = streams.Sources(a.corpus, "train", a.noise)
    t0 = time.time()
    batches = [task.training_batch(data_src, 100 + k, a.batch, a.seconds) for k in range(a.repeats)]
    make_s = (time.time() - t0) / a.repeats
    model = task.network()
    opt = torch.optim.Adam(model.parameters(), lr=1e-4)
    print(f"batch of {a.batch} x {a.seconds} s, window {a.window} frames, {a.threads} threads")
    print(f"making a batch (one worker): {make_s:.2f} s")
    for fused in ([False, True] if task.has_float_path else [False]):
        for int16 in (([True, False] if task.has_float_path else [True]) if not fused else [False]):
            times = []
            steps = 0
            for d in batches:
                t = time.time()
                train.stream_loss(model, task, d, int16, a.window, True, opt, fused=fused)
                times.append(time.time() - t)
                steps += -(-d[0].shape[1] // 128 // a.window)
            per = np.mean(times[1:] if len(times) > 1 else times)
            name = "fused float path" if fused else ("per-call 16-bit path" if int16 else "per-call float path")
            print(f"{name}: {per:.2f} s per batch, {steps / len(batches) / per:.2f} optimiser steps/s")


if __name__ == "__main__":
    main()
