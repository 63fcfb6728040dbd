#!/usr/bin/python3
"""Measures our noise suppressor and echo canceller beside their oracle-mask
ceilings and the peers (speexdsp, WebRTC), on held-out material, in one run.

    /usr/bin/python3 eval/evaluate.py --out eval-report            everything
    /usr/bin/python3 eval/evaluate.py --tasks ns --noise heldout   held-out noises only
    /usr/bin/python3 eval/evaluate.py --ns ours16:oracle,ours16:models/ns_designed.vxm,speex

Processors (--ns, --aec; "auto" picks every one this build and the models/
folder have):
  noise suppressor   ours16:ENGINE      audio_net_ns_prcess (16-bit tensors)
                     ours-float:ENGINE  audio_net_ns_prcess_float32
                     full16:ENGINE, full-float:ENGINE   the full synthesis
                     speex, webrtc      the peers
  echo canceller     ours:ENGINE; speex, speex-residual, webrtc
  ENGINE: neutral, oracle (the best masks the synthesis allows, from the clean
  signal), a model file (run by the engine library) or a voxproc engine .so.

Writes DIR/report.md (also printed), DIR/results.json, spectrograms
DIR/*_spectrogram.png, and the material and every output under DIR.
"""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys
from dataclasses import dataclass

# Our own processes and threads do the parallel work; BLAS threads on top of
# them only contend (a single dot product then takes milliseconds).
for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import material  # noqa: E402
import metrics  # noqa: E402

PEER_LABELS = {"speex": "speexdsp", "speex-residual": "speexdsp + residual", "webrtc": "WebRTC"}


# ---- processors ---------------------------------------------------------------

@dataclass
class Processor:
    task: str            # "ns" or "aec"
    label: str           # column heading
    args: list           # runner arguments before the files
    engine: str = ""     # "neutral", "oracle", a model or library path; "" for a peer
    family: str = ""     # ours: synthesis and path, to find the matching ceiling

    @property
    def is_model(self):
        return self.engine not in ("", "neutral", "oracle")

    @property
    def slug(self):
        return "".join(c if c.isalnum() or c in "-_" else "_" for c in self.label)


def _engine_label(engine):
    return engine if engine in ("neutral", "oracle") else os.path.splitext(os.path.basename(engine))[0]


def parse_processor(task, spec):
    if ":" not in spec:
        return Processor(task, PEER_LABELS.get(spec, spec), ["--proc", spec])
    kind, engine = spec.split(":", 1)
    if engine not in ("neutral", "oracle") and not os.path.isabs(engine) and not os.path.exists(engine):
        engine = os.path.join(REPO, engine)
    if task == "ns":
        paths = {"ours16": ("ours16", "designed", "16-bit"), "ours-float": ("ours-float", "designed", "float"),
                 "full16": ("ours16", "full", "full 16-bit"), "full-float": ("ours-float", "full", "full float")}
        if kind not in paths:
            raise SystemExit(f"evaluate: unknown noise-suppressor processor '{kind}' in '{spec}'")
        proc, synthesis, name = paths[kind]
        args = ["--proc", proc, "--synthesis", synthesis, "--engine", engine]
        return Processor(task, f"{name} {_engine_label(engine)}", args, engine, f"{synthesis}/{proc}")
    if kind != "ours":
        raise SystemExit(f"evaluate: unknown echo-canceller processor '{kind}' in '{spec}'")
    return Processor(task, f"ours {_engine_label(engine)}", ["--proc", "ours", "--engine", engine], engine, "ours")


def runner_inventory(runner):
    """What the runner has: {"ns": [...], "aec": [...], "ns-synthesis": [...]}."""
    out = subprocess.run([runner, "list"], check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}


def auto_processors(task, inventory):
    """Every processor the runner and the models/ folder have: for each of our
    paths the neutral engine (designed synthesis only: it is built for it),
    the oracle and the model of that synthesis, then the peers."""
    models = os.path.join(REPO, "models")
    specs = []
    if task == "ns":
        syntheses = [("ours", "ns_designed.vxm")]
        if "full" in inventory.get("ns-synthesis", []):
            syntheses.append(("full", "ns_full.vxm"))
        for prefix, model in syntheses:
            for path in ("16", "-float"):
                engines = (["neutral"] if prefix == "ours" else []) + ["oracle"]
                if os.path.exists(os.path.join(models, model)):
                    engines.append(f"models/{model}")
                specs += [f"{prefix}{path}:{engine}" for engine in engines]
        specs += [p for p in inventory["ns"] if not p.startswith("ours")]
    else:
        specs = ["ours:neutral", "ours:oracle"]
        if os.path.exists(os.path.join(models, "aec.vxm")):
            specs.append("ours:models/aec.vxm")
        specs += [p for p in inventory["aec"] if p != "ours"]
    return [parse_processor(task, s) for s in specs]


def run(runner, task, proc, inputs, out_path, clean=None, ref=None, engine_lib=None):
    args = [runner, task] + proc.args
    if clean and proc.engine:
        args += ["--clean", clean]
    if ref:
        args += ["--ref", ref]
    if engine_lib:
        args += ["--engine-lib", engine_lib]
    args += [inputs, out_path]
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"evaluate: {proc.label} failed on {inputs}:\n{done.stdout}{done.stderr}")
    return material.read(out_path)


# ---- measuring ------------------------------------------------------------------

def measure_noise(conditions, processors, runner, folder, jobs, engine_lib):
    """Per condition and processor: SI-SDR and segmental SNR improvement and
    STOI on noisy input, the SNR against the input on clean input."""
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["noisy"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        out = run(runner, "ns", proc, cond["noisy"], out_path, clean=cond["clean"], engine_lib=engine_lib)
        clean = material.read(cond["clean"])
        if cond["noise"] is None:
            return dict(clean_snr=metrics.snr(clean, out))
        return dict(si_sdr=metrics.si_sdr(clean, out), seg_snr=metrics.segmental_snr(clean, out),
                    stoi=metrics.stoi(clean, out))

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in processors}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            if cond["noise"] is not None:
                clean, noisy = material.read(cond["clean"]), material.read(cond["noisy"])
                row["input"] = dict(si_sdr=metrics.si_sdr(clean, noisy), seg_snr=metrics.segmental_snr(clean, noisy),
                                    stoi=metrics.stoi(clean, noisy))
            row["outputs"] = {p.label: futures[(i, p.label)].result() for p in processors}
            results.append(row)
    return results


def _cut(x, spans):
    return np.concatenate([x[int(a * material.FS): int(b * material.FS)] for a, b in spans])


def echo_measures(mic, near, out, parts):
    """ERLE in the far-end-only parts; near-end SI-SDR and segmental SNR in
    the double-talk and near-end-only parts."""
    if parts is None:  # a near-end-only stream: what it loses
        return dict(near_stream_snr=metrics.snr(near, out))
    m = dict(erle_first5=metrics.erle(_cut(mic, parts["far_first5"]), _cut(out, parts["far_first5"])),
             erle_after5=metrics.erle(_cut(mic, parts["far_after5"]), _cut(out, parts["far_after5"])))
    for part in ("double_talk", "near_only"):
        m[f"{part}_si_sdr"] = metrics.si_sdr(_cut(near, parts[part]), _cut(out, parts[part]))
        m[f"{part}_seg_snr"] = metrics.segmental_snr(_cut(near, parts[part]), _cut(out, parts[part]))
    return m


def measure_echo(conditions, processors, runner, folder, jobs, engine_lib):
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["mic"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        out = run(runner, "aec", proc, cond["mic"], out_path, clean=cond["near"], ref=cond["ref"],
                  engine_lib=engine_lib)
        return echo_measures(material.read(cond["mic"]), material.read(cond["near"]), out, cond["parts"])

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in processors}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            mic, near = material.read(cond["mic"]), material.read(cond["near"])
            row["input"] = echo_measures(mic, near, mic, cond["parts"])
            row["outputs"] = {p.label: futures[(i, p.label)].result() for p in processors}
            results.append(row)
    return results


# ---- the report -------------------------------------------------------------------

def _fmt(v, digits=1):
    if v is None or (isinstance(v, float) and np.isnan(v)):
        return "–"
    if np.isinf(v):
        return "inf" if v > 0 else "-inf"
    return f"{v:.{digits}f}"


def _mean(values):
    values = [v for v in values if v is not None and not np.isnan(v)]
    return float(np.mean(values)) if values else float("nan")


def _table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def _ceiling_of(proc, processors):
    """The oracle of the same synthesis and path as a model column."""
    for p in processors:
        if p.engine == "oracle" and p.family == proc.family:
            return p
    return None


def noise_report(results, processors, heldout_kinds, snrs):
    def value(rows, label, key):
        return _mean([r["outputs"][label][key] for r in rows])

    def improvement(rows, label, key):
        return _mean([r["outputs"][label][key] - r["input"][key] for r in rows])

    noisy = [r for r in results if r["noise"] is not None]
    groups = []  # (row title, rows)
    kinds = list(dict.fromkeys(r["noise"] for r in noisy))
    for kind in kinds:
        if kind in heldout_kinds:
            for snr in snrs:
                groups.append((f"{kind} (held out), {snr:g} dB",
                               [r for r in noisy if r["noise"] == kind and r["snr"] == snr]))
    train_kinds = [k for k in kinds if k not in heldout_kinds]
    if train_kinds:
        for snr in snrs:
            groups.append((f"{len(train_kinds)} training kinds, {snr:g} dB",
                           [r for r in noisy if r["noise"] in train_kinds and r["snr"] == snr]))
    labels = [p.label for p in processors]
    text = []
    for key, title, digits, as_improvement in (
            ("si_sdr", "SI-SDR improvement, dB", 1, True),
            ("seg_snr", "Segmental SNR improvement, dB", 1, True),
            ("stoi", "STOI", 3, False)):
        rows = []
        for name, group in groups:
            cells = [name, _fmt(_mean([r["input"][key] for r in group]), digits)]
            for p in processors:
                v = improvement(group, p.label, key) if as_improvement else value(group, p.label, key)
                cell = _fmt(v, digits)
                ceiling = _ceiling_of(p, processors) if p.is_model else None
                if ceiling is not None and as_improvement:
                    c = improvement(group, ceiling.label, key)
                    cell += f" ({100 * v / c:.0f}%)" if c > 0 else ""
                cells.append(cell)
            rows.append(cells)
        first = "input " + ("(absolute)" if as_improvement else "")
        text.append(f"**{title}**\n\n" + _table(["condition", first.strip()] + labels, rows))
    clean = [r for r in results if r["noise"] is None]
    rows = [["clean input: SNR of the output against the input, dB", ""] +
            [_fmt(value(clean, p.label, "clean_snr")) for p in processors]]
    text.append("**Clean input**\n\n" + _table(["", ""] + labels, rows))
    if train_kinds:
        rows = []
        for kind in train_kinds:
            for snr in snrs:
                group = [r for r in noisy if r["noise"] == kind and r["snr"] == snr]
                rows.append([f"{kind}, {snr:g} dB"] + [_fmt(improvement(group, p.label, "seg_snr")) for p in processors])
        text.append("**Segmental SNR improvement by training noise kind, dB**\n\n" + _table(["condition"] + labels, rows))
    return "\n\n".join(text)


ECHO_COLUMNS = (
    ("erle_first5", "ERLE far-end only, first 5 s"),
    ("erle_after5", "ERLE far-end only, after 5 s"),
    ("double_talk_si_sdr", "double talk SI-SDR"),
    ("double_talk_seg_snr", "double talk seg. SNR"),
    ("near_only_si_sdr", "near-end only SI-SDR"),
    ("near_only_seg_snr", "near-end only seg. SNR"),
)


def echo_report(results, processors):
    scenes = [r for r in results if r["parts"] is not None]
    header = ["scenario", "processor"] + [t for _, t in ECHO_COLUMNS]
    rows = []
    for scenario in dict.fromkeys(r["scenario"] for r in scenes):
        group = [r for r in scenes if r["scenario"] == scenario]
        rows.append([scenario, "microphone (input)"] + [_fmt(_mean([r["input"][k] for r in group])) for k, _ in ECHO_COLUMNS])
        for p in processors:
            rows.append(["", p.label] + [_fmt(_mean([r["outputs"][p.label][k] for r in group])) for k, _ in ECHO_COLUMNS])
    streams = [r for r in results if r["parts"] is None]
    loss = [["near-end-only stream: SNR of the output against the near-end input, dB"] +
            [_fmt(_mean([r["outputs"][p.label]["near_stream_snr"] for r in streams])) for p in processors]]
    return ("**Echo canceller, dB** (each row the mean over the speaker pairs)\n\n" + _table(header, rows) +
            "\n\n" + _table([""] + [p.label for p in processors], loss))


def echo_description(speech, acoustics, scenarios, seconds):
    scale = seconds / material.ECHO_SECONDS
    spans = lambda spans: " and ".join(f"{a * scale:g}–{b * scale:g} s" for a, b in spans)  # noqa: E731
    pairs = ", ".join(f"{f} to {n}" for f, n in material.echo_pairs(speech))
    settings = "; ".join(f"{s.name}: {s.loudspeaker} clipping at drive {s.drive:g}, echo {s.echo_to_near_db:g} dB "
                         f"above the near end, direct path {1000 * s.direct_delay_s:g} ms" for s in scenarios)
    return (f"Rooms and loudspeaker: {acoustics.label}. Speaker pairs (far to near): {pairs}. Far end "
            f"{spans(material.ECHO_FAR_SPANS)}, near end {spans(material.ECHO_NEAR_SPANS)}. {settings}. "
            "Training used rooms of RT60 0.1–0.6 s and tanh, cubic or no clipping at drives 0.5–4. The "
            "near-end-only streams have a silent reference.\n")


# ---- spectrograms ---------------------------------------------------------------------

def spectrograms(path, panels, title):
    """One spectrogram per (name, signal) panel, in dB relative to full scale."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from scipy import signal as sps

    columns = 2
    rows = (len(panels) + columns - 1) // columns
    fig, axes = plt.subplots(rows, columns, figsize=(12, 2.6 * rows), squeeze=False, sharex=True, sharey=True)
    image = None
    for ax, (name, x) in zip(axes.flat, panels):
        f, t, z = sps.stft(x, material.FS, window="hann", nperseg=512, noverlap=384)
        db = 20 * np.log10(np.abs(z) * 2 + 1e-10)  # a full-scale sine at 0 dB
        image = ax.pcolormesh(t, f, db, vmin=-110, vmax=-10, shading="auto", cmap="magma")
        ax.set_title(name, fontsize=9)
    for ax in axes.flat[len(panels):]:
        ax.set_visible(False)
    for ax in axes[:, 0]:
        ax.set_ylabel("frequency, Hz")
    for ax in axes[-1, :]:
        ax.set_xlabel("time, s")
    fig.suptitle(title, fontsize=10)
    fig.colorbar(image, ax=axes, label="level, dB re full scale", shrink=0.9)
    fig.savefig(path, dpi=90)
    plt.close(fig)


def noise_spectrogram(path, results, processors, folder, kind, snr):
    pick = next((r for r in results if r["noise"] == kind and r["snr"] == snr), None)
    if pick is None:
        return None
    name = os.path.basename(pick["noisy"])
    panels = [("clean", material.read(pick["clean"])), (f"noisy ({kind}, {snr:g} dB)", material.read(pick["noisy"]))]
    panels += [(p.label, material.read(os.path.join(folder, p.slug, name))) for p in processors]
    spectrograms(path, panels, f"Noise suppression, {pick['speaker']}")
    return path


def echo_spectrogram(path, results, processors, folder):
    pick = next((r for r in results if r["parts"] is not None), None)
    if pick is None:
        return None
    name = os.path.basename(pick["mic"])
    panels = [("microphone (echo + near end)", material.read(pick["mic"])),
              ("near end alone (target)", material.read(pick["near"]))]
    panels += [(p.label, material.read(os.path.join(folder, p.slug, name))) for p in processors]
    spectrograms(path, panels, f"Echo cancellation, {pick['scenario']}: far {pick['far_speaker']}, near {pick['near_speaker']}")
    return path


# ---- main --------------------------------------------------------------------------------

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default="eval-report", help="output folder (default eval-report)")
    ap.add_argument("--runner", default=os.path.join(REPO, "build", "eval", "vox_eval_run"))
    ap.add_argument("--corpus", default=os.path.join(REPO, "train", "work", "speech"),
                    help="speech corpus with index.json (split 'heldout' is used)")
    ap.add_argument("--train-dir", default=os.path.join(REPO, "train"),
                    help="where noise.py and acoustics.py of the training scripts are")
    ap.add_argument("--tasks", default="ns,aec")
    ap.add_argument("--ns", default="auto", help="noise-suppressor processors, comma-separated")
    ap.add_argument("--aec", default="auto", help="echo-canceller processors, comma-separated")
    ap.add_argument("--noise", default="all", help="heldout, train, all or a list of kinds")
    ap.add_argument("--snr", default="0,5,10", help="input SNRs in dB")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each noise clip")
    ap.add_argument("--echo-seconds", type=float, default=material.ECHO_SECONDS)
    ap.add_argument("--speakers", type=int, default=0, help="use only the first N speakers (0: all)")
    ap.add_argument("--scenarios", type=int, default=0, help="use only the first N echo scenarios (0: all)")
    ap.add_argument("--engine-lib", default=None, help="engine library for model files")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--no-plots", action="store_true")
    args = ap.parse_args(argv)

    if not os.path.exists(args.runner):
        raise SystemExit(f"evaluate: no runner at {args.runner}: build the target vox_eval_run (or give --runner)")
    inventory = runner_inventory(args.runner)
    tasks = args.tasks.split(",")
    os.makedirs(args.out, exist_ok=True)
    speech = material.load_speech(args.corpus)
    if args.speakers:
        speech.speakers = dict(sorted(speech.speakers.items())[: args.speakers])
    snrs = [float(s) for s in args.snr.split(",")]
    command = " ".join(["eval/evaluate.py"] + (sys.argv[1:] if argv is None else list(argv)))
    report = [f"# Evaluation\n\n`{command}`\n\nSpeech: {speech.label}.\n"]
    results = {}

    if "ns" in tasks:
        noises = material.Noises(args.train_dir)
        kinds = noises.kinds(args.noise)
        processors = (auto_processors("ns", inventory) if args.ns == "auto"
                      else [parse_processor("ns", s) for s in args.ns.split(",")])
        if any(p.family.startswith("full/") for p in processors):  # name both syntheses
            for p in processors:
                if p.family.startswith("designed/"):
                    p.label = "designed " + p.label
        conditions = material.noise_conditions(speech, noises, kinds, snrs, args.seconds, args.seed,
                                               os.path.join(args.out, "material", "ns"))
        out_folder = os.path.join(args.out, "outputs", "ns")
        results["ns"] = measure_noise(conditions, processors, args.runner, out_folder, args.jobs, args.engine_lib)
        report.append(f"## Noise suppression\n\nNoise: {noises.label}; {len(speech.speakers)} speakers, "
                      f"{args.seconds:g} s each; every figure the mean over the speakers. Improvements are the "
                      "output's value minus the input's; a model's share of the oracle ceiling of its own "
                      "path in brackets.\n")
        report.append(noise_report(results["ns"], processors, noises.heldout, snrs))
        if not args.no_plots:
            kind = kinds[0]
            snr = min(snrs, key=lambda s: abs(s - 5))
            png = noise_spectrogram(os.path.join(args.out, "ns_spectrogram.png"), results["ns"], processors,
                                    out_folder, kind, snr)
            if png:
                report.append(f"\n![noise suppression spectrograms]({os.path.basename(png)})")

    if "aec" in tasks:
        acoustics = material.Acoustics(args.train_dir)
        scenarios = material.ECHO_SCENARIOS[: args.scenarios or None]
        processors = (auto_processors("aec", inventory) if args.aec == "auto"
                      else [parse_processor("aec", s) for s in args.aec.split(",")])
        conditions = material.echo_conditions(speech, acoustics, scenarios, args.seed,
                                              os.path.join(args.out, "material", "aec"), args.echo_seconds)
        out_folder = os.path.join(args.out, "outputs", "aec")
        results["aec"] = measure_echo(conditions, processors, args.runner, out_folder, args.jobs, args.engine_lib)
        report.append("\n## Echo cancellation\n\n" + echo_description(speech, acoustics, scenarios, args.echo_seconds))
        report.append(echo_report(results["aec"], processors))
        if not args.no_plots:
            png = echo_spectrogram(os.path.join(args.out, "aec_spectrogram.png"), results["aec"], processors,
                                   out_folder)
            if png:
                report.append(f"\n![echo cancellation spectrograms]({os.path.basename(png)})")

    text = "\n".join(report) + "\n"
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=lambda v: None)
    print(text)


if __name__ == "__main__":
    main()
