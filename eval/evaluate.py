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
# One task at a time: material.py makes the held-out conditions, processors.py
# runs each through each processor, metrics.py scores the outputs, report.py
# writes the tables and figures.
import argparse
import concurrent.futures
import os
import sys
import time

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
import processors  # noqa: E402
import report  # noqa: E402


def main(argv=None):
    args = parse_args(argv)
    if not os.path.exists(args.runner):
        raise SystemExit(f"evaluate: no runner at {args.runner}: build the target vox_eval_run (or give --runner)")
    inventory = processors.runner_inventory(args.runner)
    npm = processors.npm_inventory()
    tasks = args.tasks.split(",")
    os.makedirs(args.out, exist_ok=True)
    speech = material.load_speech(args.corpus)
    if args.speakers:
        speech.speakers = dict(sorted(speech.speakers.items())[: args.speakers])
    command = " ".join(["eval/evaluate.py"] + (sys.argv[1:] if argv is None else list(argv)))
    sections = [report.heading(command, speech)]
    results = {}
    started = time.monotonic()
    if "ns" in tasks:
        results["ns"], text = evaluate_noise(args, speech, inventory, npm)
        sections += text
    if "aec" in tasks:
        results["aec"], text = evaluate_echo(args, speech, inventory, npm)
        sections += text
    sections.append(report.timing(time.monotonic() - started, args.jobs))
    report.write(args.out, sections, results)


def parse_args(argv):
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
    return ap.parse_args(argv)


def evaluate_noise(args, speech, inventory, npm):
    """The noise suppressor: its results and its sections of the report."""
    snrs = [float(s) for s in args.snr.split(",")]
    noises = material.Noises(args.train_dir, args.noise_corpus)
    kinds = noises.kinds(args.noise)
    if args.conditions_noise == "none":
        extra_kinds = ()
    else:
        extra_kinds = tuple(dict.fromkeys(k for item in args.conditions_noise.split(",")
                                          for k in (noises.heldout if item == "heldout" else (item,))))
        kinds = tuple(dict.fromkeys(kinds + extra_kinds))
    procs = processors.ns_processors(args.ns, inventory, npm, args.voxproc, args.ns_paths)
    conditions = material.noise_conditions(speech, noises, kinds, snrs, args.seconds, args.seed,
                                           os.path.join(args.out, "material", "ns"), extra_kinds,
                                           args.conditions_snr)
    out_folder = os.path.join(args.out, "outputs", "ns")
    results = measure_noise(conditions, procs, args.runner, out_folder, args.jobs, args.engine_lib, args.voxproc)
    return results, report.noise_sections(results, procs, noises, kinds, snrs, speech, args.seconds, out_folder,
                                          args.out, not args.no_plots)


def evaluate_echo(args, speech, inventory, npm):
    """The echo canceller: its results and its sections of the report."""
    acoustics = material.Acoustics(args.train_dir)
    scenarios = material.ECHO_SCENARIOS[: args.scenarios or None]
    procs = processors.aec_processors(args.aec, inventory, npm, args.voxproc)
    scale = args.echo_seconds / material.ECHO_SECONDS
    delays = [int(d) for d in args.delays.split(",")] if args.delays else []
    schedules = material.delay_schedules(delays, not args.no_change, material.ECHO_CHANGE_S * scale)
    conditions = material.echo_conditions(speech, acoustics, scenarios, args.seed,
                                          os.path.join(args.out, "material", "aec"), args.echo_seconds, schedules)
    out_folder = os.path.join(args.out, "outputs", "aec")
    results = measure_echo(conditions, procs, args.runner, out_folder, args.jobs, args.engine_lib, args.voxproc)
    return results, report.echo_sections(results, procs, speech, acoustics, scenarios, args.echo_seconds, schedules,
                                         out_folder, args.out, not args.no_plots)


# ---- measuring ------------------------------------------------------------------

def measure_noise(conditions, procs, runner, folder, jobs, engine_lib, voxproc=None):
    """Per condition and processor: SI-SDR, segmental SNR, STOI and the speech
    gain on noisy input, the SNR against the input (whole and first 3 s) on
    clean input; for a 48 kHz file through voxproc, the same for the 16 kHz
    file through voxproc under "base"."""
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["noisy"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        clean = material.read(cond["clean"])
        out = processors.run(runner, "ns", proc, cond["noisy"], out_path, clean=cond["clean"],
                             engine_lib=engine_lib, voxproc=voxproc)
        if cond["noise"] is None:
            return clean_measures(clean, out)
        m = noisy_measures(clean, out[: len(clean)])
        if cond["group"] == "file48":
            base_path = os.path.join(folder, proc.slug, os.path.basename(cond["noisy16"]))
            base = processors.run(runner, "ns", proc, cond["noisy16"], base_path, voxproc=voxproc)
            m["base"] = noisy_measures(clean, base)
        return m

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in procs
                   if processors.runs_on(p, c)}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            if cond["noise"] is not None:
                clean = material.read(cond["clean"])
                noisy = material.read(cond.get("noisy16", cond["noisy"]))
                row["input"] = noisy_measures(clean, noisy)
            row["outputs"] = {p.label: futures[(i, p.label)].result() for p in procs if (i, p.label) in futures}
            results.append(row)
    return results


def measure_echo(conditions, procs, runner, folder, jobs, engine_lib, voxproc=None):
    """Per condition and processor: the echo measures of the output, each
    processor given the reference aligned by the true delay or as the host
    hands it."""
    def one(cond, proc):
        out_path = os.path.join(folder, proc.slug, os.path.basename(cond["mic"]))
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        ref = cond["ref_aligned"] if proc.ref == "aligned" else cond["ref"]
        out = processors.run(runner, "aec", proc, cond["mic"], out_path, clean=cond["near"], ref=ref,
                             engine_lib=engine_lib, schedule=cond["schedule"], voxproc=voxproc)
        return echo_measures(material.read(cond["mic"]), material.read(cond["near"]), out, cond["parts"],
                             len(cond["schedule"]) > 1)

    results = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {(i, p.label): pool.submit(one, c, p) for i, c in enumerate(conditions) for p in procs}
        for i, cond in enumerate(conditions):
            row = dict(cond)
            mic, near = material.read(cond["mic"]), material.read(cond["near"])
            row["input"] = echo_measures(mic, near, mic, cond["parts"], len(cond["schedule"]) > 1)
            row["outputs"] = {p.label: futures[(i, p.label)].result() for p in procs}
            results.append(row)
    return results


def noisy_measures(clean, y):
    return dict(si_sdr=metrics.si_sdr(clean, y), seg_snr=metrics.segmental_snr(clean, y), stoi=metrics.stoi(clean, y),
                gain=metrics.speech_gain(clean, y))


def clean_measures(clean, y):
    first = int(material.START_SECONDS * material.FS)
    return dict(clean_snr=metrics.snr(clean, y), first3_snr=metrics.snr(clean[:first], y[:first]))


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


def _cut(x, spans):
    return np.concatenate([x[int(a * material.FS): int(b * material.FS)] for a, b in spans])


if __name__ == "__main__":
    main()
