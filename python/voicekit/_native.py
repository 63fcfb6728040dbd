"""The installed shared libraries through ctypes: where they are found and
the prototypes of their instance API, of the echo canceller's reference
alignment and of the inference engine.

Libraries are looked up in the directories of $VOICEKIT_LIBRARY_PATH, then
in the lib/ directory of the prefix this package is installed under
(<prefix>/lib/python3/dist-packages/voicekit), then by the dynamic loader's
own search. Models: where the engine finds them (vox_engine_find_model:
$VOICEKIT_MODEL_DIR, else the share/voicekit beside the engine library).
"""

import ctypes
import os
from pathlib import Path

# The libraries' numbers that only their headers hold (macros and enums, no
# query to ask): each is the value of the header names beside it, which
# python/tests/test_header_facts.py checks against the installed headers.
# What a library can be asked (the voices, uncle's delay, status texts) is
# asked of it instead.
SONAME_MAJOR = 1        # the major of every <lib>_version()
BLOCK_SAMPLES = 1024    # VC_, NS_, AEC_ and VOX_REF_DELAY_BLOCK_SAMPLES
DELAY_SAMPLES = 384     # VC_, NS_ and AEC_DELAY_SAMPLES
MIX_PERCENT_MAX = 100   # NS_MIX_PERCENT_MAX: the hosts' mix range is 0..100 (the blend, no extrapolation)
PROCESSING_RATE = 16000  # the rate the libraries are tuned for (their headers' "Sample rate")

_PACKAGE_DIR = Path(__file__).resolve().parent
# <prefix>/lib/python3/dist-packages/voicekit -> <prefix>
_PREFIX = _PACKAGE_DIR.parents[3] if len(_PACKAGE_DIR.parents) > 3 else None


def printable(text):
    """`text` with what a terminal would act on written out: control
    characters (C0, DEL, C1) as \\xNN, and the undecodable bytes of a file
    name (os.fsdecode's surrogates) as the \\xNN of the byte."""
    out = []
    for ch in str(text):
        code = ord(ch)
        if code < 0x20 or 0x7f <= code <= 0x9f:
            out.append(f"\\x{code:02x}")
        elif 0xdc80 <= code <= 0xdcff:
            out.append(f"\\x{code - 0xdc00:02x}")
        elif 0xd800 <= code <= 0xdfff:
            out.append(f"\\u{code:04x}")
        else:
            out.append(ch)
    return "".join(out)


class VoicekitError(RuntimeError):
    """A library, engine or model could not be found or used. The message
    names files and quotes the engine; its control characters are escaped
    (printable), so that a file's name cannot act on the terminal."""

    def __init__(self, message):
        super().__init__(printable(message))


def path_bytes(path, what):
    """A file path (str, bytes or os.PathLike, any encoding) as the bytes the
    C libraries take. A path with a NUL byte is refused rather than cut."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        raise TypeError(f"{what}: expected a path, got {type(path).__name__}") from None
    if b"\0" in raw:
        raise VoicekitError(f"{os.fsdecode(raw)}: the {what} path holds a NUL byte")
    return raw


def library_dirs():
    dirs = [Path(d) for d in os.environ.get("VOICEKIT_LIBRARY_PATH", "").split(os.pathsep) if d]
    if _PREFIX is not None:
        dirs.append(_PREFIX / "lib")
    return dirs


def shipped_model(network, synthesis):
    """The path of the shipped model of a network (NETWORK_*) and synthesis
    (MODEL_SYNTHESIS's numbers, 0 for the echo canceller), as the engine
    finds it for every host (vox_engine_find_model); the file may be
    missing."""
    lib = engine_library()
    if lib is None or not hasattr(lib, "vox_engine_find_model"):
        raise VoicekitError(f"the inference engine libvox_engine.so.{SONAME_MAJOR} that finds the shipped models "
                            "is not installed")
    path, err = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(512)
    if lib.vox_engine_find_model(network, synthesis, path, len(path), err, len(err)) != 0:
        raise VoicekitError(err.value.decode(errors="replace"))
    return Path(os.fsdecode(path.value))


def model_dir():
    """Where the engine looks for the shipped models."""
    return shipped_model(NETWORK_ECHO_CANCELLER, 0).parent


def find_library(name):
    """The path of lib<name>.so.<major>, or None when it is not installed."""
    soname = f"lib{name}.so.{SONAME_MAJOR}"
    for directory in library_dirs():
        candidate = directory / soname
        if candidate.is_file():
            return str(candidate)
    try:
        ctypes.CDLL(soname)
    except OSError:
        return None
    return soname


def load_library(name):
    path = find_library(name)
    if path is None:
        searched = ", ".join(str(d) for d in library_dirs()) or "no directory"
        raise VoicekitError(f"lib{name}.so.{SONAME_MAJOR} not found (searched {searched} and the "
                            "loader's path; set VOICEKIT_LIBRARY_PATH to its directory)")
    return ctypes.CDLL(path)


# ------------------------------------------------------------ prototypes --

_p = ctypes.c_void_p
_i32 = ctypes.c_int32
_int = ctypes.c_int
_uint = ctypes.c_uint


def _declare(function, restype, argtypes):
    function.restype = restype
    function.argtypes = argtypes
    return function


_libraries = {}


def voice_changer():
    if "vc" not in _libraries:
        lib = load_library("voice_changer")
        _declare(lib.vc_create, _p, [])
        _declare(lib.vc_process_block, _int, [_p, _p, _p, ctypes.c_char_p])
        _declare(lib.vc_reset, _int, [_p])
        _declare(lib.vc_destroy, None, [_p])
        _declare(lib.vc_voice_count, _int, [])
        _declare(lib.vc_voice_name, ctypes.c_char_p, [_int])
        _declare(lib.vc_voice_delay_samples, _int, [ctypes.c_char_p])
        _libraries["vc"] = lib
    return _libraries["vc"]


def voice_names():
    """The library's voice names, in its order."""
    lib = voice_changer()
    return tuple(lib.vc_voice_name(v).decode() for v in range(lib.vc_voice_count()))


def voice_delay_samples(voice):
    """Where `voice`'s output lines up with its input, as the library says."""
    return voice_changer().vc_voice_delay_samples(voice.encode())


def status_string(function, status):
    """The library's words for a status that `function` (ns_* or aec_*) returned."""
    if function.startswith("aec"):
        return echo_canceller().aec_status_string(status).decode()
    return noise_suppressor().ns_status_string(status).decode()


def noise_suppressor():
    if "ns" not in _libraries:
        lib = load_library("noise_suppressor")
        _declare(lib.ns_create, _p, [_p, _i32, _i32, _i32, _i32, _i32, _int, ctypes.POINTER(_int)])
        _declare(lib.ns_process_block, _int, [_p, _p, _p, _uint])
        _declare(lib.ns_process_block_float32, _int, [_p, _p, _p, _uint])
        _declare(lib.ns_reset, _int, [_p])
        _declare(lib.ns_destroy, None, [_p])
        _declare(lib.ns_status_string, ctypes.c_char_p, [_int])
        _libraries["ns"] = lib
    return _libraries["ns"]


def echo_canceller():
    if "aec" not in _libraries:
        lib = load_library("echo_canceller")
        _declare(lib.aec_create, _p, [_p, _i32, _i32, _i32, _i32, _i32, ctypes.POINTER(_int)])
        _declare(lib.aec_process_block, _int, [_p, _p, _p, _p])
        _declare(lib.aec_reset, _int, [_p])
        _declare(lib.aec_destroy, None, [_p])
        _declare(lib.aec_status_string, ctypes.c_char_p, [_int])
        _libraries["aec"] = lib
    return _libraries["aec"]


class RefDelayState(ctypes.Structure):
    """VoxRefDelayState of vox_ref_delay.h."""
    _fields_ = [("delay_samples", _i32), ("estimate_samples", _i32), ("confidence", ctypes.c_float),
                ("automatic", _i32), ("delay_changes", ctypes.c_uint32), ("blocks", ctypes.c_uint64),
                ("active_reference_blocks", ctypes.c_uint64)]


# vox_ref_delay.h: VOX_REF_DELAY_AUTO, _DEFAULT_MAX_SAMPLES, _LIMIT_MAX_SAMPLES, _ERR_RANGE.
REF_DELAY_AUTO = -1
REF_DELAY_DEFAULT_MAX_SAMPLES = 8000   # 500 ms at 16 kHz
REF_DELAY_LIMIT_MAX_SAMPLES = 32000    # 2 s at 16 kHz
REF_DELAY_ERR_RANGE = -2


def ref_delay():
    """The echo canceller's reference alignment (libvox_ref_delay)."""
    if "ref_delay" not in _libraries:
        lib = load_library("vox_ref_delay")
        _declare(lib.vox_ref_delay_create, _p, [_i32, _i32, ctypes.POINTER(_int)])
        _declare(lib.vox_ref_delay_process, _int, [_p, _p, _p, _p])
        _declare(lib.vox_ref_delay_set_delay, _int, [_p, _i32])
        _declare(lib.vox_ref_delay_reset, _int, [_p])
        _declare(lib.vox_ref_delay_get_state, _int, [_p, ctypes.POINTER(RefDelayState)])
        _declare(lib.vox_ref_delay_destroy, None, [_p])
        _libraries["ref_delay"] = lib
    return _libraries["ref_delay"]


class EngineInfo(ctypes.Structure):
    _fields_ = [("network", _i32), ("synthesis", _i32), ("format_version", _i32), ("model_crc", ctypes.c_uint32)]


NETWORK_NOISE_SUPPRESSOR = 1  # VOX_NETWORK_NOISE_SUPPRESSOR
NETWORK_ECHO_CANCELLER = 2    # VOX_NETWORK_ECHO_CANCELLER
MODEL_SYNTHESIS = {1: "designed", 2: "full"}  # VOX_SYNTHESIS_* and NN_SYNTHESIS_* (the library's NS_SYNTHESIS_* are 0 and 1)


def engine_library():
    """The project's inference engine (libvox_engine), or None when it is
    not installed."""
    if "engine" not in _libraries:
        path = find_library("vox_engine")
        lib = None
        if path is not None:
            lib = ctypes.CDLL(path)
            _declare(lib.vox_engine_create, _p, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_size_t])
            _declare(lib.vox_engine_destroy, None, [_p])
            if hasattr(lib, "vox_engine_info"):
                _declare(lib.vox_engine_info, _int, [_p, ctypes.POINTER(EngineInfo)])
            if hasattr(lib, "vox_engine_find_model"):
                _declare(lib.vox_engine_find_model, _int,
                         [_i32, _i32, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t])
        _libraries["engine"] = lib
    return _libraries["engine"]
