"""voicekit: the voice changer, the noise suppressor and the echo canceller
for numpy arrays.

    import voicekit
    clean = voicekit.denoise(noisy, 48000)
    deep = voicekit.VoiceChanger("uncle").process(speech, 16000)
    near = voicekit.cancel_echo(mic, loudspeaker, 16000)

Signals are 1-D numpy arrays of mono samples: int16, or float32/float64 in
[-1, 1) (taken as round(x * 32768), saturated), in either byte order. The
result has the input's dtype (byte order included) and length and is aligned with it: the libraries' delay of 384 samples
(940 for the voice "uncle") is removed and their tail flushed, as voxproc
does with a file. The
libraries work at 16 kHz; any other rate is converted to 16 kHz and back
with libsoxr, the same way voxproc converts, so both give the same samples.

Each object is one stream of the library's instance API. process() treats
its argument as a whole signal: it starts the stream afresh, so the same
signal always gives the same result. process_block() is the raw stream
(16 kHz int16 blocks of BLOCK_SAMPLES, delayed by DELAY_SAMPLES, or
UNCLE_DELAY_SAMPLES for "uncle": see VoiceChanger.delay_samples) for
real-time use; reset() starts it afresh. An object may be used from one
thread at a time; different objects from different threads at once.

The noise suppressor and the echo canceller need an inference engine and a
model: by default the project's engine (libvox_engine) with the shipped model
from <prefix>/share/voicekit. `model=` names another model file, and
`engine=` a library with the voxproc engine interface (voxproc_engine.h).
The noise suppressor's synthesis is "full" by default (the mask as a gain on
each bin, with ns_full.vxm) or "designed" (the devices' synthesis, with
ns_designed.vxm), as in voxproc ns --synthesis.

Bad input raises TypeError (dtype), ValueError (shape, rate, voice, mix,
the echo canceller's delay) or
voicekit.VoicekitError (a library, engine or model that cannot be used).
"""

import ctypes
import os
import warnings
import weakref

import numpy as np

from . import _native, _resample
from ._native import BLOCK_SAMPLES, DELAY_SAMPLES, MIX_PERCENT_MAX, PROCESSING_RATE, VoicekitError

__all__ = ["VoiceChanger", "NoiseSuppressor", "EchoCanceller", "Engine", "VoicekitError",
           "change_voice", "denoise", "cancel_echo", "VOICES", "SYNTHESES", "DEFAULT_SYNTHESIS",
           "BLOCK_SAMPLES", "DELAY_SAMPLES", "UNCLE_DELAY_SAMPLES", "PROCESSING_RATE", "MIX_PERCENT_MAX",
           "DEFAULT_MAX_REF_DELAY_MS", "MAX_REF_DELAY_LIMIT_MS"]



def __getattr__(name):
    # The voices ("none" passes the audio through, delayed like the others)
    # and uncle's delay are the voice changer library's facts: asked of it
    # when first used.
    if name == "VOICES":
        return _native.voice_names()
    if name == "UNCLE_DELAY_SAMPLES":
        return _native.voice_delay_samples("uncle")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

# The noise suppressor's syntheses (NS_SYNTHESIS_* values, which the engine
# reports too) and the one it runs unless a model says otherwise.
_SYNTHESES = {name: number for number, name in _native.MODEL_SYNTHESIS.items()}
SYNTHESES = tuple(_SYNTHESES)
DEFAULT_SYNTHESIS = "full"

_SUPPORTED_DTYPES = (np.int16, np.float32, np.float64)


# ---------------------------------------------------------------- input --

def _as_samples(x, what="signal"):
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


def _as_dtype(samples, dtype):
    if dtype.kind == "i":
        return samples.astype(dtype, copy=False)
    return (samples.astype(np.float64) / 32768.0).astype(dtype)


def _check_rate(rate):
    if isinstance(rate, (bool, np.bool_)) or not isinstance(rate, (int, np.integer)) or rate <= 0:
        raise ValueError(f"rate: expected a positive whole number of Hz, got {rate!r}")
    return int(rate)


def _check_block(block):
    if not isinstance(block, np.ndarray) or block.dtype.type is not np.int16:
        raise TypeError("block: expected a numpy int16 array")
    if block.shape != (BLOCK_SAMPLES,):
        raise ValueError(f"block: expected shape ({BLOCK_SAMPLES},), got {block.shape}")
    return np.ascontiguousarray(block, dtype=np.int16)  # native byte order


def _aligned(samples, process_block, reference=None, delay=DELAY_SAMPLES):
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


def _at_processing_rate(samples, rate, run):
    """Converts to 16 kHz, runs `run` on the 16 kHz samples and converts its
    result back to `rate`, cut or padded to the input's length."""
    if rate == PROCESSING_RATE:
        return run(samples)
    converted = _resample.convert(samples, rate, PROCESSING_RATE)
    back = _resample.convert(run(converted), PROCESSING_RATE, rate)
    return _resample.fit_length(back, samples.size)


class _NativeEngine:
    """An engine's native handle and who needs it: the Engine object that
    made it (until it is closed or collected) and the open streams on it. The
    handle is released when the last of them lets go, whichever that is, so
    that streams and engines in reference cycles free their engine when the
    garbage collector takes them, in whatever order it finalises them."""

    def __init__(self, handle, destroy, keep=None):
        self.handle = handle
        self._destroy = destroy
        self._keep = keep      # what must stay loaded until the release
        self.streams = 0
        self.owned = True      # the Engine object still holds it

    def disown(self):
        self.owned = False
        self._release_if_unused()

    def stream_closed(self):
        self.streams -= 1
        self._release_if_unused()

    def _release_if_unused(self):
        if self.owned or self.streams or not self.handle:
            return
        handle, self.handle = self.handle, None
        if self._destroy is not None:
            self._destroy(handle)
        self._keep = None


class _Instance:
    """Owns one library instance; destroys it once, before its engine."""

    def __init__(self, handle, destroy, engine=None):
        self._handle = handle
        self._destroy = destroy
        self._native = None if engine is None else engine._native
        if self._native is not None:
            self._native.streams += 1

    @property
    def handle(self):
        if not self._handle:
            raise ValueError("the stream is closed")
        return self._handle

    def close(self):
        if self._handle:
            self._destroy(self._handle)
            self._handle = None
            if self._native is not None:
                native, self._native = self._native, None
                native.stream_closed()

    def __del__(self):
        self.close()


class _Stream:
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
        self._instance = _Instance(handle, lib.vc_destroy)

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
        samples, dtype = _as_samples(x)
        rate = _check_rate(rate)
        self.reset()
        return _as_dtype(_at_processing_rate(samples, rate, self._run), dtype)

    def process_block(self, block):
        """One raw 16 kHz block (int16, BLOCK_SAMPLES) of the stream."""
        block = _check_block(block)
        out = np.empty_like(block)
        self._lib.vc_process_block(self._instance.handle, block.ctypes.data, out.ctypes.data, self._effect)
        return out

    def reset(self):
        """Starts the stream afresh."""
        self._lib.vc_reset(self._instance.handle)

    def _run(self, samples):
        handle, effect, fn = self._instance.handle, self._effect, self._lib.vc_process_block
        return _aligned(samples, lambda i, r, o: fn(handle, i, o, effect), delay=self.delay_samples)


def change_voice(x, rate=PROCESSING_RATE, voice="robot"):
    """`x` at `rate` Hz in `voice` (one of VOICES)."""
    return VoiceChanger(voice).process(x, rate)


# ---------------------------------------------------------------- engine --

class Engine:
    """An inference engine for the network libraries: the project's engine
    on a model file (Engine(model="ns.vxm")), or a library with the voxproc
    engine interface (Engine(library="my_engine.so")). Without either, the
    project's engine on the shipped model for `network` ("noise_suppressor"
    or "echo_canceller") and, for the noise suppressor, `synthesis` ("full"
    by default, or "designed"). An engine may serve several streams."""

    def __init__(self, model=None, library=None, network="noise_suppressor", synthesis=None):
        if model is not None and library is not None:
            raise ValueError("give a model or an engine library, not both")
        self.synthesis = None  # the model's, where the engine tells
        self._native = None    # the native engine (_NativeEngine), once made
        if library is not None:
            self._open_plugin(library)
        else:
            lib = _native.engine_library()
            if lib is None:
                raise VoicekitError("the inference engine libvox_engine.so.1 is not installed; "
                                    "pass engine= (a voxproc engine library) instead")
            self._lib = lib
            if model is None:
                model = _default_model(lib, network, synthesis)
            self._create(lib, model, network)

    def _own(self, handle, destroy, keep=None):
        self._native = _NativeEngine(handle, destroy, keep)
        # Not a __del__: a finaliser of its own runs however the collector
        # orders a cycle of engine and streams.
        self._finalizer = weakref.finalize(self, self._native.disown)

    def _open_plugin(self, library):
        raw = _native.path_bytes(library, "engine library")
        path = os.fsdecode(raw)
        try:
            plugin = ctypes.CDLL(path)
        except OSError as error:
            raise VoicekitError(f"{path}: cannot load the engine library: {error}") from None
        try:
            create = plugin.voxproc_engine_create
        except AttributeError:
            raise VoicekitError(f"{path}: not an engine library (no voxproc_engine_create)") from None
        create.restype = ctypes.c_void_p
        create.argtypes = []
        handle = create()
        if not handle:
            raise VoicekitError(f"{path}: voxproc_engine_create returned NULL")
        destroy = getattr(plugin, "voxproc_engine_destroy", None)
        if destroy is not None:
            destroy.restype = None
            destroy.argtypes = [ctypes.c_void_p]
        self._own(handle, destroy, keep=plugin)
        self.description = path

    def _create(self, lib, model, network):
        raw = _native.path_bytes(model, "model")
        name = os.fsdecode(raw)
        err = ctypes.create_string_buffer(512)
        handle = lib.vox_engine_create(raw, err, len(err))
        if not handle:
            raise VoicekitError(err.value.decode(errors="replace") or f"{name}: not a usable model")
        info = _engine_info(lib, handle)
        if info is not None and info.network != _NETWORKS[network]:
            lib.vox_engine_destroy(handle)
            raise VoicekitError(f"{name}: a model for another network, not the {network}")
        self._own(handle, lib.vox_engine_destroy)
        self.description = name
        if info is not None:
            self.synthesis = _native.MODEL_SYNTHESIS.get(info.synthesis)

    @property
    def handle(self):
        return None if self._native is None else self._native.handle

    @property
    def _users(self):
        return 0 if self._native is None else self._native.streams

    def close(self):
        """Releases the engine; its streams must be closed first."""
        if self._users:
            raise VoicekitError(f"engine {self.description}: {self._users} stream(s) still use it")
        if self._native is not None:
            self._finalizer()


_NETWORKS = {"noise_suppressor": _native.NETWORK_NOISE_SUPPRESSOR,
             "echo_canceller": _native.NETWORK_ECHO_CANCELLER}


def _engine_info(lib, handle):
    if not hasattr(lib, "vox_engine_info"):
        return None
    info = _native.EngineInfo()
    return info if lib.vox_engine_info(handle, ctypes.byref(info)) == 0 else None


def _default_model(lib, network, synthesis):
    """The shipped model for the network and, for the noise suppressor, the
    synthesis (by default "full"), where the engine finds it for every host."""
    if network == "noise_suppressor" and synthesis is None:
        synthesis = DEFAULT_SYNTHESIS
    model = _native.shipped_model(_NETWORKS[network], _SYNTHESES.get(synthesis, 0))
    if not model.is_file():
        which = network.replace("_", " ") + (f" ({synthesis} synthesis)" if synthesis else "")
        raise VoicekitError(f"no model for the {which}: {model} is missing; pass model= or set VOICEKIT_MODEL_DIR")
    return model


def _engine_for(engine, model, network, synthesis=None):
    if isinstance(engine, Engine):
        if model is not None:
            raise ValueError("give a model or an engine, not both")
        return engine
    if engine is not None:
        return Engine(library=engine)
    return Engine(model=model, network=network, synthesis=synthesis)


def _engine_values(values):
    values = tuple(values)
    if len(values) != 5 or not all(isinstance(v, (int, np.integer)) and -2**31 <= v < 2**31 for v in values):
        raise ValueError(f"engine_values: expected five 32-bit integers, got {values!r}")
    return values


def _fail(function, status, engine):
    raise VoicekitError(f"{function}: {_native.status_string(function, status)} (engine {engine.description})")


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

    def __init__(self, mix=100, *, synthesis=None, tensors="int16", engine=None, model=None,
                 engine_values=(0, 0, 0, 0, 0)):
        self.mix = mix
        if synthesis is not None and synthesis not in _SYNTHESES:
            raise ValueError(f"unknown synthesis {synthesis!r}; use 'designed' or 'full'")
        if tensors not in ("int16", "float32"):
            raise ValueError(f"unknown tensors {tensors!r}; use 'int16' or 'float32'")
        values = _engine_values(engine_values)
        self.engine = _engine_for(engine, model, "noise_suppressor", synthesis)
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
        handle = lib.ns_create(self.engine.handle, *values, _SYNTHESES[synthesis], ctypes.byref(status))
        if not handle:
            _fail("ns_create", status.value, self.engine)
        self._lib = lib
        self._block = lib.ns_process_block_float32 if tensors == "float32" else lib.ns_process_block
        self._instance = _Instance(handle, lib.ns_destroy, self.engine)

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
        samples, dtype = _as_samples(x)
        rate = _check_rate(rate)
        self.reset()
        return _as_dtype(_at_processing_rate(samples, rate, self._run), dtype)

    def process_block(self, block):
        """One raw 16 kHz block (int16, BLOCK_SAMPLES) of the stream."""
        block = _check_block(block)
        out = np.empty_like(block)
        status = self._block(self._instance.handle, block.ctypes.data, out.ctypes.data, self._mix)
        if status != 0:
            _fail("ns_process_block", status, self.engine)
        return out

    def reset(self):
        """Starts the stream afresh (the network stays open)."""
        self._lib.ns_reset(self._instance.handle)

    def _run(self, samples):
        handle, mix, fn, engine = self._instance.handle, self._mix, self._block, self.engine

        def block(i, r, o):
            status = fn(handle, i, o, mix)
            if status != 0:
                _fail("ns_process_block", status, engine)
        return _aligned(samples, block)


def denoise(x, rate=PROCESSING_RATE, mix=100, **options):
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
        values = _engine_values(engine_values)
        self.engine = _engine_for(engine, model, "echo_canceller")
        align_lib = _native.ref_delay()
        status = ctypes.c_int(0)
        max_samples = max(1, int(round(max_delay / _MS_PER_SAMPLE)))
        align = align_lib.vox_ref_delay_create(max_samples, delay_samples, ctypes.byref(status))
        if not align:
            raise VoicekitError(f"vox_ref_delay_create failed (status {status.value})")
        self._align_lib = align_lib
        self._align = _Instance(align, align_lib.vox_ref_delay_destroy)
        self._max_delay = max_delay
        self._delay = delay if isinstance(delay, str) else float(delay)
        lib = _native.echo_canceller()
        handle = lib.aec_create(self.engine.handle, *values, ctypes.byref(status))
        if not handle:
            self._align.close()
            _fail("aec_create", status.value, self.engine)
        self._lib = lib
        self._instance = _Instance(handle, lib.aec_destroy, self.engine)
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
        mic_samples, dtype = _as_samples(mic, "mic")
        ref_samples, _ = _as_samples(reference, "reference")
        rate = _check_rate(rate)
        self.reset()
        if rate != PROCESSING_RATE:
            ref_samples = _resample.convert(ref_samples, rate, PROCESSING_RATE)
        out = _at_processing_rate(mic_samples, rate, lambda s: self._run(s, ref_samples))
        state = self._state()
        if state.blocks > 0 and state.active_reference_blocks == 0:
            warnings.warn("reference silent throughout (below -60 dBFS): no echo to cancel, the output is the "
                          "microphone as the echo canceller gives it", UserWarning, stacklevel=2)
        return _as_dtype(out, dtype)

    def process_block(self, mic_block, ref_block):
        """One raw 16 kHz block of each signal (int16, BLOCK_SAMPLES); the
        reference is delayed as `delay` says before the canceller sees it."""
        mic_block, ref_block = _check_block(mic_block), _check_block(ref_block)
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
            _fail("aec_process_block", status, self.engine)

    def _run(self, samples, reference):
        return _aligned(samples, self._block, reference)


def cancel_echo(mic, reference, rate=PROCESSING_RATE, **options):
    """`mic` at `rate` Hz with the echo of `reference` removed; options as
    for EchoCanceller."""
    return EchoCanceller(**options).process(mic, reference, rate)
