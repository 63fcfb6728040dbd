"""The inference engine the network libraries run on: Engine (the project's
engine on a model file, or a library with the voxproc engine interface),
the shipped model it takes when given none, and the lifetimes of engines and
the library instances that use them."""

import ctypes
import os
import weakref

import numpy as np

from . import _native
from ._native import VoicekitError

# The noise suppressor's syntheses (NS_SYNTHESIS_DESIGNED, NS_SYNTHESIS_FULL
# of noise_suppressor.h) and the one it runs unless a model says otherwise.
SYNTHESIS_NUMBERS = {"designed": 0, "full": 1}
# The engine's numbers of the same (VOX_SYNTHESIS_*), for what it reports and finds.
ENGINE_SYNTHESIS_NUMBERS = {name: number for number, name in _native.MODEL_SYNTHESIS.items()}
SYNTHESES = tuple(SYNTHESIS_NUMBERS)
DEFAULT_SYNTHESIS = "full"

_NETWORKS = {"noise_suppressor": _native.NETWORK_NOISE_SUPPRESSOR,
             "echo_canceller": _native.NETWORK_ECHO_CANCELLER}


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
                raise VoicekitError(f"the inference engine libvox_engine.so.{_native.SONAME_MAJOR} is not installed; "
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


# ---------------------------------------------------- what streams give --

def engine_for(engine, model, network, synthesis=None):
    """The Engine a stream runs on, from its engine= and model= arguments."""
    if isinstance(engine, Engine):
        if model is not None:
            raise ValueError("give a model or an engine, not both")
        return engine
    if engine is not None:
        return Engine(library=engine)
    return Engine(model=model, network=network, synthesis=synthesis)


def check_engine_values(values):
    values = tuple(values)
    if len(values) != 5 or not all(isinstance(v, (int, np.integer)) and -2**31 <= v < 2**31 for v in values):
        raise ValueError(f"engine_values: expected five 32-bit integers, got {values!r}")
    return values


def fail(function, status, engine):
    """Raises the library's words for a failed call on `engine`."""
    raise VoicekitError(f"{function}: {_native.status_string(function, status)} (engine {engine.description})")


# ----------------------------------------------------------------- model --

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
    model = _native.shipped_model(_NETWORKS[network], ENGINE_SYNTHESIS_NUMBERS.get(synthesis, 0))
    if not model.is_file():
        which = network.replace("_", " ") + (f" ({synthesis} synthesis)" if synthesis else "")
        raise VoicekitError(f"no model for the {which}: {model} is missing; pass model= or set VOICEKIT_MODEL_DIR")
    return model


# ------------------------------------------------------------- lifetimes --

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


class Instance:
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
