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

# The code behind these names: _streams.py (the three streams and their
# one-call functions), _engine.py (Engine, the shipped model, the lifetimes
# of engines and instances), _signal.py (argument checks, int16 samples,
# 16 kHz and back, a whole signal through blocks aligned), _native.py (the
# libraries through ctypes) and _resample.py (libsoxr).
from . import _native
from ._engine import DEFAULT_SYNTHESIS, SYNTHESES, Engine
from ._native import BLOCK_SAMPLES, DELAY_SAMPLES, MIX_PERCENT_MAX, NS_WARM_UP_BLOCKS, PROCESSING_RATE, VoicekitError
from ._streams import (DEFAULT_MAX_REF_DELAY_MS, MAX_REF_DELAY_LIMIT_MS, EchoCanceller, NoiseSuppressor,
                       VoiceChanger, cancel_echo, change_voice, denoise)

__all__ = ["VoiceChanger", "NoiseSuppressor", "EchoCanceller", "Engine", "VoicekitError",
           "change_voice", "denoise", "cancel_echo", "VOICES", "SYNTHESES", "DEFAULT_SYNTHESIS",
           "BLOCK_SAMPLES", "DELAY_SAMPLES", "UNCLE_DELAY_SAMPLES", "PROCESSING_RATE", "MIX_PERCENT_MAX",
           "NS_WARM_UP_BLOCKS",
           "DEFAULT_MAX_REF_DELAY_MS", "MAX_REF_DELAY_LIMIT_MS"]

# The classes and functions are voicekit's, wherever their code lives.
for _public in (VoiceChanger, NoiseSuppressor, EchoCanceller, Engine, change_voice, denoise, cancel_echo):
    _public.__module__ = __name__
del _public


def __getattr__(name):
    # The voices ("none" passes the audio through, delayed like the others)
    # and uncle's delay are the voice changer library's facts: asked of it
    # when first used.
    if name == "VOICES":
        return _native.voice_names()
    if name == "UNCLE_DELAY_SAMPLES":
        return _native.voice_delay_samples("uncle")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
