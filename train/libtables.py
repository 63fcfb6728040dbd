"""The libraries' fixed tables and their tensor contract, read from their C++
sources so that training starts every stream exactly where the libraries do
and stores it as they do."""
import os
import re

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _numbers(path, array_name):
    text = open(os.path.join(ROOT, path)).read()
    start = text.index(array_name)
    body = text[text.index("{", start) + 1:text.index("}", start)]
    return [float(v.rstrip("f")) for v in re.findall(r"-?[0-9][0-9.e+-]*f?", body)]


def hannwin():
    """The 512-point periodic Hann window of the analysis and synthesis."""
    text = open(os.path.join(ROOT, "common/hannwin_table.inc")).read()
    values = [float(v.rstrip("f")) for v in re.findall(r"-?[0-9][0-9.e+-]*f", text)]
    assert len(values) == 512, len(values)
    return np.array(values, dtype=np.float32)


def start_state_int16():
    """(h0, c0) of the 16-bit paths as integers, [layer][unit], 384 each."""
    h = np.array(_numbers("common/nn_start_state.cpp", "kStartH0["), dtype=np.int16)
    c = np.array(_numbers("common/nn_start_state.cpp", "kStartC0["), dtype=np.int16)
    assert h.size == 384 and c.size == 384
    return h, c


def start_state_float():
    """(h0_float, c0_float) of the noise suppressor's float path."""
    h = np.array(_numbers("noise_suppressor/ns_float_start_state.cpp", "kStartH0Float["), dtype=np.float32)
    c = np.array(_numbers("noise_suppressor/ns_float_start_state.cpp", "kStartC0Float["), dtype=np.float32)
    assert h.size == 384 and c.size == 384
    return h, c


def _constants():
    """The named constants of common/frame_geometry.h and common/nn_contract.h
    (`constexpr <type> kName = <expression>;`), evaluated in order."""
    names = {"scale_of": lambda bits: float(2 ** bits)}
    decl = re.compile(r"^constexpr\s+(int|int32_t|float|double)\s+(k\w+)\s*=\s*([^;]+);", re.M)
    for path in ("common/frame_geometry.h", "common/nn_contract.h"):
        text = open(os.path.join(ROOT, path)).read()
        for kind, name, expression in decl.findall(text):
            expression = re.sub(r"(\d\.?\d*(?:e[+-]?\d+)?)f\b", r"\1", expression)
            if kind.startswith("int"):
                expression = expression.replace("/", "//")
            names[name] = eval(expression, {"__builtins__": {}}, names)
    return names


CONTRACT = _constants()
"""The tensor contract: fractional bits, state scales, rescale periods and
divisors, tensor sizes, e.g. CONTRACT["kNsRescalePeriod"]."""


def ns_bin_gain():
    """Per-bin gains of the noise suppressor's magnitude feature (kNsGainBands)."""
    text = open(os.path.join(ROOT, "common/nn_contract.h")).read()
    start = text.index("kNsGainBands[")
    body = text[start:text.index("};", start)]
    bands = re.findall(r"\{\s*(\d+),\s*(\d+),\s*([0-9.]+)\s*\}", body)
    g = np.full(CONTRACT["kBins"], np.nan, dtype=np.float32)
    for lo, hi, v in bands:
        g[int(lo):int(hi) + 1] = float(v)
    assert not np.isnan(g).any()
    return g


def network_inputs(array_name):
    """The inputs a library opens its network with (kNsInputs, kAecInputs of
    common/nn_contract.h), in its order: (name, feature planes) for a
    spectrum, (name, None) for a recurrent state."""
    text = open(os.path.join(ROOT, "common/nn_contract.h")).read()
    start = text.index(array_name + "[")
    body = text[text.index("{", start) + 1:text.index("};", start)]
    inputs = []
    for kind, name, planes in re.findall(r"(spectrum|state)_input\(\"(\w+)\",\s*(\w+)", body):
        inputs.append((name, int(CONTRACT[planes]) if kind == "spectrum" else None))
    assert inputs, array_name
    return inputs
