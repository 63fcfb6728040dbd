"""The evaluation's report: markdown tables of every measure per condition and
processor (mean / worst clip / median), the material described, spectrograms,
written as DIR/report.md (also printed) and DIR/results.json.

    heading(command, speech)                     the title, the command and the speech
    noise_sections(...), echo_sections(...)      a task's description, tables and figure
    timing(seconds, jobs)                        the closing line
    write(folder, sections, results)             report.md and results.json
"""
import json
import os

import numpy as np

import material


def heading(command, speech):
    return f"# Evaluation\n\n`{command}`\n\nSpeech: {speech.label}.\n"


def noise_sections(results, processors, noises, kinds, snrs, speech, seconds, out_folder, folder, plots):
    """The noise suppressor's description, tables and (with `plots`) the
    spectrograms of the first kind reported at the SNR nearest 5 dB."""
    reported = [k for k in kinds if any(r["group"] == "noise" and r["noise"] == k for r in results)]
    sections = [f"## Noise suppression\n\nNoise: {noises.label}; {len(speech.speakers)} speakers, "
                f"{seconds:g} s each. Each cell: the mean over the clips, the worst clip and the median. "
                "Improvements are the output's value minus the input's; a model's share of the oracle ceiling "
                "of its own path in brackets. Peers: " + peer_description(processors) + "\n",
                noise_report(results, processors, noises, snrs)]
    if plots and reported:
        kind = reported[0]
        snr = min(snrs, key=lambda s: abs(s - 5))
        png = noise_spectrogram(os.path.join(folder, "ns_spectrogram.png"), results, processors, out_folder, kind,
                                snr)
        if png:
            sections.append(f"\n![noise suppression spectrograms]({os.path.basename(png)})")
    return sections


def echo_sections(results, processors, speech, acoustics, scenarios, seconds, schedules, out_folder, folder, plots):
    """The echo canceller's description, tables and (with `plots`) the
    spectrograms of the first scene."""
    sections = ["\n## Echo cancellation\n\n" + echo_description(speech, acoustics, scenarios, seconds, schedules),
                echo_report(results, processors)]
    if plots:
        png = echo_spectrogram(os.path.join(folder, "aec_spectrogram.png"), results, processors, out_folder)
        if png:
            sections.append(f"\n![echo cancellation spectrograms]({os.path.basename(png)})")
    return sections


def timing(seconds, jobs):
    return f"\n{seconds:.0f} s with {jobs} jobs."


def write(folder, sections, results):
    text = "\n".join(sections) + "\n"
    with open(os.path.join(folder, "report.md"), "w") as f:
        f.write(text)
    with open(os.path.join(folder, "results.json"), "w") as f:
        json.dump(results, f, indent=1, default=lambda v: None)
    print(text)


# ---- noise suppression ------------------------------------------------------------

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


NOISE_MEASURES = (
    ("si_sdr", "SI-SDR improvement, dB", 1, True),
    ("stoi", "STOI, output minus input", 3, True),
    ("gain", "Speech gain (least-squares gain of the output on the clean speech)", 2, False),
    ("seg_snr", "Segmental SNR improvement, dB", 1, True),
)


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


def _ceiling_of(proc, processors):
    """The oracle of the same synthesis and path as a model column."""
    for p in processors:
        if p.engine == "oracle" and p.family == proc.family:
            return p
    return None


def _per_clip(rows, label, key, improvement):
    return [r["outputs"][label][key] - (r["input"][key] if improvement else 0.0) for r in rows]


# ---- echo cancellation -------------------------------------------------------------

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


# ---- spectrograms ---------------------------------------------------------------------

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


# ---- cells and tables ----------------------------------------------------------------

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
