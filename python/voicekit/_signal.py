"""What every stream does with a signal: check the arguments a caller gives
(the array, its rate, a raw block), take the samples as the libraries' int16
and give them back in the caller's dtype, convert to 16 kHz and back, and
run a whole signal through a block function aligned with its input, its
delay removed and its tail flushed."""

import numpy as np

from . import _resample
from ._native import BLOCK_SAMPLES, DELAY_SAMPLES, PROCESSING_RATE

_SUPPORTED_DTYPES = (np.int16, np.float32, np.float64)


# ------------------------------------------------------------- arguments --

def as_samples(x, what="signal"):
    """The 16-bit samples of a 1-D int16 or float array, and its dtype."""
    if not isinstance(x, np.ndarray):
        raise TypeError(f"{what}: expected a numpy array, got {type(x).__name__}")
    if x.dtype.type not in _SUPPORTED_DTYPES:
        raise TypeError(f"{what}: dtype {x.dtype} is not supported; use int16, float32 or float64")
    if x.ndim != 1:
        raise ValueError(f"{what}: expected a 1-D array of mono samples, got shape {x.shape}")
    if x.dtype.kind == "i":
        # int16 of either byte order: the libraries take the native one.
        return np.ascontiguousarray(x, dtype=np.int16), x.dtype
    return _resample.to_int16(x), x.dtype


def as_dtype(samples, dtype):
    if dtype.kind == "i":
        return samples.astype(dtype, copy=False)
    return (samples.astype(np.float64) / 32768.0).astype(dtype)


def check_rate(rate):
    if isinstance(rate, (bool, np.bool_)) or not isinstance(rate, (int, np.integer)) or rate <= 0:
        raise ValueError(f"rate: expected a positive whole number of Hz, got {rate!r}")
    return int(rate)


def check_block(block):
    if not isinstance(block, np.ndarray) or block.dtype.type is not np.int16:
        raise TypeError("block: expected a numpy int16 array")
    if block.shape != (BLOCK_SAMPLES,):
        raise ValueError(f"block: expected shape ({BLOCK_SAMPLES},), got {block.shape}")
    return np.ascontiguousarray(block, dtype=np.int16)  # native byte order


# ------------------------------------------------------- aligned signals --

def aligned(samples, process_block, reference=None, delay=DELAY_SAMPLES):
    """Runs 16 kHz samples through a block function by the offline hosts'
    one rule (voxproc's aligned stream, host/aligned_stream.h): the first
    `delay` output samples dropped, silent blocks after the input until every
    input sample has come out, the output aligned with the input and of its
    length (none for an empty input). The reference, when given, goes beside
    every block, the flush included, padded with silence once it ends."""
    length = samples.size
    if length == 0:
        return np.zeros(0, dtype=np.int16)
    blocks = -(-(length + delay) // BLOCK_SAMPLES)
    padded = np.zeros(blocks * BLOCK_SAMPLES, dtype=np.int16)
    padded[:length] = samples
    ref = None
    if reference is not None:
        ref = np.zeros_like(padded)
        ref[:min(ref.size, reference.size)] = reference[:ref.size]
    out = np.empty_like(padded)
    step = 2 * BLOCK_SAMPLES
    for b in range(blocks):
        at = b * step
        process_block(padded.ctypes.data + at, None if ref is None else ref.ctypes.data + at, out.ctypes.data + at)
    return out[delay:delay + length]


def at_processing_rate(samples, rate, run):
    """Converts to 16 kHz, runs `run` on the 16 kHz samples and converts its
    result back to `rate`, cut or padded to the input's length."""
    if rate == PROCESSING_RATE:
        return run(samples)
    converted = _resample.convert(samples, rate, PROCESSING_RATE)
    back = _resample.convert(run(converted), PROCESSING_RATE, rate)
    return _resample.fit_length(back, samples.size)
