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

Resumable: the checkpoint (--checkpoint, default WORK/checkpoint.pt) is
written every few minutes and at every validation, and read at start;
--minutes bounds the total training time across sittings (an --init model's
earlier training included) and defines the learning-rate schedule. SIGTERM
to the training's process (kill PID, not its process group) ends the sitting
after the batch under way, with a checkpoint.
"""
import argparse
import copy
import json
import math
import multiprocessing as mp
import os
import signal
import sys
import time

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dsp  # noqa: E402
import network  # noqa: E402
import streams  # noqa: E402
import tasks  # noqa: E402

CALL_FRAMES = network.FRAMES_PER_CALL


# Running the network ----------------------------------------------------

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

_sources = None


def _worker_init(corpus_root, split, noise_root, codec_root):
    global _sources
    torch.set_num_threads(1)
    _sources = streams.Sources(corpus_root, split, noise_root, codec_root)


def _describe():
    return _sources.describe()


def _make_batch(job):
    task, seed, batch, seconds = job
    return task.training_batch(_sources, seed, batch, seconds)


SNR_WEIGHT = None   # the loss's ratio-term weight (None: dsp.SNR_WEIGHT); --snr-weight sets it
CLEAN_SPEECH_MARGIN_DB = 1.0  # how much clean speech a new best checkpoint may lose
QUIET_BOOST_DB = None  # how far a quiet stream is brought up for the loss (None: the task's)
KEEP_WEIGHT = None  # the extra weight on speech taken away (None: the task's); --keep-weight sets it


class WeightAverage:
    """An exponential moving average of the weights over the optimiser steps. Validation,
    best.pt and exports take the average: a single step's weights swing (the validation of
    consecutive checkpoints moved by as much as a whole sitting gained), the average does not."""

    def __init__(self, model, decay):
        self.decay = decay
        self.model = copy.deepcopy(model)
        for p in self.model.parameters():
            p.requires_grad_(False)

    @torch.no_grad()
    def update(self, model):
        for a, p in zip(self.model.parameters(), model.parameters()):
            a.mul_(self.decay).add_(p.detach(), alpha=1.0 - self.decay)


def stream_loss(model, task, data, int16, window_frames, train=True, opt=None,
                clip=1.0, fused=False, average=None):
    """Loss over whole streams, window by window with the state carried; with an
    optimiser, one step per window (and the weight average, if given, updated after
    it). fused (float path only, where the state passes between calls unchanged):
    the whole window in one LSTM call, the same arithmetic without the per-call loop."""
    if fused and int16:
        raise ValueError("the fused run is the float path's")
    x, side, S, weight = task.features_and_target(data, int16)
    scale = task.loss_scale(side[0], QUIET_BOOST_DB)
    path = task.state_path(int16)
    state = path.start(x.shape[0])
    total, count = 0.0, 0
    for w0 in range(0, x.shape[1], window_frames):
        w1 = min(x.shape[1], w0 + window_frames)
        if fused:
            logits, state = model(x[:, w0:w1], state)
        else:
            logits, state = run_stream_window(model, x[:, w0:w1], state, path, w0 // CALL_FRAMES)
        out = task.synthesise(logits, tuple(s[:, w0:w1] for s in side))
        loss = dsp.training_loss(out * scale, S[:, w0:w1] * scale, side[0][:, w0:w1] * scale,
                                 None if weight is None else weight[:, w0:w1], SNR_WEIGHT,
                                 task.speech_keep_weight if KEEP_WEIGHT is None else KEEP_WEIGHT)
        if train:
            opt.zero_grad()
            loss.backward()
            norm = torch.nn.utils.clip_grad_norm_(model.parameters(), clip)
            # A window whose loss or gradient is not finite teaches nothing and
            # would poison Adam's moments: skip it.
            if torch.isfinite(loss) and torch.isfinite(norm):
                opt.step()
                if average is not None:
                    average.update(model)
            else:
                state = path.start(x.shape[0])
        state = tuple(s.detach() for s in state)
        total += loss.item() * (w1 - w0)
        count += w1 - w0
    return total / count


def clean_speech_snr_db(model, task, data):
    """Median over the streams of clean speech given back: the SNR in dB of the output spectrum
    against the clean input's, on the 16-bit path from the library's starting state (each
    stream's own level, so a quiet talker counts as much as a loud one)."""
    x, side, S, _ = task.features_and_target(data, True)
    path = task.state_path(True)
    logits, _ = run_stream_window(model, x, path.start(x.shape[0]), path, 0)
    out = task.synthesise(logits, side)
    err = ((out - S).abs() ** 2).sum(dim=(1, 2))
    sig = (S.abs() ** 2).sum(dim=(1, 2))
    return float(torch.median(10 * torch.log10((sig + 1e-20) / (err + 1e-20))))


# Main ----------------------------------------------------------------------

def feature_statistics(task, data):
    x = task.features_and_target(data, True)[0]
    x = x.reshape(-1, x.shape[-1])
    return x.mean(0), x.std(0)


def learning_rate(args, fraction):
    """The schedule over the whole budget (--minutes, across sittings)."""
    if fraction < 0.6:
        return args.lr
    if fraction < 0.85:
        return args.lr * 0.5
    return args.lr * 0.2


def float_share(args, fraction):
    """The float path (fused, fast) first; the 16-bit simulation takes over for fine-tuning."""
    return args.float_share_early if fraction < args.fine_tune_from else args.float_share


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--task", choices=list(tasks.TASKS), required=True)
    ap.add_argument("--synthesis", choices=sorted({s for t in tasks.TASKS.values() for s in t.syntheses}),
                    default=None)
    ap.add_argument("--corpus", required=True, help="speech corpus (train/make_speech.py)")
    ap.add_argument("--noise", help="recorded noise and rooms (train/make_noise.py); without it "
                    "only synthesised noise and rooms")
    ap.add_argument("--codec", help="coded-stream bank (train/make_codec_bank.py)")
    ap.add_argument("--work", required=True, help="log and best.pt")
    ap.add_argument("--checkpoint", help="checkpoint with optimiser state (default WORK/checkpoint.pt)")
    ap.add_argument("--minutes", type=float, default=150.0,
                    help="total training time across sittings (and earlier trainings of an --init "
                    "model); the learning-rate schedule is defined over it")
    ap.add_argument("--session-minutes", type=float, default=None,
                    help="stop this sitting after so many minutes of training")
    ap.add_argument("--threads", type=int, default=max(1, (os.cpu_count() or 2) - 1))
    ap.add_argument("--workers", type=int, default=2, help="processes making batches")
    ap.add_argument("--batch", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=16.384, help="stream length")
    ap.add_argument("--window", type=int, default=256, help="frames per back-propagation window")
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--float-share", type=float, default=0.25,
                    help="share of the noise suppressor's batches run as its float path when fine-tuning")
    ap.add_argument("--float-share-early", type=float, default=None,
                    help="the same before --fine-tune-from (default: --float-share)")
    ap.add_argument("--fine-tune-from", type=float, default=0.7,
                    help="fraction of the budget from which --float-share applies")
    ap.add_argument("--init", help="start from this model file or checkpoint when there is no "
                    "checkpoint yet; its training minutes and batches count towards the budget")
    ap.add_argument("--warmup-batches", type=int, default=20,
                    help="learning rate ramped up over so many batches when the optimiser starts afresh")
    ap.add_argument("--snr-weight", type=float, default=None,
                    help="weight of the loss's error-to-signal ratio term (default 0.005); more "
                    "keeps loud speech whole against noise removal")
    ap.add_argument("--keep-weight", type=float, default=None,
                    help="extra weight of speech taken away over noise left in (default: the "
                    "task's, 1 for the noise suppressor, 0 for the echo canceller)")
    ap.add_argument("--quiet-boost-db", type=float, default=None,
                    help="a stream quieter than -26 dBFS is brought up for the loss by at most so "
                    "many dB (default: the task's, 20 for the noise suppressor)")
    ap.add_argument("--average-decay", type=float, default=0.999,
                    help="decay per optimiser step of the weight average that validation, best.pt "
                    "and exports take (0: the weights as trained)")
    ap.add_argument("--reset-best", action="store_true",
                    help="the starting model becomes best.pt whatever the checkpoint's best "
                    "(after the validation data changed, e.g. rebuilt on another machine)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--checkpoint-minutes", type=float, default=4.0)
    ap.add_argument("--val-every", type=int, default=40, help="batches between validations")
    ap.add_argument("--val-streams", type=int, default=16)
    args = ap.parse_args()
    args.synthesis = args.synthesis or tasks.default_synthesis(args.task)
    syntheses = tasks.TASKS[args.task].syntheses
    if args.synthesis not in syntheses:
        ap.error(f"--task {args.task} takes --synthesis {' or '.join(syntheses)}, not {args.synthesis}")
    if args.float_share_early is None:
        args.float_share_early = args.float_share
    if not tasks.TASKS[args.task].has_float_path:
        args.float_share = args.float_share_early = 0.0
    for path in (args.noise, args.codec):
        if path and not os.path.isdir(path):
            ap.error(f"{path}: no such folder (train/DATA.md says how to make it)")
    if args.init and not os.path.exists(args.init):
        ap.error(f"{args.init}: no such file")
    return ap, args


def main():
    global SNR_WEIGHT, KEEP_WEIGHT, QUIET_BOOST_DB
    ap, args = parse_args()
    task = tasks.for_name(args.task, args.synthesis)
    SNR_WEIGHT, KEEP_WEIGHT, QUIET_BOOST_DB = args.snr_weight, args.keep_weight, args.quiet_boost_db
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)
    ckpt_path = args.checkpoint or os.path.join(args.work, "checkpoint.pt")
    os.makedirs(os.path.dirname(os.path.abspath(ckpt_path)), exist_ok=True)
    best_path = os.path.join(os.path.dirname(os.path.abspath(ckpt_path)), "best.pt")
    log = open(os.path.join(args.work, "log.txt"), "a")

    def say(msg):
        line = time.strftime("%H:%M:%S ") + msg
        print(line, flush=True)
        log.write(line + "\n")
        log.flush()

    model = task.network()
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    progress = {"batch": 0, "trained_seconds": 0.0, "best_val": math.inf, "history": [],
                "sessions": []}

    _worker_init(args.corpus, "val", args.noise, args.codec)
    val_src = _sources
    per = 8
    val_batches = range(max(1, args.val_streams // per))
    val_data = [_make_batch((task, 10_000 + i, per, args.seconds)) for i in val_batches]
    clean_data = [b for b in (task.clean_batch(val_src, 30_000 + i, per, args.seconds) for i in val_batches)
                  if b is not None]
    torch.set_num_threads(args.threads)  # the data maker above runs on one thread

    fresh_optimiser = True
    source = None
    average_state = None
    if os.path.exists(ckpt_path) or (args.init and args.init.endswith(".pt")):
        source = ckpt_path if os.path.exists(ckpt_path) else args.init
        ck = torch.load(source, weights_only=False)
        if any(ck.get(k) != v for k, v in task.checkpoint_fields().items()):
            ap.error(f"{source}: a {ck.get('task')}/{ck.get('synthesis')} checkpoint, "
                     f"not {task.name}/{task.synthesis}")
        model.load_state_dict(ck["model"])
        average_state = ck.get("average")
        if "opt" in ck:
            opt.load_state_dict(ck["opt"])
            fresh_optimiser = False
        progress.update(ck["progress"])
        progress.setdefault("sessions", [])
        say(f"resumed at batch {progress['batch']}, {progress['trained_seconds'] / 60:.1f} min trained ({source})")
    elif args.init:
        import vxm
        m = vxm.read_model(args.init)
        if m.network != task.name or m.synthesis != task.synthesis:
            ap.error(f"{args.init}: a {m.network} model for the {m.synthesis} synthesis, "
                     f"not {task.name}/{task.synthesis}")
        model.load_file_tensors(m.tensors)
        meta = m.meta or {}
        progress["batch"] = int(meta.get("batches", 0))
        progress["trained_seconds"] = float(meta.get("trained_minutes", 0.0)) * 60
        progress["init"] = {"model": os.path.basename(args.init), "meta": meta}
        source = args.init
        say(f"started from {args.init} (its training: {meta.get('trained_minutes', '?')} min, "
            f"{meta.get('batches', '?')} batches)")
    else:
        _worker_init(args.corpus, "train", args.noise, args.codec)
        stats_data = [_make_batch((task, 20_000 + i, 8, args.seconds)) for i in range(2)]
        torch.set_num_threads(args.threads)
        mean, std = zip(*(feature_statistics(task, d) for d in stats_data))
        model.set_normalisation(torch.stack(mean).mean(0), torch.stack(std).mean(0))
        say(f"new model: {sum(p.numel() for p in model.parameters())} parameters")
    say(f"validation data: {val_src.describe()}")
    average = WeightAverage(model, args.average_decay) if args.average_decay > 0 else None
    if average is not None and average_state is not None:
        average.model.load_state_dict(average_state)
    judged = average.model if average is not None else model   # what validation and best.pt take

    def validate():
        judged.eval()
        with torch.no_grad():
            val = float(np.mean([stream_loss(judged, task, d, True, args.window, False) for d in val_data]))
            valf = (float(np.mean([stream_loss(judged, task, d, False, args.window, False, fused=True)
                                   for d in val_data]))
                    if task.has_float_path else float("nan"))
            clean = (float(np.mean([stream_loss(judged, task, d, True, args.window, False)
                                    for d in clean_data])) if clean_data else 0.0)
            clean_db = (float(np.median([clean_speech_snr_db(judged, task, d) for d in clean_data]))
                        if clean_data else math.inf)
        # The figure checkpoints are chosen by: the noisy streams' loss plus the clean ones'.
        return val + clean, valf, clean, clean_db

    def save(best=False):
        extra = {"average": average.model.state_dict()} if average is not None else {}
        torch.save({"model": model.state_dict(), "opt": opt.state_dict(), "progress": progress,
                    **extra, **task.checkpoint_fields()}, ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        if best:
            torch.save({"model": judged.state_dict(), **task.checkpoint_fields(),
                        "progress": progress}, best_path + ".tmp")
            os.replace(best_path + ".tmp", best_path)

    # The starting model first: its validation on this session's data is the bar a new best
    # checkpoint has to pass.
    val0, valf0, clean0, clean_db0 = validate()
    improved = source != ckpt_path or val0 < progress["best_val"] or args.reset_best
    if improved:
        progress["best_val"] = val0
        # A later checkpoint is the best only if it gives clean speech back within 1 dB of this.
        progress["clean_floor_db"] = clean_db0 - CLEAN_SPEECH_MARGIN_DB
    session = {"started": time.strftime("%Y-%m-%d %H:%M:%S"), "from": source or "new",
               "batch": progress["batch"], "minutes": round(progress["trained_seconds"] / 60, 1),
               "start_validation": val0, "start_validation_float": valf0, "start_validation_clean": clean0,
               "start_clean_speech_db": clean_db0,
               "command": " ".join(sys.argv[1:])}
    progress["sessions"].append(session)
    say(f"starting model: validation {val0:.4f} (float path {valf0:.4f}, clean speech {clean0:.4f}, "
        f"{clean_db0:.1f} dB); best so far {progress['best_val']:.4f}")
    if improved:
        save(best=True)

    budget = args.minutes * 60
    session_end = (progress["trained_seconds"] + args.session_minutes * 60
                   if args.session_minutes else math.inf)
    pool = mp.get_context("fork").Pool(max(1, args.workers), _worker_init,
                                       (args.corpus, "train", args.noise, args.codec))
    say(f"training data: {pool.apply(_describe)}")
    seeds = iter(range(args.seed * 1_000_000 + progress["batch"], 10 ** 9))

    def next_job():
        return (task, next(seeds), args.batch, args.seconds)

    pending = [pool.apply_async(_make_batch, (next_job(),)) for _ in range(max(1, args.workers) + 1)]
    last_ckpt = time.time()
    float_rng = np.random.default_rng(args.seed + progress["batch"])
    session_batches = 0
    wait_s = 0.0

    # SIGTERM (kill PID) ends the sitting after the batch under way, with a checkpoint.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))

    while progress["trained_seconds"] < min(budget, session_end) and not stop:
        t_wait = time.time()
        job = pending.pop(0)
        while not job.ready() and not stop:
            job.wait(1.0)
        if stop:
            break
        data = job.get()
        wait_s += time.time() - t_wait
        pending.append(pool.apply_async(_make_batch, (next_job(),)))
        fraction = progress["trained_seconds"] / budget
        lr = learning_rate(args, fraction)
        if fresh_optimiser and session_batches < args.warmup_batches:
            lr *= (session_batches + 1) / args.warmup_batches
        for g in opt.param_groups:
            g["lr"] = lr
        int16 = not (task.has_float_path and float_rng.random() < float_share(args, fraction))
        t0 = time.time()
        model.train()
        loss = stream_loss(model, task, data, int16, args.window, True, opt,
                           fused=not int16, average=average)
        progress["trained_seconds"] += time.time() - t0
        progress["batch"] += 1
        session_batches += 1
        session["batches"] = session_batches
        session["trained_minutes"] = round(progress["trained_seconds"] / 60 - session["minutes"], 2)
        if progress["batch"] % 10 == 0:
            say(f"batch {progress['batch']} loss {loss:.4f} ({'int16' if int16 else 'float'}) "
                f"lr {lr:.1e} {progress['trained_seconds'] / 60:.1f} min; waited {wait_s:.1f} s for data")
        if progress["batch"] % args.val_every == 0:
            val, valf, clean, clean_db = validate()
            best = val < progress["best_val"] and clean_db >= progress.get("clean_floor_db", -math.inf)
            if best:
                progress["best_val"] = val
            progress["history"].append((progress["batch"], progress["trained_seconds"], float(loss),
                                        val, valf, clean, clean_db))
            say(f"validation {val:.4f} (float path {valf:.4f}, clean speech {clean:.4f}, {clean_db:.1f} dB)"
                f"{' best' if best else ''}")
            save(best)
            last_ckpt = time.time()
        elif time.time() - last_ckpt > args.checkpoint_minutes * 60:
            save()
            last_ckpt = time.time()
    save()
    pool.terminate()
    say("done" if progress["trained_seconds"] >= budget else
        "stopped, checkpoint written" if stop else "session done")


if __name__ == "__main__":
    main()
