"""Reading the recordings of the unpacked source packages (train/get_sources.sh)
and bringing them to 16 kHz the way voxproc does.

A recording is named by a locator: a file path, a member of a zip archive
("ARCHIVE.zip!member"; .pk3 files are zip files), a WAVE chunk of openttd's
sound catalogue ("opensfx.cat#7") or a file inside a Qt resource bundle
("bundle.rcc!name").

    for loc in locators(root):  ...                       every recording under root
    x = decode_16k(loc)                                   float32 mono at 16 kHz

decode_16k reads the file at its own rate (libsndfile, else ffmpeg), averages
the channels, rounds to 16 bits and converts with libsoxr as voxproc does
(python/voicekit/_resample.py), so a 44.1 or 48 kHz recording has the band
voxproc leaves it.
"""
import io
import os
import struct
import subprocess
import sys
import zipfile
import zlib

import numpy as np
import soundfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from voicekit import _resample  # noqa: E402

FS = 16000
AUDIO_EXT = (".ogg", ".wav", ".flac", ".opus", ".mp3", ".oga")


# ----------------------------------------------------------------------------- containers

def openttd_chunks(path):
    """The WAVE files in openttd's opensfx.cat: a table of (offset, size) pairs,
    each entry a name (length-prefixed) followed by a RIFF chunk."""
    data = open(path, "rb").read()
    first = struct.unpack_from("<I", data, 0)[0] & 0x7FFFFFFF
    count = first // 8
    out = []
    for k in range(count):
        offset, size = struct.unpack_from("<II", data, 8 * k)
        offset &= 0x7FFFFFFF
        blob = data[offset: offset + size]
        riff = blob.find(b"RIFF")
        if riff >= 0:
            name_len = blob[0]
            name = blob[1: 1 + name_len].split(b"\0")[0].decode("latin-1", "replace")
            out.append((k, name, blob[riff:]))
    return out


def rcc_files(path):
    """(name, bytes) of every file in a Qt binary resource bundle (format 1-3;
    zlib-compressed entries are inflated, zstd ones skipped)."""
    data = open(path, "rb").read()
    if data[:4] != b"qres":
        raise ValueError(f"{path}: not a Qt resource bundle")
    version, tree, payload, names = struct.unpack_from(">IIII", data, 4)
    entry = 14 if version == 1 else 22

    def name_at(off):
        length = struct.unpack_from(">H", data, names + off)[0]
        return data[names + off + 6: names + off + 6 + 2 * length].decode("utf-16-be")

    out = []

    def walk(index, prefix):
        base = tree + index * entry
        name_off, flags = struct.unpack_from(">IH", data, base)
        name = name_at(name_off) if index else ""
        if flags & 2:                       # directory
            count, first = struct.unpack_from(">II", data, base + 6)
            for child in range(first, first + count):
                walk(child, f"{prefix}{name}/" if name else prefix)
            return
        offset = struct.unpack_from(">I", data, base + 10)[0]
        size = struct.unpack_from(">I", data, payload + offset)[0]
        blob = data[payload + offset + 4: payload + offset + 4 + size]
        if flags & 1:                       # zlib, after the uncompressed size
            blob = zlib.decompress(blob[4:])
        elif flags & 4:
            return
        out.append((prefix + name, blob))

    walk(0, "")
    return out


def locators(root):
    """Every recording under an unpacked package tree, containers opened."""
    out = []
    for base, dirs, files in os.walk(root):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            low = f.lower()
            if low.endswith((".zip", ".pk3")):
                with zipfile.ZipFile(path) as z:
                    out += [f"{path}!{n}" for n in sorted(z.namelist()) if n.lower().endswith(AUDIO_EXT)]
            elif low == "opensfx.cat":
                out += [f"{path}#{k}" for k, _, _ in openttd_chunks(path)]
            elif low.endswith(".rcc"):
                try:
                    out += [f"{path}!{n}" for n, _ in rcc_files(path) if n.lower().endswith(AUDIO_EXT)]
                except (ValueError, struct.error, zlib.error):
                    pass
            elif low.endswith(AUDIO_EXT):
                out.append(path)
    return out


_zips = {}
_rccs = {}


def read_bytes(loc):
    if "#" in loc and loc.split("#")[0].endswith("opensfx.cat"):
        path, k = loc.rsplit("#", 1)
        return {i: b for i, _, b in openttd_chunks(path)}[int(k)]
    if "!" in loc:
        path, member = loc.split("!", 1)
        if path.endswith(".rcc"):
            if path not in _rccs:
                _rccs[path] = dict(rcc_files(path))
            return _rccs[path][member]
        if path not in _zips:
            _zips[path] = zipfile.ZipFile(path)
        return _zips[path].read(member)
    with open(loc, "rb") as fh:
        return fh.read()


# ----------------------------------------------------------------------------- decoding

def _ffmpeg_decode(blob):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=sample_rate", "-of", "csv=p=0", "-i", "pipe:0"],
                           input=blob, capture_output=True)
    rate = int(probe.stdout.decode().strip().split("\n")[0])
    raw = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", "pipe:0",
                          "-ac", "1", "-f", "f32le", "-"], input=blob, capture_output=True,
                         check=True).stdout
    return np.frombuffer(raw, dtype="<f4").copy(), rate


def decode_native(loc):
    """(float32 mono, rate) at the recording's own rate."""
    blob = read_bytes(loc)
    try:
        x, rate = soundfile.read(io.BytesIO(blob), dtype="float32", always_2d=True)
        x = x.mean(axis=1)
    except (RuntimeError, soundfile.LibsndfileError, TypeError):
        x, rate = _ffmpeg_decode(blob)
    return np.ascontiguousarray(x, dtype=np.float32), int(rate)


def to_16k(x, rate):
    """voxproc's conversion: 16-bit samples, libsoxr to 16 kHz, 16-bit again."""
    q = _resample.to_int16(x)
    if rate != FS:
        q = _resample.convert(q, rate, FS)
    return q.astype(np.float32) / 32768.0


def decode_16k(loc):
    x, rate = decode_native(loc)
    return to_16k(x, rate), rate
