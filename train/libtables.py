"""The libraries' fixed tables, read from their C++ sources so that training
starts every stream exactly where the libraries do."""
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


# Per-bin gains of the noise suppressor's magnitude feature.
def ns_bin_gain():
    g = np.empty(257, dtype=np.float32)
    for lo, hi, v in [(0, 2, 1.0), (3, 5, 1.0701754), (6, 8, 1.1824561), (9, 11, 1.2877192),
                      (12, 137, 1.4), (138, 165, 1.3228071), (166, 199, 1.2385964),
                      (200, 240, 1.1614035), (241, 256, 1.077193)]:
        g[lo:hi + 1] = v
    return g
