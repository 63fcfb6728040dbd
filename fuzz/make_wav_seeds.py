#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_wav into fuzz/corpus/fuzz_wav/.

Each seed is one fuzz input (layout in fuzz/fuzz_wav.cpp): a flags byte, the
main file's length (3 bytes, little-endian), what the output name already is
(1 byte), the main file, the reference file. The files are tiny sound files of the kinds voxproc meets, well formed
or deliberately broken, and microphone/reference pairs that differ. The
compressed ones are written through the system's libsndfile (ctypes); Ogg
files get a random stream serial number, so those bytes change from one run
to the next.

    python3 fuzz/make_wav_seeds.py
"""
import ctypes
import math
import os
import struct
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_wav")


def riff(fmt_chunk, data, data_size=None, extra_chunks=b""):
    size = len(data) if data_size is None else data_size
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt_chunk)) + fmt_chunk + extra_chunks
    body += b"data" + struct.pack("<I", size) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def wav_pcm(samples, rate=16000, channels=1, bits=16):
    width = bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * channels * width, channels * width, bits)
    if bits == 8:
        data = bytes((s >> 8) + 128 & 0xFF for s in samples)
    elif bits == 16:
        data = b"".join(struct.pack("<h", s) for s in samples)
    else:  # 24
        data = b"".join(struct.pack("<i", s << 8)[1:] for s in samples)
    return riff(fmt, data)


def two_data_chunks(wav):
    """`wav` (of one data chunk, last) with its data chunk twice."""
    data_at = wav.index(b"data")
    body = wav[8:] + wav[data_at:]
    return b"RIFF" + struct.pack("<I", len(body)) + body


def wav_float(values, rate=16000, channels=1):
    fmt = struct.pack("<HHIIHH", 3, channels, rate, rate * channels * 4, channels * 4, 32)
    return riff(fmt, b"".join(struct.pack("<f", v) for v in values))


def aiff_pcm16(samples, rate=16000):
    # 80-bit extended sample rate.
    exponent = 16383 + int(math.floor(math.log2(rate)))
    mantissa = int(rate * 2 ** (63 - math.floor(math.log2(rate))))
    rate80 = struct.pack(">HQ", exponent, mantissa)
    comm = struct.pack(">hIh", 1, len(samples), 16) + rate80
    ssnd = struct.pack(">II", 0, 0) + b"".join(struct.pack(">h", s) for s in samples)
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm + b"SSND" + struct.pack(">I", len(ssnd)) + ssnd
    return b"FORM" + struct.pack(">I", len(body)) + body


def au_ulaw(count, rate=8000):
    header = struct.pack(">4sIIIII", b".snd", 24, count, 1, rate, 1)  # encoding 1: u-law
    return header + bytes((i * 37) & 0xFF for i in range(count))


class SfInfo(ctypes.Structure):
    _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]


def encoded(fmt, samples, rate=16000):
    """A mono file of `samples` in format `fmt`, written by libsndfile itself
    (the compressed and less common containers are not written by hand)."""
    lib = ctypes.CDLL("libsndfile.so.1")
    lib.sf_open.restype = ctypes.c_void_p
    lib.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    lib.sf_write_short.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_short), ctypes.c_int64]
    lib.sf_close.argtypes = [ctypes.c_void_p]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "seed")
        info = SfInfo(0, rate, 1, fmt, 0, 0)
        handle = lib.sf_open(path.encode(), 0x20, ctypes.byref(info))  # SFM_WRITE
        if not handle:
            raise RuntimeError(f"libsndfile cannot write format {fmt:#x}")
        data = (ctypes.c_short * len(samples))(*samples)
        lib.sf_write_short(handle, data, len(samples))
        lib.sf_close(handle)
        with open(path, "rb") as f:
            return f.read()


def tone(n, amplitude=20000, period=37):
    return [int(amplitude * math.sin(2 * math.pi * i / period)) for i in range(n)]


# What the output name already is (fuzz_wav.cpp's Target), by number.
TARGETS = ["new_file", "existing_file", "link_to_file", "char_device", "fifo", "read_only_file", "the_input",
           "socket"]


def seed(flags, main, reference=b"", target=0):
    return bytes([flags]) + struct.pack("<I", len(main) | target << 24) + main + reference


def flags(reference=False, keep_delay=False, channel=0, ref_channel=0):
    return int(reference) | int(keep_delay) << 1 | channel << 2 | ref_channel << 5


def main():
    os.makedirs(OUT, exist_ok=True)
    full_scale = [32767, -32768] * 40
    seeds = {
        # Ordinary mono 16-bit, more than one block.
        "mono16": seed(flags(), wav_pcm(tone(1500))),
        # Microphone and a shorter reference of the same rate.
        "pair_short_reference": seed(flags(reference=True), wav_pcm(tone(1100)), wav_pcm(tone(300, 9000, 11))),
        # Stereo 8-bit microphone (channel 2), float reference at another
        # rate with non-finite and out-of-range values, longer than it.
        "pair_mismatched": seed(
            flags(reference=True, channel=2),
            wav_pcm(tone(200) * 2, rate=8000, channels=2, bits=8),
            wav_float([0.5, float("nan"), float("inf"), -float("inf"), 1.5, -1.5, 1e-42, -0.0] * 140, rate=11025),
        ),
        # Float data with the delay kept.
        "float_keep_delay": seed(flags(keep_delay=True), wav_float([math.sin(i / 5.0) for i in range(700)])),
        # A data chunk that claims far more than the file holds.
        "truncated_data": seed(flags(), riff(struct.pack("<HHIIHH", 1, 1, 16000, 32000, 2, 16),
                                              bytes(range(100)), data_size=100000)),
        # Header only: a file without samples.
        "empty": seed(flags(reference=True), wav_pcm([]), wav_pcm(full_scale)),
        # 24-bit stereo, second channel, with an unknown chunk before the data.
        "pcm24_stereo": seed(flags(channel=2), riff(struct.pack("<HHIIHH", 1, 2, 48000, 48000 * 6, 6, 24),
                                                    b"".join(struct.pack("<i", s << 8)[1:] for s in tone(400)),
                                                    extra_chunks=b"LIST" + struct.pack("<I", 4) + b"INFO")),
        # AIFF and u-law AU files.
        "aiff": seed(flags(), aiff_pcm16(tone(600))),
        "au_ulaw_pair": seed(flags(reference=True), au_ulaw(900), aiff_pcm16(tone(200))),
        # A stereo file without a channel chosen, and a channel out of range.
        "stereo_no_channel": seed(flags(), wav_pcm(full_scale, channels=2)),
        "channel_out_of_range": seed(flags(channel=5), wav_pcm(full_scale, channels=2)),
        # Compressed and less common containers, the decoders' input.
        "flac": seed(flags(), encoded(0x170002, tone(1300))),                      # FLAC 16-bit
        "ogg_vorbis_pair": seed(flags(reference=True), encoded(0x200060, tone(600)),
                                encoded(0x170002, tone(300, 5000))),
        "ogg_opus": seed(flags(keep_delay=True), encoded(0x200064, tone(960), rate=48000)),
        "mp3": seed(flags(), encoded(0x230082, tone(1152), rate=16000)),           # MPEG layer III
        "caf_alac": seed(flags(), encoded(0x180070, tone(500))),
        "wav_ima_adpcm": seed(flags(), encoded(0x010012, tone(1017))),
        "w64_gsm610_pair": seed(flags(reference=True), encoded(0x0B0020, tone(800), rate=8000),
                                encoded(0x220007, tone(200), rate=8000)),          # RF64 double
        # Rates voxproc refuses, and headers that give no usable rate.
        "rate_1hz": seed(flags(), wav_pcm(tone(20), rate=1)),
        "rate_999hz_reference": seed(flags(reference=True), wav_pcm(tone(300), rate=999), wav_pcm(tone(300), rate=999)),
        "rate_768001hz": seed(flags(), wav_pcm(tone(300), rate=768001)),
        "rate_zero": seed(flags(), riff(struct.pack("<HHIIHH", 1, 1, 0, 0, 2, 16), bytes(600))),
        "rate_2_31": seed(flags(), riff(struct.pack("<HHIIHH", 1, 1, 0x80000000, 0, 2, 16), bytes(600))),
        "two_data_chunks": seed(flags(), two_data_chunks(wav_pcm(tone(300)))),
        # Not a sound file at all.
        "garbage": seed(flags(reference=True), b"RIFF\x10\x00\x00\x00WAVEfmt ", b"\x00" * 16),
    }
    # A small file written over each kind of name that is already there.
    for target, name in enumerate(TARGETS[1:], 1):
        seeds["over_" + name] = seed(flags(), wav_pcm(tone(700)), target=target)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {os.path.relpath(OUT)}")


if __name__ == "__main__":
    main()
