"""The streams: VoiceChanger, NoiseSuppressor and EchoCanceller, each one
stream of its library's instance API, and their one-call functions
change_voice, denoise and cancel_echo."""

import ctypes
import warnings

import numpy as np

from . import _native, _resample
from ._engine import DEFAULT_SYNTHESIS, SYNTHESIS_NUMBERS, Instance, check_engine_values, engine_for, fail
from ._native import BLOCK_SAMPLES, MIX_PERCENT_MAX, PROCESSING_RATE, VoicekitError
from ._signal import aligned, as_dtype, as_samples, at_processing_rate, check_block, check_rate


class _Stream:
    """What the three streams share: close() and the with statement, and the
    body of process() for the two that take one signal."""

    def _process_signal(self, x, rate):
        """process() of a one-signal stream: `x` at `rate` Hz through a fresh
        stream (self._run on the 16 kHz samples), in the input's dtype."""
        samples, dtype = as_samples(x)
        rate = check_rate(rate)
        self.reset()
        return as_dtype(at_processing_rate(samples, rate, self._run), dtype)

    def close(self):
        """Releases the stream (also done when the object is collected)."""
        self._instance.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# --------------------------------------------------------- voice changer --

class VoiceChanger(_Stream):
    """The voice changer: VoiceChanger("robot").process(x, rate)."""

    def __init__(self, voice="robot"):
        self.voice = voice
        lib = _native.voice_changer()
        handle = lib.vc_create()
        if not handle:
            raise MemoryError("vc_create: out of memory")
        self._lib = lib
        self._instance = Instance(handle, lib.vc_destroy)

    @property
    def voice(self):
        return self._voice

    @voice.setter
    def voice(self, voice):
        voices = _native.voice_names()
        if not isinstance(voice, str) or voice not in voices:
            raise ValueError(f"unknown voice {voice!r}; the voices are {', '.join(voices)}")
        self._voice = voice
        self._effect = voice.encode()

    @property
    def delay_samples(self):
        """Where the current voice's output lines up with its input, in
        16 kHz samples: DELAY_SAMPLES, or UNCLE_DELAY_SAMPLES for "uncle"."""
        return _native.voice_delay_samples(self._voice)

    def process(self, x, rate=PROCESSING_RATE):
        """The whole signal `x` at `rate` Hz in the current voice."""
        return self._process_signal(x, rate)

    def process_block(self, block):
        """One raw 16 kHz block (int16, BLOCK_SAMPLES) of the stream."""
        block = check_block(block)
        out = np.empty_like(block)
        self._lib.vc_process_block(self._instance.handle, block.ctypes.data, out.ctypes.data, self._effect)
        return out

    def reset(self):
        """Starts the stream afresh."""
        self._lib.vc_reset(self._instance.handle)

    def _run(self, samples):
        handle, effect, fn = self._instance.handle, self._effect, self._lib.vc_process_block
        return aligned(samples, lambda i, r, o: fn(handle, i, o, effect), delay=self.delay_samples)


def change_voice(x, rate=PROCESSING_RATE, voice="robot"):
    """`x` at `rate` Hz in `voice` (one of VOICES)."""
    return VoiceChanger(voice).process(x, rate)


# ------------------------------------------------------ noise suppressor --

class NoiseSuppressor(_Stream):
    """The noise suppressor: NoiseSuppressor(mix=100).process(x, rate).

    mix: share of the processed signal in percent (0 gives the input back).
    synthesis: "full" (the mask as a gain on each bin: a mask of 1 gives the
    input back) or "designed" (the designed entry points' synthesis, bit for
    bit). By default the one the model or Engine given was trained for, else
    "full"; without a model, the shipped one of the synthesis (ns_full.vxm,
    ns_designed.vxm). A model trained for the other synthesis is refused
    (VoicekitError).
    tensors: "int16" or "float32", the tensors exchanged with the engine.
    engine, model, engine_values: see Engine; the five values go to the
    engine as voxproc's --engine-values do.
    """

    def __init__(self, mix=MIX_PERCENT_MAX, *, synthesis=None, tensors="int16", engine=None, model=None,
                 engine_values=(0, 0, 0, 0, 0)):
        self.mix = mix
        if synthesis is not None and synthesis not in SYNTHESIS_NUMBERS:
            raise ValueError(f"unknown synthesis {synthesis!r}; use 'designed' or 'full'")
        if tensors not in ("int16", "float32"):
            raise ValueError(f"unknown tensors {tensors!r}; use 'int16' or 'float32'")
        values = check_engine_values(engine_values)
        self.engine = engine_for(engine, model, "noise_suppressor", synthesis)
        if synthesis is None:
            synthesis = self.engine.synthesis or DEFAULT_SYNTHESIS
        elif self.engine.synthesis is not None and self.engine.synthesis != synthesis:
            # A network works only through the synthesis it was trained for.
            raise VoicekitError(f"{self.engine.description}: trained for the {self.engine.synthesis} "
                                f"synthesis, not the {synthesis} one asked for "
                                f"(synthesis={self.engine.synthesis!r} runs it)")
        self.synthesis = synthesis
        self.tensors = tensors
        lib = _native.noise_suppressor()
        status = ctypes.c_int(0)
        handle = lib.ns_create(self.engine.handle, *values, SYNTHESIS_NUMBERS[synthesis], ctypes.byref(status))
        if not handle:
            fail("ns_create", status.value, self.engine)
        self._lib = lib
        self._block = lib.ns_process_block_float32 if tensors == "float32" else lib.ns_process_block
        self._instance = Instance(handle, lib.ns_destroy, self.engine)

    @property
    def mix(self):
        return self._mix

    @mix.setter
    def mix(self, mix):
        if isinstance(mix, (bool, np.bool_)) or not isinstance(mix, (int, np.integer)):
            raise ValueError(f"mix: expected a whole percentage from 0 to {MIX_PERCENT_MAX}, got {mix!r}")
        if not 0 <= mix <= MIX_PERCENT_MAX:
            raise ValueError(f"mix: expected a whole percentage from 0 to {MIX_PERCENT_MAX}, got {mix!r}")
        self._mix = int(mix)

    def process(self, x, rate=PROCESSING_RATE):
        """The whole signal `x` at `rate` Hz, denoised."""
        return self._process_signal(x, rate)

    def process_block(self, block):
        """One raw 16 kHz block (int16, BLOCK_SAMPLES) of the stream."""
        block = check_block(block)
        out = np.empty_like(block)
        status = self._block(self._instance.handle, block.ctypes.data, out.ctypes.data, self._mix)
        if status != 0:
            fail("ns_process_block", status, self.engine)
        return out

    def reset(self):
        """Starts the stream afresh (the network stays open)."""
        self._lib.ns_reset(self._instance.handle)

    def _run(self, samples):
        handle, mix, fn, engine = self._instance.handle, self._mix, self._block, self.engine

        def block(i, r, o):
            status = fn(handle, i, o, mix)
            if status != 0:
                fail("ns_process_block", status, engine)
        return aligned(samples, block)


def denoise(x, rate=PROCESSING_RATE, mix=MIX_PERCENT_MAX, **options):
    """`x` at `rate` Hz with its background noise removed; options as for
    NoiseSuppressor."""
    return NoiseSuppressor(mix, **options).process(x, rate)


# -------------------------------------------------------- echo canceller --

_MS_PER_SAMPLE = 1000.0 / PROCESSING_RATE
DEFAULT_MAX_REF_DELAY_MS = _native.REF_DELAY_DEFAULT_MAX_SAMPLES * _MS_PER_SAMPLE  # 500 ms
MAX_REF_DELAY_LIMIT_MS = _native.REF_DELAY_LIMIT_MAX_SAMPLES * _MS_PER_SAMPLE      # 2000 ms


def _milliseconds(value, what):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what}: expected \"auto\" or a number of milliseconds, got {type(value).__name__}")
    value = float(value)
    if not np.isfinite(value):
        raise ValueError(f"{what}: {value} is not a number of milliseconds")
    if value < 0:
        raise ValueError(f"{what}: {value:g} ms is negative: the echo cannot reach the microphone "
                         "before the reference")
    return value


def _ref_delay_samples(delay, max_delay_ms):
    """VOX_REF_DELAY_AUTO or the delay in 16 kHz samples, checked."""
    if isinstance(delay, str):
        if delay != "auto":
            raise ValueError(f"delay: {delay!r} is not \"auto\" or a number of milliseconds")
        return _native.REF_DELAY_AUTO
    ms = _milliseconds(delay, "delay")
    if ms > max_delay_ms:
        raise ValueError(f"delay: {ms:g} ms is more than the maximum of {max_delay_ms:g} ms (max_delay raises it)")
    return int(round(ms / _MS_PER_SAMPLE))


class EchoCanceller(_Stream):
    """The echo canceller: EchoCanceller().process(mic, reference, rate).

    The reference is what the loudspeaker played, on the microphone's clock
    and at its rate; it is padded with silence where it ends first, and a
    longer one goes on beside the flush of the microphone's last samples, as
    voxproc and the plug-ins pair it; the result has the microphone's
    length. Its echo may reach the microphone later: delay="auto" (the
    default) estimates by how much, up to max_delay milliseconds (default
    500, at most 2000), and delays the reference by it before the canceller
    sees it; a number gives the delay in milliseconds. The output keeps the
    microphone's timing either way. delay_estimate and delay_in_use tell what
    the estimator found and what the reference gets. A reference silent
    throughout gives the microphone as the canceller alone gives it, with a
    warning. engine, model, engine_values: see Engine.
    """

    def __init__(self, *, delay="auto", max_delay=DEFAULT_MAX_REF_DELAY_MS, engine=None, model=None,
                 engine_values=(0, 0, 0, 0, 0)):
        max_delay = _milliseconds(max_delay, "max_delay")
        if max_delay <= 0 or max_delay > MAX_REF_DELAY_LIMIT_MS:
            raise ValueError(f"max_delay: {max_delay:g} ms is not between 0 and {MAX_REF_DELAY_LIMIT_MS:g} ms")
        delay_samples = _ref_delay_samples(delay, max_delay)
        values = check_engine_values(engine_values)
        self.engine = engine_for(engine, model, "echo_canceller")
        align_lib = _native.ref_delay()
        status = ctypes.c_int(0)
        max_samples = max(1, int(round(max_delay / _MS_PER_SAMPLE)))
        align = align_lib.vox_ref_delay_create(max_samples, delay_samples, ctypes.byref(status))
        if not align:
            raise VoicekitError(f"vox_ref_delay_create failed (status {status.value})")
        self._align_lib = align_lib
        self._align = Instance(align, align_lib.vox_ref_delay_destroy)
        self._max_delay = max_delay
        self._delay = delay if isinstance(delay, str) else float(delay)
        lib = _native.echo_canceller()
        handle = lib.aec_create(self.engine.handle, *values, ctypes.byref(status))
        if not handle:
            self._align.close()
            fail("aec_create", status.value, self.engine)
        self._lib = lib
        self._instance = Instance(handle, lib.aec_destroy, self.engine)
        self._aligned_ref = np.zeros(BLOCK_SAMPLES, dtype=np.int16)

    @property
    def delay(self):
        """"auto", or the fixed delay of the reference in milliseconds. A
        new value applies from the next block (crossfaded)."""
        return self._delay

    @delay.setter
    def delay(self, delay):
        samples = _ref_delay_samples(delay, self._max_delay)
        self._align_lib.vox_ref_delay_set_delay(self._align.handle, samples)
        self._delay = delay if isinstance(delay, str) else float(delay)

    @property
    def max_delay(self):
        return self._max_delay

    def _state(self):
        state = _native.RefDelayState()
        self._align_lib.vox_ref_delay_get_state(self._align.handle, ctypes.byref(state))
        return state

    @property
    def delay_estimate(self):
        """The estimator's trusted estimate of the echo's delay in
        milliseconds, or None while it has none."""
        state = self._state()
        return None if state.estimate_samples < 0 else state.estimate_samples * _MS_PER_SAMPLE

    @property
    def delay_in_use(self):
        """The delay the reference gets now, in milliseconds (0 under
        "auto" until the estimate is trusted)."""
        return self._state().delay_samples * _MS_PER_SAMPLE

    @property
    def delay_confidence(self):
        """The confidence of the latest analysis, 0..1 (0.5 and above is
        trusted)."""
        return float(self._state().confidence)

    def process(self, mic, reference, rate=PROCESSING_RATE):
        """The whole microphone signal at `rate` Hz with the echo of
        `reference` removed."""
        mic_samples, dtype = as_samples(mic, "mic")
        ref_samples, _ = as_samples(reference, "reference")
        rate = check_rate(rate)
        self.reset()
        if rate != PROCESSING_RATE:
            ref_samples = _resample.convert(ref_samples, rate, PROCESSING_RATE)
        out = at_processing_rate(mic_samples, rate, lambda s: self._run(s, ref_samples))
        state = self._state()
        if state.blocks > 0 and state.active_reference_blocks == 0:
            warnings.warn("reference silent throughout (below -60 dBFS): no echo to cancel, the output is the "
                          "microphone as the echo canceller gives it", UserWarning, stacklevel=2)
        return as_dtype(out, dtype)

    def process_block(self, mic_block, ref_block):
        """One raw 16 kHz block of each signal (int16, BLOCK_SAMPLES); the
        reference is delayed as `delay` says before the canceller sees it."""
        mic_block, ref_block = check_block(mic_block), check_block(ref_block)
        out = np.empty_like(mic_block)
        self._block(mic_block.ctypes.data, ref_block.ctypes.data, out.ctypes.data)
        return out

    def reset(self):
        """Starts the stream afresh (the network stays open; the delay
        estimate starts again)."""
        self._lib.aec_reset(self._instance.handle)
        self._align_lib.vox_ref_delay_reset(self._align.handle)

    def close(self):
        self._instance.close()
        self._align.close()

    def _block(self, mic, ref, out):
        aligned = self._aligned_ref.ctypes.data
        self._align_lib.vox_ref_delay_process(self._align.handle, mic, ref, aligned)
        status = self._lib.aec_process_block(self._instance.handle, mic, aligned, out)
        if status != 0:
            fail("aec_process_block", status, self.engine)

    def _run(self, samples, reference):
        return aligned(samples, self._block, reference)


def cancel_echo(mic, reference, rate=PROCESSING_RATE, **options):
    """`mic` at `rate` Hz with the echo of `reference` removed; options as
    for EchoCanceller."""
    return EchoCanceller(**options).process(mic, reference, rate)
