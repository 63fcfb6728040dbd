#!/usr/bin/python3
"""Build the speech corpus from Debian packages: 16 kHz mono 16-bit WAVs, trimmed and levelled.

    make_speech.py --out DIR [--jobs N] [--seed S]     full corpus (train, val, heldout)
    make_speech.py --out DIR --sources SRC             also the speakers of the unpacked packages
                                                       in SRC (train/get_sources.sh)
    make_speech.py --out DIR --smoke                   a few seconds of espeak-ng speech, for CI

Every output file comes from one task (a real speaker's clips packed into utterances, or a batch of
synthesised text chunks). A task writes its files and then DIR/.tasks/<task>.json; a re-run skips
tasks whose record exists, so an interrupted build resumes and a grown plan only adds files.
DIR/index.json lists every utterance: path (relative to DIR), split, source, speaker, real, seconds.

Nothing is downloaded: real speech is read from the installed sound packages, synthetic speech is
made with festival, flite and espeak-ng from documentation text found on this machine.
"""

import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import zlib
from multiprocessing import Pool

import numpy as np
import soundfile

FS = 16000
ACTIVE_LEVEL_DBFS = -26.0
MIN_UTT_S, MAX_UTT_S = 2.0, 12.0
MAX_JOBS = 6

AST = "/usr/share/asterisk/sounds"
KLETTRES = "/usr/share/klettres"
KTUBERLING = "/usr/share/ktuberling/sounds"
AUDIO_EXT = (".g722", ".ogg", ".opus", ".wav", ".oga", ".flac")

# Real speakers used only for choosing checkpoints: languages that occur in one package only, so the
# person cannot also be a training speaker of the other package.
VAL_KTUBERLING_LANGS = ("gl", "wa", "sr")

# Synthetic voices: (split, tool, voice, speaker id, number of text chunks). A chunk is 10-22 words,
# about 6 s of speech. The festival and flite voices of one person share a speaker id.
SYNTH_PLAN = [
    ("train", "flite", "awb", "awb", 190),
    ("train", "flite", "slt", "slt", 170),
    ("train", "flite", "kal16", "kal", 170),
    ("train", "festival", "kal_diphone", "kal", 110),
    ("train", "festival", "ked_diphone", "ked", 130),
    ("train", "festival", "cmu_us_slt_arctic_hts", "slt", 110),
    ("train", "espeak-ng", "en+m3", "espeak-en-m3", 25),
    ("train", "espeak-ng", "en+f2", "espeak-en-f2", 25),
    ("train", "espeak-ng", "en-us+m1", "espeak-en-us-m1", 25),
    ("train", "espeak-ng", "en-us+f4", "espeak-en-us-f4", 25),
    ("train", "espeak-ng", "en-gb-scotland", "espeak-en-gb-scotland", 20),
    ("train", "espeak-ng", "en-029+m2", "espeak-en-029-m2", 20),
    ("train", "espeak-ng", "de+f3", "espeak-de-f3", 20),
    ("train", "espeak-ng", "fr+m4", "espeak-fr-m4", 20),
    ("val", "flite", "rms", "rms", 80),
]
CHUNKS_PER_TASK = 20


# ----------------------------------------------------------------------------- signal helpers

# Locators of recordings in unpacked source packages carry this prefix: they are read with
# train/sources.py and converted as voxproc converts (libsoxr).
SOURCE_PREFIX = "source:"


def decode(path):
    """Any audio file (or raw 8 kHz codec2 speech) as float32 mono at 16 kHz, through ffmpeg;
    a source-package locator through libsoxr."""
    if path.startswith(SOURCE_PREFIX):
        import sources
        return sources.decode_16k(path[len(SOURCE_PREFIX):])[0]
    if path.endswith(".g722"):
        fmt = ["-f", "g722"]
    elif path.endswith(".raw"):
        fmt = ["-f", "s16le", "-ar", "8000", "-ac", "1"]
    else:
        fmt = []
    cmd = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", *fmt, "-i", path,
           "-ac", "1", "-ar", str(FS), "-f", "s16le", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


def frame_levels_db(x, frame=160):
    n = len(x) // frame
    if n == 0:
        return np.full(1, -120.0)
    power = np.mean(x[: n * frame].reshape(n, frame) ** 2, axis=1)
    return 10 * np.log10(power + 1e-12)


def active_frames(x, frame=160):
    """10 ms frames within 40 dB of the loud end of the clip (and above an absolute floor)."""
    db = frame_levels_db(x, frame)
    loud = np.percentile(db, 98)
    return db > max(loud - 40.0, -75.0)


def trim_silences(x, rng, frame=160, max_gap_s=0.3):
    """Cut leading/trailing silence to a few frames and shorten inner pauses above max_gap_s."""
    act = active_frames(x, frame)
    if not act.any():
        return x[:0]
    idx = np.flatnonzero(act)
    first, last = max(idx[0] - 5, 0), min(idx[-1] + 6, len(act))
    keep = np.zeros(len(act), bool)
    keep[first:last] = True
    max_gap = int(max_gap_s * FS / frame)
    run_start = None
    for i in range(first, last + 1):
        silent = i < last and not act[i]
        if silent and run_start is None:
            run_start = i
        elif not silent and run_start is not None:
            if i - run_start > max_gap:
                kept = int(rng.integers(10, max_gap + 1))
                keep[run_start + kept // 2: i - (kept - kept // 2)] = False
            run_start = None
    return x[: len(keep) * frame].reshape(-1, frame)[keep].reshape(-1)


def level(x):
    """Scale to the active level, backing off if the peak would clip."""
    act = active_frames(x)
    frames = x[: len(act) * 160].reshape(-1, 160)[act]
    rms = np.sqrt(np.mean(frames ** 2)) if frames.size else 0.0
    if rms <= 0:
        return x
    gain = 10 ** (ACTIVE_LEVEL_DBFS / 20) / rms
    peak = np.max(np.abs(x)) * gain
    if peak > 0.98:
        gain *= 0.98 / peak
    return x * gain


def write_wav(path, x, rng):
    # One LSB of triangular dither: no stretch is digital zero (log features stay finite).
    dither = (rng.random(len(x)) - rng.random(len(x))) / 32768.0
    y = np.clip(np.round((x + dither) * 32767.0), -32768, 32767).astype(np.int16)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".part"
    soundfile.write(tmp, y, FS, subtype="PCM_16", format="WAV")
    os.replace(tmp, path)
    return len(y) / FS


def split_long(x, max_s=MAX_UTT_S):
    """Split a clip longer than max_s at its quietest 10 ms frame in the second half of each piece."""
    pieces = []
    max_n = int(max_s * FS)
    while len(x) > max_n:
        db = frame_levels_db(x[:max_n])
        lo = len(db) // 2
        cut = (lo + int(np.argmin(db[lo:]))) * 160
        pieces.append(x[:cut])
        x = x[cut:]
    pieces.append(x)
    return pieces


def pack_clips(clips, rng):
    """Join a speaker's short clips (in random order, with short pauses) into 2-12 s utterances."""
    order = rng.permutation(len(clips))
    utts, cur, cur_n = [], [], 0
    target = rng.uniform(3.0, 10.0) * FS
    for i in order:
        for clip in split_long(clips[i]):
            if cur and cur_n + len(clip) > MAX_UTT_S * FS:
                utts.append(cur)
                cur, cur_n, target = [], 0, rng.uniform(3.0, 10.0) * FS
            if cur:
                gap = np.zeros(int(rng.uniform(0.15, 0.5) * FS), np.float32)
                cur.append(gap)
                cur_n += len(gap)
            cur.append(clip)
            cur_n += len(clip)
            if cur_n >= target:
                utts.append(cur)
                cur, cur_n, target = [], 0, rng.uniform(3.0, 10.0) * FS
    if cur:
        utts.append(cur)
    return within_bounds([np.concatenate(u) for u in utts])


def within_bounds(utts):
    """Merge an utterance shorter than 2 s into the one before when the two fit in 12 s (else drop
    it), and split any longer than 12 s; the pauses between clips can push a packed one over."""
    out = []
    for u in utts:
        if len(u) < MIN_UTT_S * FS:
            if out and len(out[-1]) + len(u) <= MAX_UTT_S * FS:
                out[-1] = np.concatenate([out[-1], u])
            continue
        out += [p for p in split_long(u) if len(p) >= MIN_UTT_S * FS]
    return out


def task_rng(seed, name):
    return np.random.default_rng([seed, zlib.crc32(name.encode())])


# ----------------------------------------------------------------------------- real speech

def real_groups():
    """(task name, split, source package, speaker, sorted file list) for each real speaker."""
    groups = []

    def files_under(d, exclude=()):
        out = []
        for root, dirs, files in os.walk(d):
            dirs[:] = sorted(x for x in dirs if x not in exclude)
            out += [os.path.join(root, f) for f in sorted(files) if f.endswith(AUDIO_EXT)]
        return sorted(out)

    for lang, folder, speaker, split in [
            ("en", "en_US_f_Allison", "allison", "train"),
            ("es", "es_MX_f_Allison", "allison", "train"),
            ("fr", "fr_CA_f_June", "june", "train"),
            ("it", "it_IT_m_Carlo", "carlo", "heldout"),
            ("ru", "ru_RU_f_IvrvoiceRU", "ivrvoice-ru", "heldout")]:
        files = files_under(os.path.join(AST, folder), exclude=("silence",))
        groups.append((f"asterisk-{lang}", split, f"asterisk-core-sounds-{lang}-g722", speaker, files))

    for lang in sorted(os.listdir(KLETTRES)):
        files = files_under(os.path.join(KLETTRES, lang))
        if files:
            groups.append((f"klettres-{lang}", "train", "klettres-data", f"klettres-{lang}", files))

    by_speaker = {}
    for lang in sorted(os.listdir(KTUBERLING)):
        d = os.path.join(KTUBERLING, lang)
        if not os.path.isdir(d):
            continue
        speaker = lang.split("@")[0]          # the sr@... folders are one Serbian recording set
        seen = by_speaker.setdefault(speaker, {})
        for f in files_under(d):
            seen.setdefault(os.path.basename(f), f)   # identical names across sr variants: once
    for speaker, files in sorted(by_speaker.items()):
        split = "val" if speaker in VAL_KTUBERLING_LANGS else "train"
        groups.append((f"ktuberling-{speaker}", split, "ktuberling-data", f"ktuberling-{speaker}",
                       sorted(files.values())))

    # Other recordings on the machine: never training material, only for reporting.
    heldout_files = [
        ("codec2-16k", "codec2-examples", "codec2-16k", ["/usr/share/codec2/raw/speech_orig_16k.wav"]),
        ("codec2-8k", "codec2-examples", "codec2-8k",
         [f"/usr/share/codec2/wav/{n}.wav" for n in
          ("hts1a", "hts2a", "morig", "forig", "big_dog", "cross", "mmt1")]),
        ("linphone-hello", "linphone-common", "linphone-hello", ["/usr/share/sounds/linphone/hello16000.wav"]),
        ("alsa-channels", "alsa-utils", "alsa-channels",
         sorted(glob.glob("/usr/share/sounds/alsa/[FRS]*_*.wav"))),
    ]
    for name, pkg, speaker, files in heldout_files:
        files = [f for f in files if os.path.exists(f)]
        if files:
            groups.append((name, "heldout", pkg, speaker, files))
    return groups


# Speakers of the source packages (train/get_sources.sh). Validation: two tuxpaint languages, two
# hedgewars voice packs and one kajongg voice; held out: megaglest-data's voices (the package is a
# held-out noise package as well).
VAL_TUXPAINT_LANGS = ("ca", "el")
VAL_HEDGEWARS_PACKS = ("Mobster", "Default_pl")
VAL_KAJONGG_VOICES = ("de/female2",)
# Processed or sung voice packs are no clean references.
SKIP_HEDGEWARS_PACKS = ("Robot", "Singer")
# megaglest units that are animals or monsters: calls, not speech.
SKIP_MEGAGLEST_UNITS = ("chicken", "bull", "thunderbird", "behemoth", "dragon", "wild_sow")


def source_groups(src):
    """(task name, split, package, speaker, locators) for the speakers of the source packages."""
    import hashlib
    import sources
    root = os.path.join(src, "root")
    groups = []

    def have(pkg):
        ok = os.path.exists(os.path.join(root, pkg, ".unpacked"))
        if not ok:
            print(f"make_speech: package {pkg} is not unpacked in {root} (train/get_sources.sh); left out")
        return ok

    def add(name, split, pkg, speaker, locs):
        if locs:
            groups.append((name, split, pkg, speaker, [SOURCE_PREFIX + l for l in sorted(locs)]))

    if have("festvox-ru"):
        add("festvox-ru", "train", "festvox-ru", "msu-ru-nsh",
            glob.glob(f"{root}/festvox-ru/usr/share/festival/voices/russian/msu_ru_nsh_clunits/wav/*.wav"))
    if have("tuxpaint-stamps-default"):
        by_lang = {}
        for f in glob.glob(f"{root}/tuxpaint-stamps-default/usr/share/tuxpaint/stamps/**/*.ogg", recursive=True):
            m = re.search(r"(?:_desc_|/math/\d+_|/alphabets/.*_)([a-z]{2}(?:_[A-Z]{2})?)\.ogg$", f)
            if m:
                by_lang.setdefault(m.group(1), []).append(f)
        for lang, files in sorted(by_lang.items()):
            split = "val" if lang in VAL_TUXPAINT_LANGS else "train"
            add(f"tuxpaint-{lang}", split, "tuxpaint-stamps-default", f"tuxpaint-{lang}", files)
    if have("hedgewars-data"):
        base = f"{root}/hedgewars-data/usr/share/games/hedgewars/Data/Sounds/voices"
        for pack in sorted(os.listdir(base)):
            if pack in SKIP_HEDGEWARS_PACKS:
                continue
            split = "val" if pack in VAL_HEDGEWARS_PACKS else "train"
            add(f"hedgewars-{pack}", split, "hedgewars-data", f"hedgewars-{pack}",
                glob.glob(f"{base}/{pack}/*.ogg"))
    if have("kajongg"):
        base = f"{root}/kajongg/usr/share/kajongg/voices"
        for voice in ("male1", "male2", "female1", "female2", "de/male1", "de/male2", "de/female1", "de/female2"):
            split = "val" if voice in VAL_KAJONGG_VOICES else "train"
            tag = voice.replace("/", "-")
            add(f"kajongg-{tag}", split, "kajongg", f"kajongg-{tag}", glob.glob(f"{base}/{voice}/*.ogg"))
    if have("nexuiz-data"):
        pk3 = f"{root}/nexuiz-data/usr/share/games/nexuiz/data/data.pk3"
        locs = [l.split("!", 1)[1] for l in sources.locators(os.path.dirname(pk3)) if l.startswith(pk3 + "!")]
        add("nexuiz-tutorial", "train", "nexuiz-data", "nexuiz-tutorial",
            [f"{pk3}!{m}" for m in locs if m.startswith("sound/tutorial/")])
        add("nexuiz-announcer", "train", "nexuiz-data", "nexuiz-announcer",
            [f"{pk3}!{m}" for m in locs if m.startswith("sound/announcer/male/")])
        chars = sorted({m.split("/")[2] for m in locs if re.match(r"sound/player/[^/]+/coms/", m)})
        for c in chars:
            add(f"nexuiz-{c}", "train", "nexuiz-data", f"nexuiz-{c}",
                [f"{pk3}!{m}" for m in locs if m.startswith(f"sound/player/{c}/coms/")])
    if have("0ad-data"):
        z = f"{root}/0ad-data/usr/share/games/0ad/mods/public/public.zip"
        import zipfile
        names = zipfile.ZipFile(z).namelist()
        for civ in ("greek", "latin", "napatan", "persian"):
            for sex in ("female", "male"):
                add(f"0ad-{civ}-{sex}", "train", "0ad-data", f"0ad-{civ}-{sex}",
                    [f"{z}!{n}" for n in names
                     if n.startswith(f"audio/voice/{civ}/civ/civ_{sex}_") and n.endswith(".ogg")])
    if have("gcin-voice"):
        for v in ("3", "5"):
            add(f"gcin-voice-{v}", "train", "gcin-voice", f"gcin-voice-{v}",
                glob.glob(f"{root}/gcin-voice/usr/share/gcin-voice/ogg/*/{v}.ogg"))
    if have("megaglest-data"):
        seen, by_unit = set(), {}
        for f in sorted(glob.glob(f"{root}/megaglest-data/usr/share/games/megaglest/techs/megapack/"
                                  "factions/*/units/*/sounds/*.wav")):
            if not re.search(r"_(select|ack)\d*\.wav$", f):
                continue
            digest = hashlib.md5(open(f, "rb").read()).hexdigest()
            if digest in seen:
                continue
            seen.add(digest)
            parts = f.split("/")
            if parts[-3] in SKIP_MEGAGLEST_UNITS:
                continue
            by_unit.setdefault(f"{parts[-5]}-{parts[-3]}", []).append(f)
        for unit, files in sorted(by_unit.items()):
            add(f"megaglest-{unit}", "heldout", "megaglest-data", f"megaglest-{unit}", files)
    return groups


def run_real_task(args):
    out, seed, name, split, source, speaker, files = args
    rng = task_rng(seed, name)
    clips = []
    for f in files:
        x = trim_silences(decode(f), rng)
        if len(x) >= 0.2 * FS:
            clips.append(x)
    # Each held-out recording stays whole when it fits, so a report can name the file it used.
    utts = pack_clips(clips, rng) if clips else []
    entries = []
    for k, u in enumerate(utts):
        rel = f"{split}/{name}/{name}-{k:04d}.wav"
        secs = write_wav(os.path.join(out, rel), level(u), rng)
        entries.append(dict(path=rel, split=split, source=source, speaker=speaker, real=True,
                            seconds=round(secs, 3)))
    return entries


# ----------------------------------------------------------------------------- synthetic speech

WORD = re.compile(r"^[A-Za-z][a-z]*(?:'[a-z]+)?[.,;:!?]?$")


# Text to read: documentation every machine with the corpus packages has, so the chunks (and the
# corpus) do not change when unrelated packages come and go.
TEXT_PACKAGES = ("flite", "festival", "espeak-ng", "espeak-ng-data", "sox", "ffmpeg", "codec2-examples",
                 "asterisk-core-sounds-en-g722", "klettres-data", "ktuberling-data", "base-files")


def text_sources():
    files = sorted(glob.glob("/usr/share/doc/flite/examples/*"))
    files += sorted(glob.glob("/usr/share/common-licenses/*"))
    for pkg in TEXT_PACKAGES:
        files += sorted(glob.glob(f"/usr/share/doc/{pkg}/**/*.txt", recursive=True))
        files += [f"/usr/share/doc/{pkg}/copyright"]
    return [f for f in files if os.path.isfile(f) and not os.path.islink(f)]


def text_chunks(rng, min_words=10, max_words=22):
    """Runs of plain words from the documentation, cut into 10-22 word chunks, deduplicated."""
    chunks, seen = [], set()
    for f in text_sources():
        try:
            with open(f, encoding="utf-8", errors="strict") as fh:
                text = fh.read()
        except (UnicodeDecodeError, OSError):
            continue
        run = []
        for tok in text.split() + [""]:
            if tok and WORD.match(tok) and len(tok) <= 16:
                run.append(tok)
                continue
            while len(run) >= min_words:
                n = int(rng.integers(min_words, max_words + 1))
                chunk, run = run[:n], run[n:]
                if len(chunk) >= min_words:
                    s = " ".join(chunk)
                    if s.lower() not in seen:
                        seen.add(s.lower())
                        chunks.append(s)
            run = []
    order = rng.permutation(len(chunks))
    return [chunks[i] for i in order]


def synthesise(tool, voice, text, tmpdir):
    wav = os.path.join(tmpdir, "s.wav")
    if tool == "flite":
        subprocess.run(["flite", "-voice", voice, "-t", text, "-o", wav], check=True,
                       capture_output=True)
    elif tool == "festival":
        txt = os.path.join(tmpdir, "s.txt")
        with open(txt, "w") as fh:
            fh.write(text + "\n")
        subprocess.run(["text2wave", "-eval", f"(voice_{voice})", txt, "-o", wav], check=True,
                       capture_output=True)
    elif tool == "espeak-ng":
        subprocess.run(["espeak-ng", "-v", voice, "-w", wav, text], check=True, capture_output=True)
    else:
        raise ValueError(tool)
    return decode(wav)


def run_synth_task(args):
    out, seed, name, split, tool, voice, speaker, chunks = args
    rng = task_rng(seed, name)
    entries = []
    with tempfile.TemporaryDirectory() as tmpdir:
        for k, text in enumerate(chunks):
            x = trim_silences(synthesise(tool, voice, text, tmpdir), rng)
            for p, piece in enumerate(split_long(x)):
                if len(piece) < MIN_UTT_S * FS:
                    continue
                rel = f"{split}/{name}/{name}-{k:03d}{'abc'[p] if p < 3 else p}.wav"
                secs = write_wav(os.path.join(out, rel), level(piece), rng)
                entries.append(dict(path=rel, split=split, source=tool_package(tool, voice),
                                    speaker=speaker, real=False, seconds=round(secs, 3),
                                    voice=f"{tool}:{voice}", text=text))
    return entries


def tool_package(tool, voice):
    if tool == "festival":
        return {"kal_diphone": "festvox-kallpc16k", "ked_diphone": "festvox-kdlpc16k",
                "cmu_us_slt_arctic_hts": "festvox-us-slt-hts"}[voice]
    return tool


def synth_tasks(out, seed, plan):
    rng = np.random.default_rng([seed, 1])
    chunks = text_chunks(rng)
    need = sum(p[4] for p in plan)
    if len(chunks) < need:
        raise SystemExit(f"only {len(chunks)} text chunks found, the plan needs {need}")
    tasks, pos = [], 0
    for split, tool, voice, speaker, count in plan:
        mine = chunks[pos: pos + count]
        pos += count
        tag = re.sub(r"[^a-z0-9]+", "-", f"{tool}-{voice}".lower()).strip("-")
        for b in range(0, count, CHUNKS_PER_TASK):
            tasks.append((f"{tag}-{b // CHUNKS_PER_TASK:02d}", split, tool, voice, speaker,
                          mine[b: b + CHUNKS_PER_TASK]))
    return tasks


# ----------------------------------------------------------------------------- driver

def run_task(job):
    kind, out, seed, task = job
    name = task[0]
    record = os.path.join(out, ".tasks", name + ".json")
    if os.path.exists(record):
        with open(record) as fh:
            return name, json.load(fh), True
    if kind == "real":
        entries = run_real_task((out, seed, *task))
    else:
        entries = run_synth_task((out, seed, *task))
    os.makedirs(os.path.dirname(record), exist_ok=True)
    with open(record + ".part", "w") as fh:
        json.dump(entries, fh)
    os.replace(record + ".part", record)
    return name, entries, False


def write_index(out, entries):
    entries = sorted(entries, key=lambda e: e["path"])
    with open(os.path.join(out, "index.json.part"), "w") as fh:
        json.dump(entries, fh, indent=1)
    os.replace(os.path.join(out, "index.json.part"), os.path.join(out, "index.json"))


def summary(entries):
    lines = []
    for split in ("train", "val", "heldout"):
        es = [e for e in entries if e["split"] == split]
        real = sum(e["seconds"] for e in es if e["real"]) / 3600
        total = sum(e["seconds"] for e in es) / 3600
        lines.append(f"{split}: {len(es)} files, {total:.2f} h ({real:.2f} h real), "
                     f"{len({e['speaker'] for e in es})} speakers")
    return "; ".join(lines)


def build(out, jobs, seed, synth_plan=SYNTH_PLAN, src=None):
    jobs_list = [("real", out, seed, g) for g in real_groups()]
    if src:
        jobs_list += [("real", out, seed, g) for g in source_groups(src)]
    jobs_list += [("synth", out, seed, t) for t in synth_tasks(out, seed, synth_plan)]
    # Biggest real speakers first: they are the long tasks.
    jobs_list.sort(key=lambda j: -len(j[3][-1]) if j[0] == "real" else 0)
    entries = []
    with Pool(min(jobs, MAX_JOBS)) as pool:
        for k, (name, es, skipped) in enumerate(pool.imap_unordered(run_task, jobs_list), 1):
            entries += es
            print(f"[{k}/{len(jobs_list)}] {name}: {len(es)} files{' (done before)' if skipped else ''}",
                  flush=True)
            if k % 10 == 0:
                write_index(out, entries)
    write_index(out, entries)
    print(summary(entries), flush=True)


def build_smoke(out, seed):
    """A few seconds of espeak-ng speech for CI's smoke training: train, val and heldout."""
    texts = ["The quick brown fox jumps over the lazy dog near the quiet river bank today.",
             "Please send the report before noon so that everyone can read it in time.",
             "A small network learns to keep the voice and leave the noise behind it.",
             "Every example in this set is short, so the whole run takes under a minute."]
    plan = [("train", "en+m3", "espeak-en-m3", texts[0]), ("train", "en+f2", "espeak-en-f2", texts[1]),
            ("val", "en-us+m1", "espeak-en-us-m1", texts[2]),
            ("heldout", "en-gb-scotland", "espeak-en-gb-scotland", texts[3])]
    rng = np.random.default_rng(seed)
    entries = []
    with tempfile.TemporaryDirectory() as tmpdir:
        for k, (split, voice, speaker, text) in enumerate(plan):
            x = level(trim_silences(synthesise("espeak-ng", voice, text, tmpdir), rng))
            rel = f"{split}/smoke-{k}.wav"
            secs = write_wav(os.path.join(out, rel), x, rng)
            entries.append(dict(path=rel, split=split, source="espeak-ng", speaker=speaker,
                                real=False, seconds=round(secs, 3), voice=f"espeak-ng:{voice}"))
    write_index(out, entries)
    print(summary(entries))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--out", required=True, help="corpus directory (created)")
    ap.add_argument("--jobs", type=int, default=MAX_JOBS, help=f"parallel processes (at most {MAX_JOBS})")
    ap.add_argument("--seed", type=int, default=20240611)
    ap.add_argument("--smoke", action="store_true", help="a few seconds of espeak-ng speech only")
    ap.add_argument("--sources", help="also the speakers of the packages unpacked here by "
                    "train/get_sources.sh")
    a = ap.parse_args()
    if a.jobs < 1:
        ap.error("--jobs must be at least 1")
    os.makedirs(a.out, exist_ok=True)
    if a.smoke:
        build_smoke(a.out, a.seed)
    else:
        build(a.out, a.jobs, a.seed, src=a.sources)
    return 0


if __name__ == "__main__":
    sys.exit(main())
