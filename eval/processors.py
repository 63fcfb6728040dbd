"""What runs each system of the evaluation, one file at a time: ours through
vox_eval_run (our libraries with the neutral or oracle engine, a model file or
an engine library) and through voxproc, the peers built into the runner
(speexdsp, WebRTC) and the npm peers under node (eval/peers/npm_peers.mjs).

    ns_processors(...), aec_processors(...)   the processors of a task, from --ns / --aec
    parse_processor(task, spec)               one processor from its name ("ours16:oracle", "speex")
    run(runner, task, proc, inputs, out)      one file through one processor, aligned, at 16 kHz
    runs_on(proc, cond)                       which conditions a processor runs

evaluate.py's help lists the processor names.
"""
import os
import shutil
import subprocess
from dataclasses import dataclass

import material

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

PEER_LABELS = {"speex": "speexdsp", "speex-residual": "speexdsp + residual", "webrtc": "WebRTC",
               "webrtc-delay": "WebRTC told the delay", "webrtc-agnostic": "WebRTC delay-agnostic",
               "rnnoise": "RNNoise", "rnnoise-new": "RNNoise newer model", "gtcrn": "GTCRN", "dtln": "DTLN",
               "voxproc-full": "voxproc ns full", "voxproc-designed": "voxproc ns designed",
               "voxproc-auto": "ours, voxproc --ref-delay auto"}
NPM_PEERS = ("rnnoise", "rnnoise-new", "gtcrn", "dtln")
NPM_SCRIPT = os.path.join(HERE, "peers", "npm_peers.mjs")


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


def ns_processors(specs, inventory, npm, voxproc, paths="16"):
    """The noise suppressor's processors: every one found ("auto") or those
    listed; with the full synthesis among them, ours are named by synthesis."""
    processors = (auto_processors("ns", inventory, npm, voxproc, paths) if specs == "auto"
                  else [parse_processor("ns", s, npm) for s in specs.split(",")])
    if any(p.family.startswith("full/") for p in processors):  # name both syntheses
        for p in processors:
            if p.family.startswith("designed/"):
                p.label = "designed " + p.label
    return processors


def aec_processors(specs, inventory, npm, voxproc):
    """The echo canceller's processors: every one found ("auto") or those listed."""
    return (auto_processors("aec", inventory, npm, voxproc) if specs == "auto"
            else [parse_processor("aec", s, npm) for s in specs.split(",")])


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


def parse_processor(task, spec, npm=None):
    """One processor from its name: a peer ("speex", "rnnoise"), voxproc's
    ("voxproc-full") or ours as KIND:ENGINE ("ours16:oracle")."""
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


def runs_on(proc, cond):
    """voxproc runs the 48 kHz files (and their 16 kHz twins); every other
    processor the 16 kHz conditions."""
    return (cond["group"] == "file48") == (proc.kind == "voxproc")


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


def runner_inventory(runner):
    """What the runner has: {"ns": [...], "aec": [...], "ns-synthesis": [...]}."""
    out = subprocess.run([runner, "list"], check=True, capture_output=True, text=True).stdout
    return {line.split()[0]: line.split()[1:] for line in out.splitlines() if line.strip()}


def voxproc_has_ref_delay(voxproc):
    if not os.path.exists(voxproc):
        return False
    done = subprocess.run([voxproc, "help", "aec"], capture_output=True, text=True)
    return "--ref-delay" in done.stdout + done.stderr


def _checked(args, what):
    done = subprocess.run(args, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"evaluate: {what} failed:\n{' '.join(args)}\n{done.stdout}{done.stderr}")

