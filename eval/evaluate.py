#!/usr/bin/python3
"""Measures our noise suppressor and echo canceller beside their oracle-mask
ceilings and the peers (speexdsp, WebRTC; RNNoise, GTCRN and DTLN from npm),
on held-out material, in one run.

    /usr/bin/python3 eval/evaluate.py --out eval-report            everything
    /usr/bin/python3 eval/evaluate.py --tasks ns --noise heldout   held-out noises only
    /usr/bin/python3 eval/evaluate.py --ns ours16:oracle,ours16:models/ns_designed.vxm,speex

Processors (--ns, --aec; "auto" picks every one this build and the models/
folder have):
  noise suppressor   ours16:ENGINE      audio_net_ns_prcess (16-bit tensors)
                     ours-float:ENGINE  audio_net_ns_prcess_float32
                     full16:ENGINE, full-float:ENGINE   the full synthesis
                     speex, webrtc      the peers built into the runner
                     rnnoise, rnnoise-new, gtcrn, dtln   the npm peers (eval/peers/)
                     voxproc-full, voxproc-designed      voxproc ns, for the 48 kHz files
  echo canceller     ours:ENGINE (the reference delayed by the true delay) and
                     ours-raw:ENGINE (the reference as the host hands it);
                     voxproc-auto (voxproc aec --ref-delay auto, where voxproc has it);
                     speex, speex-residual, webrtc, webrtc-delay, webrtc-agnostic
  ENGINE: neutral, oracle (the best masks the synthesis allows, from the clean
  signal), a model file (run by the engine library) or a voxproc engine .so.

Writes DIR/report.md (also printed), DIR/results.json, spectrograms
DIR/*_spectrogram.png, and the material and every output under DIR.
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys
import time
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

PEER_LABELS = {"speex": "speexdsp", "speex-residual": "speexdsp + residual", "webrtc": "WebRTC",
               "webrtc-delay": "WebRTC told the delay", "webrtc-agnostic": "WebRTC delay-agnostic",
               "rnnoise": "RNNoise", "rnnoise-new": "RNNoise newer model", "gtcrn": "GTCRN", "dtln": "DTLN",
               "voxproc-full": "voxproc ns full", "voxproc-designed": "voxproc ns designed",
               "voxproc-auto": "ours, voxproc --ref-delay auto"}
NPM_PEERS = ("rnnoise", "rnnoise-new", "gtcrn", "dtln")
NPM_SCRIPT = os.path.join(HERE, "peers", "npm_peers.mjs")


# ---- processors ---------------------------------------------------------------

@dataclass
class Processor:
    task: str            # "ns" or "aec"
    label: str           # column heading
    args: list           # runner (or voxproc) arguments before the files
    engine: str = ""     # "neutral", "oracle", a model or library path; "" for a peer
    family: str = ""     # ours: synthesis and path, to find the matching ceiling
    kind: str = "runner"  # "runner", "npm" (node, eval/peers) or "voxproc"
    rate: int = material.FS  # the rate it runs at (an npm peer at 48 kHz goes through libsoxr)
    ref: str = "aligned"  # echo canceller: "aligned" (true delay) or "raw" reference

    @property
    def is_model(self):
        return self.engine not in ("", "neutral", "oracle")

    @property
    def slug(self):
        return "".join(c if c.isalnum() or c in "-_" else "_" for c in self.label)


def _engine_label(engine):
    return engine if engine in ("neutral", "oracle") else os.path.splitext(os.path.basename(engine))[0]


def npm_inventory():
    """{peer: rate} of the npm peers installed (eval/peers/install.sh); {} without node."""
    if shutil.which("node") is None:
        return {}
    done = subprocess.run(["node", NPM_SCRIPT, "list"], capture_output=True, text=True)
    if done.returncode != 0:
        return {}
    return {line.split()[0]: int(line.split()[1]) for line in done.stdout.splitlines() if line.strip()}


def parse_processor(task, spec, npm=None):
    if spec in NPM_PEERS:
        npm = npm_inventory() if npm is None else npm
        if spec not in npm:
            raise SystemExit(f"evaluate: the npm peer '{spec}' is not installed (eval/peers/install.sh)")
        return Processor(task, PEER_LABELS[spec], [spec], kind="npm", rate=npm[spec])
    if spec in ("voxproc-full", "voxproc-designed"):
        return Processor(task, PEER_LABELS[spec], ["ns", "--synthesis", spec.split("-")[1]], kind="voxproc",
                         family=spec.split("-")[1])
    if spec == "voxproc-auto":
        return Processor(task, PEER_LABELS[spec], ["aec", "--ref-delay", "auto"], kind="voxproc", ref="raw")
    if ":" not in spec:
        return Processor(task, PEER_LABELS.get(spec, spec), ["--proc", spec], ref="raw" if task == "aec" else "")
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
    if kind not in ("ours", "ours-raw"):
        raise SystemExit(f"evaluate: unknown echo-canceller processor '{kind}' in '{spec}'")
    raw = kind == "ours-raw"
    return Processor(task, f"ours {_engine_label(engine)}" + (", unaligned" if raw else ", aligned"),
                     ["--proc", "ours", "--engine", engine], engine, "ours", ref="raw" if raw else "aligned")


def runner_inventory(runner):
    """What the runner has: {"ns": [...], "aec": [...], "ns-synthesis": [...]}."""
    out = subprocess.run([runner, "list"], check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}


def voxproc_has_ref_delay(voxproc):
    if not os.path.exists(voxproc):
        return False
    done = subprocess.run([voxproc, "help", "aec"], capture_output=True, text=True)
    return "--ref-delay" in done.stdout + done.stderr


def auto_processors(task, inventory, npm, voxproc, paths="16"):
    """Every processor the runner, the models/ folder and the npm folder have:
    for each synthesis the oracle and the model on the 16-bit path (`paths`
    "16,float" adds the float path, "all" the neutral engine too), then the
    peers; voxproc ns for the 48 kHz files. Under CI=true a missing npm peer
    is an error, not a gap in the report."""
    models = os.path.join(REPO, "models")
    specs = []
    if task == "ns":
        syntheses = [("ours", "ns_designed.vxm")]
        if "full" in inventory.get("ns-synthesis", []):
            syntheses.append(("full", "ns_full.vxm"))
        wanted = ("16", "-float") if paths in ("16,float", "all") else ("16",)
        for prefix, model in syntheses:
            for path in wanted:
                engines = (["neutral"] if prefix == "ours" and paths == "all" else []) + ["oracle"]
                if os.path.exists(os.path.join(models, model)):
                    engines.append(f"models/{model}")
                specs += [f"{prefix}{path}:{engine}" for engine in engines]
        specs += [p for p in inventory["ns"] if not p.startswith("ours")]
        missing = [p for p in NPM_PEERS if p not in npm]
        if missing and os.environ.get("CI") == "true":
            raise SystemExit(f"evaluate: npm peers missing under CI: {', '.join(missing)} (eval/peers/install.sh)")
        specs += [p for p in NPM_PEERS if p in npm]
        if os.path.exists(voxproc):
            specs += ["voxproc-full", "voxproc-designed"]
    else:
        specs = ["ours:oracle"]
        if os.path.exists(os.path.join(models, "aec.vxm")):
            specs += ["ours:models/aec.vxm", "ours-raw:models/aec.vxm"]
            if voxproc_has_ref_delay(voxproc):
                specs.append("voxproc-auto")
        specs += [p for p in inventory["aec"] if p != "ours"]
    return [parse_processor(task, s, npm) for s in specs]


def _checked(args, what):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"evaluate: {what} failed:\n{' '.join(args)}\n{done.stdout}{done.stderr}")


def run(runner, task, proc, inputs, out_path, clean=None, ref=None, engine_lib=None, schedule=None,
        voxproc=None):
    """One file through one processor; the output aligned with the input, at
    16 kHz (a 48 kHz file's output brought back for scoring)."""
    if proc.kind == "npm":
        if proc.rate != material.FS:  # RNNoise: to 48 kHz and back through libsoxr, as voxproc converts
            up, down = out_path + f".in{proc.rate}.wav", out_path + f".out{proc.rate}.wav"
            _checked([runner, "resample", "--rate", str(proc.rate), inputs, up], "resampling")
            _checked(["node", NPM_SCRIPT, proc.args[0], up, down], proc.label)
            _checked([runner, "resample", "--rate", str(material.FS), down, out_path], "resampling")
            os.remove(up)
            os.remove(down)
        else:
            _checked(["node", NPM_SCRIPT, proc.args[0], inputs, out_path], proc.label)
        return material.read(out_path)
    if proc.kind == "voxproc":
        args = [voxproc] + proc.args[:1] + (["--ref", ref] if ref else []) + proc.args[1:]
        _checked(args + [inputs, out_path], proc.label)
        x, rate = material.sf.read(out_path, dtype="float64")
        return material.from_file_rate(x, rate) if rate != material.FS else x
    args = [runner, task] + proc.args
    if clean and proc.engine:
        args += ["--clean", clean]
    if ref:
        args += ["--ref", ref]
    if proc.args[-1] == "webrtc-delay" and schedule:
        args += ["--stream-delay", ",".join(f"{ms}" if at == 0 else f"{at:g}:{ms}" for at, ms in schedule)]
    if engine_lib:
        args += ["--engine-lib", engine_lib]
    _checked(args + [inputs, out_path], f"{proc.label} on {inputs}")
    return material.read(out_path)


# ---- measuring ------------------------------------------------------------------

NOISY_GROUPS = ("noise", "reference", "lowpass", "quiet")


def noisy_measures(clean, y):
    return dict(si_sdr=metrics.si_sdr(clean, y), seg_snr=metrics.segmental_snr(clean, y), stoi=metrics.stoi(clean, y),
                gain=metrics.speech_gain(clean, y))


def clean_measures(clean, y):
    first = int(material.START_SECONDS * material.FS)
    return dict(clean_snr=metrics.snr(clean, y), first3_snr=metrics.snr(clean[:first], y[:first]))


def runs_on(proc, cond):
    """voxproc runs the 48 kHz files (and their 16 kHz twins); every other
    processor the 16 kHz conditions."""
    return (cond["group"] == "file48") == (proc.kind == "voxproc")


def measure_noise(conditions, processors, runner, folder, jobs, engine_lib, voxproc=None):
    """Per condition and processor: SI-SDR, segmental SNR, STOI and the speech
    gain on noisy input, the SNR against the input (whole and first 3 s) on
    clean input; for a 48 kHz file through voxproc, the same for the 16 kHz
    file through voxproc under "base"."""
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["noisy"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        clean = material.read(cond["clean"])
        out = run(runner, "ns", proc, cond["noisy"], out_path, clean=cond["clean"], engine_lib=engine_lib,
                  voxproc=voxproc)
        if cond["noise"] is None:
            return clean_measures(clean, out)
        m = noisy_measures(clean, out[: len(clean)])
        if cond["group"] == "file48":
            base_path = os.path.join(folder, proc.slug, os.path.basename(cond["noisy16"]))
            base = run(runner, "ns", proc, cond["noisy16"], base_path, voxproc=voxproc)
            m["base"] = noisy_measures(clean, base)
        return m

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in processors
                   if runs_on(p, c)}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            if cond["noise"] is not None:
                clean = material.read(cond["clean"])
                noisy = material.read(cond.get("noisy16", cond["noisy"]))
                row["input"] = noisy_measures(clean, noisy)
            row["outputs"] = {p.label: futures[(i, p.label)].result() for p in processors if (i, p.label) in futures}
            results.append(row)
    return results


def _cut(x, spans):
    return np.concatenate([x[int(a * material.FS): int(b * material.FS)] for a, b in spans])


def echo_measures(mic, near, out, parts, changes):
    """ERLE after convergence (the last far-end-only stretch), the time to
    converge after the start and after a change of the delay, near-end
    segmental SNR and SI-SDR in double talk and near-end-only parts."""
    if parts is None:  # a near-end-only stream: what it loses
        return dict(near_stream_snr=metrics.snr(near, out))
    fs = material.FS
    m = dict(erle_converged=metrics.erle(_cut(mic, parts["converged"]), _cut(out, parts["converged"])))
    (a, b), = parts["far_start"]
    m["converge_start_s"] = metrics.convergence_time(mic[int(a * fs): int(b * fs)], out[int(a * fs): int(b * fs)],
                                                     fs, (b - a) * 2 / 3)
    (a, b), = parts["far_late"]
    (final, _), = parts["converged"]
    m["converge_change_s"] = (metrics.convergence_time(mic[int(a * fs): int(b * fs)], out[int(a * fs): int(b * fs)],
                                                       fs, final - a) if changes else None)
    for part in ("double_talk", "near_only"):
        m[f"{part}_si_sdr"] = metrics.si_sdr(_cut(near, parts[part]), _cut(out, parts[part]))
        m[f"{part}_seg_snr"] = metrics.segmental_snr(_cut(near, parts[part]), _cut(out, parts[part]))
    return m


def measure_echo(conditions, processors, runner, folder, jobs, engine_lib, voxproc=None):
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["mic"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        ref = cond["ref_aligned"] if proc.ref == "aligned" else cond["ref"]
        out = run(runner, "aec", proc, cond["mic"], out_path, clean=cond["near"], ref=ref, engine_lib=engine_lib,
                  schedule=cond["schedule"], voxproc=voxproc)
        return echo_measures(material.read(cond["mic"]), material.read(cond["near"]), out, cond["parts"],
                             len(cond["schedule"]) > 1)

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in processors}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            mic, near = material.read(cond["mic"]), material.read(cond["near"])
            row["input"] = echo_measures(mic, near, mic, cond["parts"], len(cond["schedule"]) > 1)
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


def _finite(values):
    return [v for v in values if v is not None and not np.isnan(v)]


def _mean(values):
    values = _finite(values)
    return float(np.mean(values)) if values else float("nan")


def _spread(values, digits=1):
    """"mean / worst / median" of per-clip values (worst: the lowest)."""
    values = _finite(values)
    if not values:
        return "–"
    return " / ".join(_fmt(v, digits) for v in (np.mean(values), np.min(values), np.median(values)))


def _mean_worst(values, highest=False):
    values = _finite(values)
    if not values:
        return "–"
    return f"{_fmt(np.mean(values))} / {_fmt(np.max(values) if highest else np.min(values))}"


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


NOISE_MEASURES = (
    ("si_sdr", "SI-SDR improvement, dB", 1, True),
    ("stoi", "STOI, output minus input", 3, True),
    ("gain", "Speech gain (least-squares gain of the output on the clean speech)", 2, False),
    ("seg_snr", "Segmental SNR improvement, dB", 1, True),
)


def _per_clip(rows, label, key, improvement):
    return [r["outputs"][label][key] - (r["input"][key] if improvement else 0.0) for r in rows]


def noise_report(results, processors, noises, snrs):
    """Tables of mean / worst clip / median per condition and processor."""
    columns = [p for p in processors if p.kind != "voxproc"]
    labels = [p.label for p in columns]
    noisy = [r for r in results if r["group"] == "noise"]
    groups = []  # (row title, rows)
    kinds = list(dict.fromkeys(r["noise"] for r in noisy))
    heldout = [k for k in kinds if k in noises.heldout]
    for kind in heldout:
        what = "recorded, held out" if kind in noises.recorded else "synthetic, held out"
        for snr in snrs:
            groups.append((f"{kind} ({what}), {snr:g} dB", [r for r in noisy if r["noise"] == kind and r["snr"] == snr]))
    if len(heldout) > 1:
        for snr in snrs:
            groups.append((f"every held-out kind, {snr:g} dB",
                           [r for r in noisy if r["noise"] in heldout and r["snr"] == snr]))
    train_kinds = [k for k in kinds if k not in noises.heldout]
    if train_kinds:
        for snr in snrs:
            groups.append((f"{len(train_kinds)} training kinds, {snr:g} dB",
                           [r for r in noisy if r["noise"] in train_kinds and r["snr"] == snr]))
    text = []
    for key, title, digits, improvement in NOISE_MEASURES:
        rows = []
        for name, group in groups:
            cells = [name, _spread([r["input"][key] for r in group], digits)]
            for p in columns:
                cell = _spread(_per_clip(group, p.label, key, improvement), digits)
                ceiling = _ceiling_of(p, processors) if p.is_model else None
                if ceiling is not None and improvement and key != "stoi":
                    v, c = _mean(_per_clip(group, p.label, key, True)), _mean(_per_clip(group, ceiling.label, key, True))
                    cell += f" ({100 * v / c:.0f}%)" if c > 0 else ""
                cells.append(cell)
            rows.append(cells)
        text.append(f"**{title}** (mean / worst clip / median)\n\n" + _table(["condition", "input"] + labels, rows))

    # The conditions of real use against their reference twins.
    extra = {g: [r for r in results if r["group"] == g] for g in ("lowpass", "quiet", "file48")}
    if extra["lowpass"]:
        twins = [results[r["reference"]] for r in extra["lowpass"]]
        kinds_used = ", ".join(dict.fromkeys(r["noise"] for r in twins))
        snr = twins[0]["snr"]
        for key, title, digits, improvement in (NOISE_MEASURES[3], NOISE_MEASURES[0]):
            rows = []
            for name, group in ((f"reference: {kinds_used} at {snr:g} dB, full band, speech at "
                                 f"{material.SPEECH_DBFS:g} dBFS", twins),
                                (f"noise low-passed at {material.LOWPASS_HZ / 1000:g} kHz", extra["lowpass"]),
                                (f"speech at {material.SPEECH_DBFS + material.QUIET_DB:g} dBFS (the mixture "
                                 f"{-material.QUIET_DB:g} dB lower)", extra["quiet"])):
                rows.append([name] + [_spread(_per_clip(group, lb, key, improvement), digits) for lb in labels])
            for name, group in (("low-passed minus reference (mean)", extra["lowpass"]),
                                ("quiet minus reference (mean)", extra["quiet"])):
                rows.append([name] + [_fmt(_mean(_per_clip(group, lb, key, improvement)) -
                                           _mean(_per_clip(twins, lb, key, improvement)), digits) for lb in labels])
            text.append(f"**Band-limited noise and quiet input: {title}** (mean / worst clip / median)\n\n" +
                        _table(["condition"] + labels, rows))
    file_procs = [p for p in processors if p.kind == "voxproc"]
    if extra["file48"] and file_procs:
        rows = []
        for key, title, digits, improvement in (NOISE_MEASURES[3], NOISE_MEASURES[0]):
            g = extra["file48"]
            base = lambda p: [r["outputs"][p.label]["base"][key] - r["input"][key] for r in g]  # noqa: E731
            rows.append([f"{title}: the 16 kHz file"] + [_spread(base(p), digits) for p in file_procs])
            rows.append([f"{title}: the {material.FILE_RATE // 1000} kHz file"] +
                        [_spread(_per_clip(g, p.label, key, improvement), digits) for p in file_procs])
            rows.append([f"{title}: 48 kHz minus 16 kHz (mean)"] +
                        [_fmt(_mean(_per_clip(g, p.label, key, improvement)) - _mean(base(p)), digits)
                         for p in file_procs])
        text.append(f"**A {material.FILE_RATE // 1000} kHz file through voxproc** (the same mixtures, "
                    f"{kinds_used} at {snr:g} dB, upsampled; the output brought back to 16 kHz for scoring; "
                    "mean / worst clip / median)\n\n" + _table(["", *[p.label for p in file_procs]], rows))

    clean = [r for r in results if r["group"] == "clean"]
    start = [r for r in results if r["group"] == "start"]
    rows = [["clean clip (speech after silence): SNR of the output against the input, dB"] +
            [_spread([r["outputs"][lb]["clean_snr"] for r in clean]) for lb in labels],
            [f"speech from sample 0: SNR over the first {material.START_SECONDS:g} s, dB"] +
            [_spread([r["outputs"][lb]["first3_snr"] for r in start]) for lb in labels],
            ["speech from sample 0: SNR over the whole clip, dB"] +
            [_spread([r["outputs"][lb]["clean_snr"] for r in start]) for lb in labels]]
    text.append("**Clean input** (mean / worst clip / median)\n\n" + _table([""] + labels, rows))
    return "\n\n".join(text)


ECHO_MEASURES = (
    ("erle_converged", "ERLE after convergence (far end alone, {converged}), dB"),
    ("converge_start_s", "Convergence after the start (ERLE within 3 dB of its final value), s"),
    ("converge_change_s", "Convergence after the delay change, s"),
    ("double_talk_seg_snr", "Double talk: near-end segmental SNR, dB"),
    ("near_only_seg_snr", "Near end alone ({near_only}): segmental SNR, dB"),
)


def echo_report(results, processors):
    scenes = [r for r in results if r["parts"] is not None]
    labels = [p.label for p in processors]
    keys = list(dict.fromkeys((r["scenario"], r["delay"]) for r in scenes))
    text = []
    spans = {k: " and ".join(f"{a:g}–{b:g} s" for a, b in v) for k, v in (scenes[0]["parts"] if scenes else {}).items()}
    for key, title in ECHO_MEASURES:
        title = title.format(**spans)
        rows = []
        for scenario, delay in keys:
            group = [r for r in scenes if r["scenario"] == scenario and r["delay"] == delay]
            if key == "converge_change_s" and len(group[0]["schedule"]) < 2:
                continue
            slow = key.startswith("converge")  # for a time the worst is the longest
            mic = "–" if slow else _fmt(_mean([r["input"][key] for r in group]))
            rows.append([scenario, delay, mic] +
                        [_mean_worst([r["outputs"][lb][key] for r in group], highest=slow) for lb in labels])
        if rows:
            text.append(f"**{title}** (mean / worst over the speaker pairs)\n\n" +
                        _table(["scene", "delay", "microphone"] + labels, rows))
    streams = [r for r in results if r["parts"] is None]
    loss = [["near-end-only stream: SNR of the output against the near-end input, dB (mean / worst / median)"] +
            [_spread([r["outputs"][lb]["near_stream_snr"] for r in streams]) for lb in labels]]
    text.append(_table([""] + labels, loss))
    return "\n\n".join(text)


def echo_description(speech, acoustics, scenarios, seconds, schedules):
    scale = seconds / material.ECHO_SECONDS
    spans = lambda spans: " and ".join(f"{a * scale:g}–{b * scale:g} s" for a, b in spans)  # noqa: E731
    pairs = ", ".join(f"{f} to {n}" for f, n in material.echo_pairs(speech))
    settings = "; ".join(f"{s.name}: {s.loudspeaker} clipping at drive {s.drive:g}, echo {s.echo_to_near_db:g} dB "
                         f"above the near end, direct path {1000 * s.direct_delay_s:g} ms" for s in scenarios)
    return (f"Rooms and loudspeaker: {acoustics.label}. Speaker pairs (far to near): {pairs}. Far end "
            f"{spans(material.ECHO_FAR_SPANS)}, near end {spans(material.ECHO_NEAR_SPANS)}. {settings}. "
            f"Delays from the reference to the loudspeaker, on top of the room: {', '.join(l for l, _ in schedules)}. "
            "\"aligned\": the reference delayed by the true delay (an oracle's alignment); \"unaligned\": as the "
            "host hands it. Training used rooms of RT60 0.1–0.6 s, direct paths within 40 ms and tanh, cubic or "
            "no clipping at drives 0.5–4. The near-end-only streams have a silent reference.\n")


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
    pick = next((r for r in results if r["group"] == "noise" and r["noise"] == kind and r["snr"] == snr), None)
    if pick is None:
        return None
    name = os.path.basename(pick["noisy"])
    panels = [("clean", material.read(pick["clean"])), (f"noisy ({kind}, {snr:g} dB)", material.read(pick["noisy"]))]
    panels += [(p.label, material.read(os.path.join(folder, p.slug, name))) for p in processors
               if p.kind != "voxproc"]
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
    ap.add_argument("--voxproc", default=os.path.join(REPO, "build", "tools", "voxproc", "voxproc"),
                    help="voxproc, for the 48 kHz files (and --ref-delay auto where it has it)")
    ap.add_argument("--corpus", default=os.path.join(REPO, "train", "work", "speech"),
                    help="speech corpus with index.json (split 'heldout' is used)")
    ap.add_argument("--train-dir", default=os.path.join(REPO, "train"),
                    help="where noise.py and acoustics.py of the training scripts are")
    ap.add_argument("--noise-corpus", default=os.path.join(REPO, "train", "work", "noise"),
                    help="the recorded-noise corpus (train/make_noise.py); its held-out packages are used")
    ap.add_argument("--tasks", default="ns,aec")
    ap.add_argument("--ns", default="auto", help="noise-suppressor processors, comma-separated")
    ap.add_argument("--ns-paths", default="16", choices=("16", "16,float", "all"),
                    help="with --ns auto: our 16-bit path, also the float path, or also the neutral engine")
    ap.add_argument("--aec", default="auto", help="echo-canceller processors, comma-separated")
    ap.add_argument("--noise", default="all", help="heldout, train, all or a list of kinds")
    ap.add_argument("--snr", default="0,5,10", help="input SNRs in dB")
    ap.add_argument("--conditions-snr", type=float, default=5.0,
                    help="SNR of the band-limited, quiet and 48 kHz conditions")
    ap.add_argument("--conditions-noise", default="heldout,white,pink",
                    help="noise kinds of those conditions ('heldout' for every held-out kind); 'none' leaves them out")
    ap.add_argument("--seconds", type=float, default=10.0, help="length of each noise clip")
    ap.add_argument("--echo-seconds", type=float, default=material.ECHO_SECONDS)
    ap.add_argument("--delays", default=",".join(str(d) for d in material.ECHO_DELAYS_MS),
                    help="echo delays in ms (with the change from 60 to 180 ms unless --no-change)")
    ap.add_argument("--no-change", action="store_true", help="leave out the scenes whose delay changes")
    ap.add_argument("--speakers", type=int, default=0, help="use only the first N speakers (0: all)")
    ap.add_argument("--scenarios", type=int, default=0, help="use only the first N echo scenarios (0: all)")
    ap.add_argument("--engine-lib", default=None, help="engine library for model files")
    ap.add_argument("--jobs", type=int, default=4, help="processes at once (default 4)")
    ap.add_argument("--seed", type=int, default=2024)
    ap.add_argument("--no-plots", action="store_true")
    args = ap.parse_args(argv)

    if not os.path.exists(args.runner):
        raise SystemExit(f"evaluate: no runner at {args.runner}: build the target vox_eval_run (or give --runner)")
    inventory = runner_inventory(args.runner)
    npm = npm_inventory()
    tasks = args.tasks.split(",")
    os.makedirs(args.out, exist_ok=True)
    speech = material.load_speech(args.corpus)
    if args.speakers:
        speech.speakers = dict(sorted(speech.speakers.items())[: args.speakers])
    snrs = [float(s) for s in args.snr.split(",")]
    command = " ".join(["eval/evaluate.py"] + (sys.argv[1:] if argv is None else list(argv)))
    report = [f"# Evaluation\n\n`{command}`\n\nSpeech: {speech.label}.\n"]
    results = {}
    started = time.monotonic()

    if "ns" in tasks:
        noises = material.Noises(args.train_dir, args.noise_corpus)
        kinds = noises.kinds(args.noise)
        if args.conditions_noise == "none":
            extra_kinds = ()
        else:
            extra_kinds = tuple(dict.fromkeys(k for item in args.conditions_noise.split(",")
                                              for k in (noises.heldout if item == "heldout" else (item,))))
            kinds = tuple(dict.fromkeys(kinds + extra_kinds))
        processors = (auto_processors("ns", inventory, npm, args.voxproc, args.ns_paths) if args.ns == "auto"
                      else [parse_processor("ns", s, npm) for s in args.ns.split(",")])
        if any(p.family.startswith("full/") for p in processors):  # name both syntheses
            for p in processors:
                if p.family.startswith("designed/"):
                    p.label = "designed " + p.label
        conditions = material.noise_conditions(speech, noises, kinds, snrs, args.seconds, args.seed,
                                               os.path.join(args.out, "material", "ns"), extra_kinds,
                                               args.conditions_snr)
        out_folder = os.path.join(args.out, "outputs", "ns")
        results["ns"] = measure_noise(conditions, processors, args.runner, out_folder, args.jobs, args.engine_lib,
                                      args.voxproc)
        reported = [k for k in kinds if any(r["group"] == "noise" and r["noise"] == k for r in results["ns"])]
        report.append(f"## Noise suppression\n\nNoise: {noises.label}; {len(speech.speakers)} speakers, "
                      f"{args.seconds:g} s each. Each cell: the mean over the clips, the worst clip and the median. "
                      "Improvements are the output's value minus the input's; a model's share of the oracle ceiling "
                      "of its own path in brackets. Peers: " + peer_description(processors) + "\n")
        report.append(noise_report(results["ns"], processors, noises, snrs))
        if not args.no_plots and reported:
            kind = reported[0]
            snr = min(snrs, key=lambda s: abs(s - 5))
            png = noise_spectrogram(os.path.join(args.out, "ns_spectrogram.png"), results["ns"], processors,
                                    out_folder, kind, snr)
            if png:
                report.append(f"\n![noise suppression spectrograms]({os.path.basename(png)})")

    if "aec" in tasks:
        acoustics = material.Acoustics(args.train_dir)
        scenarios = material.ECHO_SCENARIOS[: args.scenarios or None]
        processors = (auto_processors("aec", inventory, npm, args.voxproc) if args.aec == "auto"
                      else [parse_processor("aec", s, npm) for s in args.aec.split(",")])
        scale = args.echo_seconds / material.ECHO_SECONDS
        delays = [int(d) for d in args.delays.split(",")] if args.delays else []
        schedules = material.delay_schedules(delays, not args.no_change, material.ECHO_CHANGE_S * scale)
        conditions = material.echo_conditions(speech, acoustics, scenarios, args.seed,
                                              os.path.join(args.out, "material", "aec"), args.echo_seconds,
                                              schedules)
        out_folder = os.path.join(args.out, "outputs", "aec")
        results["aec"] = measure_echo(conditions, processors, args.runner, out_folder, args.jobs, args.engine_lib,
                                      args.voxproc)
        report.append("\n## Echo cancellation\n\n" +
                      echo_description(speech, acoustics, scenarios, args.echo_seconds, schedules))
        report.append(echo_report(results["aec"], processors))
        if not args.no_plots:
            png = echo_spectrogram(os.path.join(args.out, "aec_spectrogram.png"), results["aec"], processors,
                                   out_folder)
            if png:
                report.append(f"\n![echo cancellation spectrograms]({os.path.basename(png)})")

    report.append(f"\n{time.monotonic() - started:.0f} s with {args.jobs} jobs.")
    text = "\n".join(report) + "\n"
    with open(os.path.join(args.out, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=lambda v: None)
    print(text)


def peer_description(processors):
    parts = []
    for p in processors:
        if p.kind == "npm":
            how = (f"{p.rate // 1000} kHz, through libsoxr from and back to 16 kHz" if p.rate != material.FS
                   else "16 kHz")
            parts.append(f"{p.label} ({how}, under node: eval/peers/npm_peers.mjs)")
        elif p.kind == "runner" and not p.engine:
            parts.append(p.label)
    return (", ".join(parts) or "none") + "."


if __name__ == "__main__":
    main()
