#!/usr/bin/python3
"""Recorded noise corpus and measured room responses from the unpacked source
packages (train/get_sources.sh), at 16 kHz through voxproc's conversion.

    train/get_sources.sh train/work/sources
    make_noise.py --sources train/work/sources --out train/work/noise [--jobs 3]

Writes OUT/{train,val,heldout}/PACKAGE/*.wav (16-bit mono) and OUT/index.json,
one entry per file: path, package, version, kind, split, seconds, rate (the
recording's own), sources (the locators it was made from). OUT/rooms holds the
measured room responses (24-bit WAV, one per channel) and OUT/rooms/index.json.

Recordings of 1 s or more are kept whole (music cut to an excerpt); shorter
one-shots (footsteps, key strokes; all of openttd's vehicle sounds) are sequenced into 20 s tracks
at random times and levels. train/val is chosen per recording (seeded hash);
the packages in HELDOUT are "heldout" throughout: reports only, never training
or checkpoint choice (train/DATA.md says why each). Identical recordings are
kept once. Each track is levelled to -25 dBFS RMS (peak at most -0.1 dBFS).
A re-run with the same seed and packages gives the same files.
"""
import argparse
import hashlib
import json
import os
import re
import sys
import zlib
from multiprocessing import Pool

import numpy as np
import soundfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sources  # noqa: E402

FS = 16000
VAL_SHARE = 0.12
MUSIC_EXCERPT_S = 60.0
MAX_CLIP_S = 180.0
ONESHOT_MAX_S = 1.0
# Packages whose recordings are all short events: every one is sequenced into tracks.
SEQUENCED_PACKAGES = ("openttd-opensfx",)
TRACK_S = 20.0
LEVEL_DBFS = -25.0

HELDOUT = {
    "etw-data": "stadium crowd: the babble-like held-out kind",
    "openttd-opensfx": "trains, road vehicles, aircraft, factory: vehicles",
    "megaglest-data": "rain, wind and day/night nature ambience (and its acted voices)",
    "gcompris-qt-data": "world music with singing",
    "monajat-applet": "solo singing voice",
}

# (package, pattern on the locator, kind). The first match names the kind;
# kind None leaves the recording out. Locators not matched are left out.
RULES = [
    ("0ad-data", r"!audio/ambient/weather/", "wind-rain"),
    ("0ad-data", r"!audio/ambient/water/", "water"),
    ("0ad-data", r"!audio/ambient/dayscape/", "nature"),
    ("0ad-data", r"!audio/ambient/building/", "town"),
    ("0ad-data", r"!audio/(actor/(human/movement|singlesteps|gate)|resource|attack/destruction)/", "foley"),
    ("0ad-data", r"!audio/actor/fauna/animal/", "animals"),
    ("0ad-data", r"!audio/music/", "music"),
    ("ufoai-sound", r"!sound/ambience/(radiomessage|tv_newswav)", "tv-speech"),
    ("ufoai-sound", r"!sound/ambience/(alien|engine_alien|droning)", None),
    ("ufoai-sound", r"!sound/ambience/", "ambience"),
    ("ufoai-sound", r"!sound/(footsteps/|misc/break)", "foley"),
    ("ufoai-sound", r"!sound/ugv/diesel", "engine"),
    ("nexuiz-data", r"!sound/desertfactory/radiomessage", "tv-speech"),
    ("nexuiz-data", r"!sound/(ambient/|desertfactory/.*_loop)", "machines"),
    ("openarena-data", r"!sound/world/.*(fire|water|drop|wind|fan|rain|hum|drone)", "ambience"),
    ("minetest-data", r"minetest_game/mods/(env_sounds|fire)/sounds/", "water-fire"),
    ("minetest-data", r"minetest_game/mods/(default|doors|carts)/sounds/", "foley"),
    ("torcs-data", r"/data/sound/", "vehicles"),
    ("bucklespring-data", r"/buckle/wav/", "keyboard"),
    ("sonic-pi-samples", r"/samples/vinyl_", "hiss"),
    ("sonic-pi-samples", r"/samples/loop_(3d_printer|compus)", "machines"),
    ("sonic-pi-samples", r"/samples/(perc_|tabla_|drum_|guit_|misc_)", "percussion"),
    ("sonic-pi-samples", r"/samples/(loop_(amen|breakbeat|tabla|safari)|ambi_(glass|piano|sauna))", "music"),
    ("hyperrogue-music", r"/music/", "music"),
    ("pushover-data", r"/themes/.*\.ogg$", "music"),
    ("trackballs-data", r"/music/", "music"),
    ("etw-data", r"/crowd/", "crowd"),
    ("openttd-opensfx", r"opensfx\.cat#", "vehicles"),
    ("megaglest-data", r"/tilesets/.*/sounds/.*rain", "rain"),
    ("megaglest-data", r"/tilesets/.*/sounds/.*wind", "wind"),
    ("megaglest-data", r"/tilesets/.*/sounds/.*(day|night|morning)", "nature"),
    ("gcompris-qt-data", r"explore_world_music\.rcc!.*\.ogg$", "music-vocals"),
    ("monajat-applet", r"/athan\.ogg$", "vocals"),
]

ROOMS = [
    # (package, file under the package tree, name, has a direct path)
    ("guitarix-common", "usr/share/gx_head/sounds/greathall.wav", "greathall", False),
    ("jconvolver-config-files", "usr/share/jconvolver/config-files/demo-reverbs/street2-L.wav", "street2-L", True),
    ("jconvolver-config-files", "usr/share/jconvolver/config-files/demo-reverbs/street2-R.wav", "street2-R", True),
    ("python3-pyo", "usr/lib/python3/dist-packages/pyo/lib/snds/IRMediumHallStereo.wav", "mediumhall", True),
]


def package_split(package):
    return "heldout" if package in HELDOUT else None


def kind_of(package, loc):
    for pkg, pattern, kind in RULES:
        if pkg == package and re.search(pattern, loc):
            return kind, True
    return None, False


def seeded(seed, *names):
    return np.random.default_rng([seed] + [zlib.crc32(n.encode()) for n in names])


def level(x):
    rms = np.sqrt(np.mean(np.square(x, dtype=np.float64)))
    if rms <= 0:
        return x
    g = 10 ** (LEVEL_DBFS / 20) / rms
    g = min(g, 0.988 / (np.max(np.abs(x)) + 1e-12))
    return (x * g).astype(np.float32)


def trim(x, floor_db=-60.0, frame=160):
    """Cut the start and end to the first and last 10 ms frame within floor_db of the peak frame."""
    n = len(x) // frame
    if n == 0:
        return x
    p = 10 * np.log10(np.mean(np.square(x[: n * frame].reshape(n, frame), dtype=np.float64), axis=1) + 1e-20)
    on = np.flatnonzero(p > p.max() + floor_db)
    return x[on[0] * frame: (on[-1] + 1) * frame] if len(on) else x[:0]


def write(path, x):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    y = np.clip(np.round(x * 32767.0), -32768, 32767).astype(np.int16)
    soundfile.write(path + ".part.wav", y, FS, subtype="PCM_16")
    os.replace(path + ".part.wav", path)
    return len(y) / FS


def read_item(job):
    """Decodes one recording: (loc, x at 16 kHz, native rate, content hash) or None."""
    loc, seed = job
    try:
        raw = sources.read_bytes(loc)
        x, rate = sources.decode_16k(loc)
    except Exception as error:  # noqa: BLE001 - a broken file is named and left out
        return loc, None, 0, f"{type(error).__name__}: {error}"
    return loc, trim(x), rate, hashlib.md5(raw).hexdigest()


def sequence(clips, rng, kind, count):
    """count tracks of TRACK_S: one-shots at random times (typing faster, in words)."""
    n = int(TRACK_S * FS)
    tracks = []
    for _ in range(count):
        y = np.zeros(n + FS, np.float32)
        rate = rng.uniform(3, 9) if kind == "keyboard" else rng.uniform(0.4, 3.0)
        t = rng.uniform(0, 0.5)
        while t < TRACK_S:
            c = clips[rng.integers(len(clips))]
            start = int(t * FS)
            seg = c[: len(y) - start] * 10 ** (rng.uniform(-8, 3) / 20)
            y[start: start + len(seg)] += seg
            gap = rng.exponential(1 / rate)
            if kind == "keyboard" and rng.random() < 0.15:
                gap += rng.uniform(0.3, 1.2)          # pauses between words
            t += gap
        tracks.append(y[:n])
    return tracks


def build(src, out, seed, jobs):
    root = os.path.join(src, "root")
    packages = sorted({r[0] for r in RULES})
    missing = [p for p in packages if not os.path.exists(os.path.join(root, p, ".unpacked"))]
    for p in missing:
        print(f"make_noise: package {p} is not unpacked in {root} (train/get_sources.sh); left out")
    versions = {p: open(os.path.join(root, p, ".unpacked")).read().strip()
                for p in packages if p not in missing}
    items = []
    for p in versions:
        for loc in sources.locators(os.path.join(root, p)):
            kind, matched = kind_of(p, loc)
            if kind:
                items.append((p, kind, loc))
    print(f"make_noise: {len(items)} recordings in {len(versions)} packages", flush=True)
    with Pool(jobs) as pool:
        decoded = pool.map(read_item, [(loc, seed) for _, _, loc in items], chunksize=4)

    seen = set()
    groups = {}      # (package, kind, split) -> list of (rel name, x, rate, loc)
    for (p, kind, loc), (_, x, rate, digest) in zip(items, decoded):
        if x is None:
            print(f"make_noise: {loc}: {digest}; left out")
            continue
        if digest in seen or len(x) < 0.05 * FS:
            continue
        seen.add(digest)
        split = package_split(p) or ("val" if seeded(seed, loc).random() < VAL_SHARE else "train")
        groups.setdefault((p, kind, split), []).append((x, rate, loc))

    index = []
    for (p, kind, split), clips in sorted(groups.items()):
        rng = seeded(seed, p, kind, split)
        limit = np.inf if p in SEQUENCED_PACKAGES else ONESHOT_MAX_S * FS
        longs = [c for c in clips if len(c[0]) >= limit]
        shorts = [c for c in clips if len(c[0]) < limit]
        for k, (x, rate, loc) in enumerate(longs):
            cap = MUSIC_EXCERPT_S if kind.startswith("music") else MAX_CLIP_S
            if len(x) > cap * FS:
                start = int(rng.integers(0, len(x) - int(cap * FS)))
                x = x[start: start + int(cap * FS)]
            rel = f"{split}/{p}/{kind}-{k:03d}.wav"
            secs = write(os.path.join(out, rel), level(x))
            index.append(dict(path=rel, package=p, version=versions[p], kind=kind, split=split,
                              seconds=round(secs, 3), rate=rate, sources=[loc]))
        if shorts:
            total = sum(len(c[0]) for c in shorts) / FS
            count = int(np.clip(round(total / 4), 2, 24))
            for k, y in enumerate(sequence([c[0] for c in shorts], rng, kind, count)):
                rel = f"{split}/{p}/{kind}-seq{k:02d}.wav"
                secs = write(os.path.join(out, rel), level(y))
                index.append(dict(path=rel, package=p, version=versions[p], kind=kind, split=split,
                                  seconds=round(secs, 3), rate=sorted({c[1] for c in shorts}),
                                  sources=[c[2] for c in shorts]))
    with open(os.path.join(out, "index.json.part"), "w") as fh:
        json.dump(index, fh, indent=1)
    os.replace(os.path.join(out, "index.json.part"), os.path.join(out, "index.json"))
    build_rooms(root, os.path.join(out, "rooms"))
    summary(index)
    return 1 if missing else 0


def build_rooms(root, out):
    """Measured room responses, one 24-bit WAV per channel at 16 kHz, peak 1. A
    response without its direct sound (the great hall's tail) is marked so the
    loader adds one."""
    import resample
    os.makedirs(out, exist_ok=True)
    index = []
    for pkg, rel, name, direct in ROOMS:
        path = os.path.join(root, pkg, rel)
        if not os.path.exists(path):
            print(f"make_noise: room {name}: package {pkg} is not unpacked; left out")
            continue
        x, rate = soundfile.read(path, dtype="float64", always_2d=True)
        for ch in range(x.shape[1]):
            h = resample.soxr_float(x[:, ch], rate, FS)
            h = h / np.max(np.abs(h))
            # Leading silence before the first tap within 40 dB of the peak goes.
            first = int(np.flatnonzero(np.abs(h) > 0.01)[0])
            h = h[max(first - 4, 0):]
            fname = f"{name}-{ch}.wav" if x.shape[1] > 1 else f"{name}.wav"
            # 24 bits: 144 dB of range, and unlike float WAV no time-stamped PEAK chunk, so a
            # re-run writes the same bytes.
            soundfile.write(os.path.join(out, fname), h, FS, subtype="PCM_24")
            index.append(dict(path=fname, package=pkg, name=name, channel=ch, direct=direct,
                              seconds=round(len(h) / FS, 3), rate=rate))
    with open(os.path.join(out, "index.json"), "w") as fh:
        json.dump(index, fh, indent=1)
    print(f"make_noise: {len(index)} room responses", flush=True)


def summary(index):
    for split in ("train", "val", "heldout"):
        es = [e for e in index if e["split"] == split]
        kinds = {}
        for e in es:
            kinds[e["kind"]] = kinds.get(e["kind"], 0) + e["seconds"]
        print(f"{split}: {len(es)} files, {sum(kinds.values()) / 3600:.2f} h; "
              + ", ".join(f"{k} {v / 60:.1f} min" for k, v in sorted(kinds.items())), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sources", required=True, help="folder of train/get_sources.sh")
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=20261225)
    ap.add_argument("--jobs", type=int, default=3)
    a = ap.parse_args()
    if not os.path.isdir(os.path.join(a.sources, "root")):
        ap.error(f"{a.sources}: no root/ folder; run train/get_sources.sh {a.sources} first")
    os.makedirs(a.out, exist_ok=True)
    return build(a.sources, a.out, a.seed, max(1, a.jobs))


if __name__ == "__main__":
    sys.exit(main())
