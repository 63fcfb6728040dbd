"""Sample-rate conversion to and from the libraries' 16 kHz with libsoxr,
exactly as voxproc does it: float samples (s / 32768), soxr's high quality
(20-bit) linear-phase filter on one thread with the band kept to 7.7 kHz,
a second of silence first (common/rate_conversion.h), the whole signal and a
flush,
then rounding to 16 bits (halves away from zero, saturated). soxr's output
is aligned with its input (it trims its own filter delay) and its bits do
not depend on how the input is split, so one call here gives what voxproc's
block-by-block conversion gives."""

import ctypes
import ctypes.util

import numpy as np

from ._native import VoicekitError

_SOXR_HQ = 4  # SOXR_20_BITQ; phase response linear (flag 0)
# As common/rate_conversion.h sets them for voxproc and the plug-ins: the
# passband to 0.958 of the lower rate's Nyquist frequency, a "large DFT"
# size of 2^8 (smaller DFTs, the same filter).
_PASSBAND_END = 0.958
_LOG2_LARGE_DFT = 8
# And a second of silence first, whose output (to_rate samples) is dropped.


class _QualitySpec(ctypes.Structure):
    _fields_ = [("precision", ctypes.c_double), ("phase_response", ctypes.c_double),
                ("passband_end", ctypes.c_double), ("stopband_begin", ctypes.c_double),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


class _RuntimeSpec(ctypes.Structure):
    _fields_ = [("log2_min_dft_size", ctypes.c_uint), ("log2_large_dft_size", ctypes.c_uint),
                ("coef_size_kbytes", ctypes.c_uint), ("num_threads", ctypes.c_uint),
                ("e", ctypes.c_void_p), ("flags", ctypes.c_ulong)]


_soxr = None


def _library():
    global _soxr
    if _soxr is None:
        try:
            lib = ctypes.CDLL("libsoxr.so.0")
        except OSError as error:
            raise VoicekitError("converting the sample rate needs libsoxr (Debian package libsoxr0): "
                                f"{error}") from None
        lib.soxr_quality_spec.restype = _QualitySpec
        lib.soxr_quality_spec.argtypes = [ctypes.c_ulong, ctypes.c_ulong]
        lib.soxr_runtime_spec.restype = _RuntimeSpec
        lib.soxr_runtime_spec.argtypes = [ctypes.c_uint]
        lib.soxr_create.restype = ctypes.c_void_p
        lib.soxr_create.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_uint,
                                    ctypes.POINTER(ctypes.c_char_p), ctypes.c_void_p,
                                    ctypes.POINTER(_QualitySpec), ctypes.POINTER(_RuntimeSpec)]
        lib.soxr_process.restype = ctypes.c_char_p
        lib.soxr_process.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_size_t), ctypes.c_void_p, ctypes.c_size_t,
                                     ctypes.POINTER(ctypes.c_size_t)]
        lib.soxr_delete.restype = None
        lib.soxr_delete.argtypes = [ctypes.c_void_p]
        _soxr = lib
    return _soxr


def to_int16(values):
    """Float samples in [-1, 1) to 16 bits: x * 32768, halves away from zero,
    saturated; NaN gives 0."""
    scaled = np.nan_to_num(np.asarray(values, dtype=np.float64) * 32768.0, nan=0.0)
    rounded = np.sign(scaled) * np.floor(np.abs(scaled) + 0.5)
    return np.clip(rounded, -32768, 32767).astype(np.int16)


def convert(samples, from_rate, to_rate):
    """16-bit samples at from_rate to 16-bit samples at to_rate."""
    samples = np.asarray(samples, dtype=np.int16)
    if from_rate == to_rate or samples.size == 0:
        return samples.copy()
    lib = _library()
    quality = lib.soxr_quality_spec(_SOXR_HQ, 0)
    quality.passband_end = _PASSBAND_END
    runtime = lib.soxr_runtime_spec(1)
    runtime.log2_large_dft_size = _LOG2_LARGE_DFT
    error = ctypes.c_char_p()
    resampler = lib.soxr_create(float(from_rate), float(to_rate), 1, ctypes.byref(error), None,
                                ctypes.byref(quality), ctypes.byref(runtime))
    if not resampler:
        raise VoicekitError(f"libsoxr cannot convert {from_rate} Hz to {to_rate} Hz: "
                            f"{(error.value or b'').decode(errors='replace')}")
    try:
        source = np.concatenate([np.zeros(from_rate, dtype=np.float32),
                                 np.ascontiguousarray(samples, dtype=np.float32) / np.float32(32768.0)])
        room = int(np.ceil(source.size * to_rate / from_rate)) + 1024
        out = np.empty(room, dtype=np.float32)
        used = ctypes.c_size_t()
        made = ctypes.c_size_t()
        produced = 0
        taken = 0
        while taken < source.size:
            failure = lib.soxr_process(resampler, source.ctypes.data + 4 * taken, source.size - taken,
                                       ctypes.byref(used), out.ctypes.data + 4 * produced, room - produced,
                                       ctypes.byref(made))
            if failure:
                raise VoicekitError(f"libsoxr: {failure.decode(errors='replace')}")
            taken += used.value
            produced += made.value
        while True:  # the end of the input: drain what the filter holds
            failure = lib.soxr_process(resampler, None, 0, None, out.ctypes.data + 4 * produced,
                                       room - produced, ctypes.byref(made))
            if failure:
                raise VoicekitError(f"libsoxr: {failure.decode(errors='replace')}")
            if made.value == 0:
                break
            produced += made.value
        return to_int16(out[to_rate:produced])
    finally:
        lib.soxr_delete(resampler)


def fit_length(samples, length):
    """Cut or pad with silence to exactly `length` samples."""
    if samples.size >= length:
        return samples[:length]
    return np.concatenate([samples, np.zeros(length - samples.size, dtype=samples.dtype)])
