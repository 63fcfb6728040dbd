"""Trains a mask network through the library's own arithmetic.

    /usr/bin/python3 train/train.py --task ns --synthesis designed \
        --corpus train/work/speech --work train/work/ns_designed --minutes 150 --threads 7

Every stream starts from the library's starting state, and the state passes
from one 8-frame block call to the next as the library passes it: on the
16-bit paths quantised (h in Q15, c in Q5 for the noise suppressor, Q4 for the
echo canceller, saturating; the echo canceller scales h by 32767) with the
cell state divided by 1024 (noise suppressor, calls 125, 249, ...) or 2048
(echo canceller, every 250th call); on the noise suppressor's float path
unquantised from its float tables. Quantisation passes gradients straight
through. Streams are cut into windows for back-propagation, the state carried
across them. The loss is taken on the spectrum the library's synthesis
rebuilds from the mask.

Resumable: the checkpoint in --work is written every few minutes and read at
start; --minutes bounds the total training time across sittings.
"""
import argparse
import json
import math
import multiprocessing as mp
import os
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsp  # noqa: E402
import libtables  # noqa: E402
import network  # noqa: E402
import streams  # noqa: E402

_C = libtables.CONTRACT  # the libraries' tensor contract (common/nn_contract.h)

CALL_FRAMES = network.FRAMES_PER_CALL


# State between block calls ----------------------------------------------------

def _ste(x, q):
    return x + (q - x).detach()


class StatePath:
    """How one library path stores the recurrent state between block calls."""

    def __init__(self, task, int16):
        self.task, self.int16 = task, int16
        if task == "ns" and not int16:
            h, c = libtables.start_state_float()
        else:
            hi, ci = libtables.start_state_int16()
            net = "kNs" if task == "ns" else "kAec"
            h = hi.astype(np.float32) / 2.0 ** _C[net + "HiddenFracBits"]
            c = ci.astype(np.float32) / 2.0 ** _C[net + "CellFracBits"]
        self.h0, self.c0 = torch.from_numpy(h), torch.from_numpy(c)

    def start(self, batch):
        return network.state_from_flat(self.h0.expand(batch, -1), self.c0.expand(batch, -1))

    def store(self, state, call_number):
        """The state the next call receives, after call number call_number (1-based)."""
        if not self.int16:
            return state
        h, c = state
        # The engine reads each state with its descriptor's fractional bits;
        # the libraries store it with their own scale, which can differ.
        if self.task == "ns":
            period = _C["kNsRescalePeriod"]  # the counter restarts at 0 after each
            rescale = call_number >= period and (call_number - period) % (period - 1) == 0
            h_scale, c_frac = _C["kNsHiddenScale"], _C["kNsCellScale"]
            c_scale = _C["kNsCellRescale"] if rescale else c_frac
            h_frac = 2.0 ** _C["kNsHiddenFracBits"]
        else:
            rescale = call_number % _C["kAecRescalePeriod"] == 0
            h_scale, c_frac = _C["kAecHiddenScale"], _C["kAecCellScale"]
            c_scale = _C["kAecCellRescale"] if rescale else c_frac
            h_frac = 2.0 ** _C["kAecHiddenFracBits"]
        hq = torch.round(h * h_scale).clamp(-32768, 32767) / h_frac
        cq = torch.round(c * c_scale).clamp(-32768, 32767) / c_frac
        return _ste(h * (h_scale / h_frac), hq), _ste(c * (c_scale / c_frac), cq)


def run_stream_window(model, x, state, path, first_call):
    """Runs the network over x [batch, frames, features] call by call; returns
    logits and the state after the last call."""
    outs = []
    for k in range(x.shape[1] // CALL_FRAMES):
        y, state = model(x[:, k * CALL_FRAMES:(k + 1) * CALL_FRAMES], state)
        state = path.store(state, first_call + k + 1)
        outs.append(y)
    return torch.cat(outs, dim=1), state


# Data ---------------------------------------------------------------------

_corpus = None


def _worker_init(corpus_root, split):
    global _corpus
    torch.set_num_threads(1)
    _corpus = streams.Corpus(corpus_root, split)


def _make_batch(job):
    task, seed, batch, seconds, kw = job
    if task == "ns":
        return streams.ns_batch(_corpus, seed, batch, seconds, **kw)
    return streams.aec_batch(_corpus, seed, batch, seconds, **kw)


def features_and_target(task, synthesis, data, int16):
    if task == "ns":
        noisy, clean = (torch.from_numpy(a) for a in data)
        Y, S = dsp.stft(noisy), dsp.stft(clean)
        x, c = dsp.ns_features(Y, int16_path=int16)
        return x, (Y, c), S
    mic, ref, tgt = (torch.from_numpy(a) for a in data)
    M, R, S = dsp.stft(mic), dsp.stft(ref), dsp.stft(tgt)
    return dsp.aec_features(M, R), (M,), S


def synthesise(task, synthesis, logits, side):
    mask = torch.sigmoid(logits)
    if task == "ns":
        Y, c = side
        return dsp.ns_synthesis(mask, Y, c, synthesis)
    return dsp.aec_synthesis(mask, side[0])


def stream_loss(model, task, synthesis, data, int16, window_frames, train=True, opt=None,
                clip=1.0):
    """Loss over whole streams, window by window with the state carried; with an
    optimiser, one step per window."""
    x, side, S = features_and_target(task, synthesis, data, int16)
    path = StatePath(task, int16)
    state = path.start(x.shape[0])
    total, count = 0.0, 0
    for w0 in range(0, x.shape[1], window_frames):
        w1 = min(x.shape[1], w0 + window_frames)
        logits, state = run_stream_window(model, x[:, w0:w1], state, path, w0 // CALL_FRAMES)
        out = synthesise(task, synthesis, logits,
                         tuple(s[:, w0:w1] for s in side))
        loss = dsp.training_loss(out, S[:, w0:w1], side[0][:, w0:w1])
        if train:
            opt.zero_grad()
            loss.backward()
            norm = torch.nn.utils.clip_grad_norm_(model.parameters(), clip)
            # A window whose loss or gradient is not finite teaches nothing and
            # would poison Adam's moments: skip it.
            if torch.isfinite(loss) and torch.isfinite(norm):
                opt.step()
            else:
                state = path.start(x.shape[0])
        state = tuple(s.detach() for s in state)
        total += loss.item() * (w1 - w0)
        count += w1 - w0
    return total / count


# Main ----------------------------------------------------------------------

def feature_statistics(task, synthesis, data):
    x, _, _ = features_and_target(task, synthesis, data, True)
    x = x.reshape(-1, x.shape[-1])
    return x.mean(0), x.std(0)


def learning_rate(args, fraction):
    if fraction < 0.6:
        return args.lr
    if fraction < 0.85:
        return args.lr * 0.5
    return args.lr * 0.2


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", choices=["ns", "aec"], required=True)
    ap.add_argument("--synthesis", choices=["designed", "full", "none"], default=None)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--work", required=True, help="checkpoints and logs")
    ap.add_argument("--minutes", type=float, default=150.0, help="total training time")
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=16.384, help="stream length")
    ap.add_argument("--window", type=int, default=256, help="frames per back-propagation window")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--float-share", type=float, default=0.25,
                    help="share of batches run as the noise suppressor's float path")
    ap.add_argument("--init", help="start from this model file (e.g. a committed one on a new "
                    "machine) when --work holds no checkpoint")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--checkpoint-minutes", type=float, default=4.0)
    ap.add_argument("--val-every", type=int, default=40, help="batches between validations")
    args = ap.parse_args()
    synthesis = args.synthesis or ("designed" if args.task == "ns" else "none")
    if (args.task == "aec") != (synthesis == "none"):
        ap.error("the echo canceller has one synthesis (none); the noise suppressor designed or full")

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)
    ckpt_path = os.path.join(args.work, "checkpoint.pt")
    log = open(os.path.join(args.work, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    model = network.MaskNet(args.task)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    progress = {"batch": 0, "trained_seconds": 0.0, "best_val": math.inf, "history": []}

    val_corpus = streams.Corpus(args.corpus, "val")
    val_jobs = [(args.task, 10_000 + i, 8, args.seconds, {}) for i in range(2)]
    _worker_init(args.corpus, "val")
    val_data = [_make_batch(j) for j in val_jobs]
    torch.set_num_threads(args.threads)  # the data maker above runs on one thread

    if os.path.exists(ckpt_path):
        ck = torch.load(ckpt_path, weights_only=False)
        model.load_state_dict(ck["model"])
        opt.load_state_dict(ck["opt"])
        progress = ck["progress"]
        say(f"resumed at batch {progress['batch']}, {progress['trained_seconds'] / 60:.1f} min trained")
    elif args.init:
        import vxm
        m = vxm.read_model(args.init)
        if m.network != args.task or m.synthesis != synthesis:
            ap.error(f"{args.init}: a {m.network} model for the {m.synthesis} synthesis, not {args.task}/{synthesis}")
        model.load_file_tensors(m.tensors)
        say(f"started from {args.init} (its training: {m.meta.get('trained_minutes', '?')} min)")
    else:
        stats_data = [_make_batch((args.task, 20_000 + i, 8, args.seconds, {})) for i in range(2)]
        mean, std = zip(*(feature_statistics(args.task, synthesis, d) for d in stats_data))
        model.set_normalisation(torch.stack(mean).mean(0), torch.stack(std).mean(0))
        say(f"new model: {sum(p.numel() for p in model.parameters())} parameters; "
            f"val corpus {val_corpus.seconds() / 60:.1f} min")

    budget = args.minutes * 60
    pool = mp.get_context("fork").Pool(2, _worker_init, (args.corpus, "train"))
    seeds = iter(range(args.seed * 1_000_000 + progress["batch"], 10 ** 9))

    def next_job():
        return (args.task, next(seeds), args.batch, args.seconds, {})

    pending = [pool.apply_async(_make_batch, (next_job(),)) for _ in range(3)]
    last_ckpt = time.time()
    float_rng = np.random.default_rng(args.seed + progress["batch"])

    def save(best=False):
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "progress": progress,
                    "task": args.task, "synthesis": synthesis}, ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        if best:
            torch.save({"model": model.state_dict(), "task": args.task, "synthesis": synthesis,
                        "progress": progress}, os.path.join(args.work, "best.pt"))

    while progress["trained_seconds"] < budget:
        data = pending.pop(0).get()
        pending.append(pool.apply_async(_make_batch, (next_job(),)))
        for g in opt.param_groups:
            g["lr"] = learning_rate(args, progress["trained_seconds"] / budget)
        int16 = not (args.task == "ns" and float_rng.random() < args.float_share)
        t0 = time.time()
        model.train()
        loss = stream_loss(model, args.task, synthesis, data, int16, args.window, True, opt)
        progress["trained_seconds"] += time.time() - t0
        progress["batch"] += 1
        if progress["batch"] % 10 == 0:
            say(f"batch {progress['batch']} loss {loss:.4f} ({'int16' if int16 else 'float'}) "
                f"lr {opt.param_groups[0]['lr']:.1e} {progress['trained_seconds'] / 60:.1f} min")
        if progress["batch"] % args.val_every == 0:
            model.eval()
            with torch.no_grad():
                val = np.mean([stream_loss(model, args.task, synthesis, d, True, args.window, False)
                               for d in val_data])
                valf = (np.mean([stream_loss(model, args.task, synthesis, d, False, args.window, False)
                                 for d in val_data]) if args.task == "ns" else float("nan"))
            best = val < progress["best_val"]
            if best:
                progress["best_val"] = float(val)
            progress["history"].append((progress["batch"], progress["trained_seconds"], float(loss),
                                        float(val), float(valf)))
            say(f"validation {val:.4f} (float path {valf:.4f}){' best' if best else ''}")
            save(best)
            last_ckpt = time.time()
        elif time.time() - last_ckpt > args.checkpoint_minutes * 60:
            save()
            last_ckpt = time.time()
    save()
    pool.terminate()
    say("done")


if __name__ == "__main__":
    main()
