"""The model file (.vxm) the engine reads: writer and reader.

The format is described in engine/MODEL_FORMAT.md. This module needs numpy
only (no torch), so that checks of model files run anywhere.

    write_model("ns.vxm", "ns", "designed", net.file_tensors(), {"recipe": ...})
    model = read_model("ns.vxm")   # model.network, .synthesis, .tensors, .meta, .crc

synthetic_tensors() makes weights of the right shapes from a seed, for test
models; the C++ tests make the same bytes (tests/support/vxm_writer.cpp).
"""
import json
import struct
import zlib
from collections import namedtuple

import numpy as np

MAGIC = b"VXMODEL\0"
FORMAT_VERSION = 1
HEADER_BYTES = 64
ENTRY_BYTES = 64
NAME_BYTES = 40

FRAMES_PER_CALL = 8
BINS = 257
HIDDEN = 192
LAYERS = 2

# name: (file id, input features F, output features O, syntheses it may have)
NETWORKS = {
    "ns": (1, 2 * BINS, BINS, ("designed", "full")),
    "aec": (2, 6 * BINS, 3 * BINS, ("none",)),
}
SYNTHESES = {"none": 0, "designed": 1, "full": 2}

TENSOR_NAMES = (
    "input.scale", "input.bias",
    "lstm.0.w_ih", "lstm.0.w_hh", "lstm.0.bias",
    "lstm.1.w_ih", "lstm.1.w_hh", "lstm.1.bias",
    "output.weight", "output.bias",
)

Model = namedtuple("Model", "network synthesis tensors meta crc")


def tensor_shapes(network):
    """The exact shape of every tensor of a network ("ns" or "aec")."""
    _, f, o, _ = NETWORKS[network]
    g, h = 4 * HIDDEN, HIDDEN
    return {
        "input.scale": (f,), "input.bias": (f,),
        "lstm.0.w_ih": (g, f), "lstm.0.w_hh": (g, h), "lstm.0.bias": (g,),
        "lstm.1.w_ih": (g, h), "lstm.1.w_hh": (g, h), "lstm.1.bias": (g,),
        "output.weight": (o, h), "output.bias": (o,),
    }


def _check_kind(network, synthesis):
    if network not in NETWORKS:
        raise ValueError(f"unknown network {network!r} (ns or aec)")
    if synthesis not in NETWORKS[network][3]:
        raise ValueError(f"synthesis {synthesis!r} does not belong to network {network!r}")


def model_bytes(network, synthesis, tensors, meta=None):
    """The file's bytes: header, table, meta blob (compact JSON), tensors in
    table order (each aligned to 4 bytes), CRC-32."""
    _check_kind(network, synthesis)
    net_id, f, o, _ = NETWORKS[network]
    shapes = tensor_shapes(network)
    arrays = {}
    for name in TENSOR_NAMES:
        if name not in tensors:
            raise ValueError(f"tensor {name} is missing")
        a = np.ascontiguousarray(tensors[name], dtype="<f4")
        if a.shape != shapes[name]:
            raise ValueError(f"tensor {name} has shape {list(a.shape)}, expected {list(shapes[name])}")
        if not np.all(np.isfinite(a)):
            raise ValueError(f"tensor {name} holds a non-finite weight")
        arrays[name] = a
    extra = set(tensors) - set(TENSOR_NAMES)
    if extra:
        raise ValueError(f"unknown tensors: {sorted(extra)}")

    blob = b"" if meta is None else json.dumps(meta, separators=(",", ":")).encode("utf-8")
    table_offset = HEADER_BYTES
    at = table_offset + ENTRY_BYTES * len(TENSOR_NAMES)
    meta_offset = at if blob else 0
    at += len(blob)
    at += -at % 4
    table, data = b"", b""
    data_start = at
    for name in TENSOR_NAMES:
        a = arrays[name]
        dims = list(a.shape) + [0] * (4 - a.ndim)
        table += name.encode("ascii").ljust(NAME_BYTES, b"\0")
        table += struct.pack("<6I", a.ndim, *dims, data_start + len(data))
        data += a.tobytes()
    header = MAGIC + struct.pack(
        "<14I", FORMAT_VERSION, net_id, SYNTHESES[synthesis], FRAMES_PER_CALL, BINS, f, HIDDEN, LAYERS, o,
        len(TENSOR_NAMES), table_offset, meta_offset, len(blob), 0)
    body = header + table + blob
    body += b"\0" * (data_start - len(body)) + data
    return body + struct.pack("<I", zlib.crc32(body))


def write_model(path, network, synthesis, tensors, meta=None):
    """Writes a model file; `tensors` maps the ten names to float32 arrays
    (MaskNet.file_tensors()), `meta` is any JSON-able dict (recipe, data,
    provenance) or None."""
    data = model_bytes(network, synthesis, tensors, meta)
    with open(path, "wb") as out:
        out.write(data)


def parse_model(data, name="model"):
    """Checks a model file held in memory as the engine does; returns a Model
    or raises ValueError("<name>: <fault>")."""
    def fail(fault):
        raise ValueError(f"{name}: {fault}")

    if len(data) < HEADER_BYTES + 4:
        fail(f"too short for a model file ({len(data)} bytes)")
    if data[:8] != MAGIC:
        fail("not a voicekit model file (no VXMODEL magic)")
    (version, net_id, synth_id, frames, bins, f, hidden, layers, o, count, table_offset, meta_offset,
     meta_bytes, reserved) = struct.unpack_from("<14I", data, 8)
    if version != FORMAT_VERSION:
        fail(f"format version {version}; this reader reads version {FORMAT_VERSION}")
    network = next((k for k, v in NETWORKS.items() if v[0] == net_id), None)
    if network is None:
        fail(f"unknown network {net_id}")
    synthesis = next((k for k, v in SYNTHESES.items() if v == synth_id), None)
    if synthesis is None or synthesis not in NETWORKS[network][3]:
        fail(f"synthesis {synth_id} does not belong to network {network}")
    _, want_f, want_o, _ = NETWORKS[network]
    for field, value, want in (("frames_per_call", frames, FRAMES_PER_CALL), ("bins", bins, BINS),
                               ("input_features", f, want_f), ("hidden", hidden, HIDDEN),
                               ("layers", layers, LAYERS), ("output_features", o, want_o),
                               ("tensor_count", count, len(TENSOR_NAMES)), ("reserved", reserved, 0)):
        if value != want:
            fail(f"{field} is {value}, expected {want}")
    body = len(data) - 4
    regions = [(0, HEADER_BYTES, "the header")]
    table_end = table_offset + ENTRY_BYTES * count
    if table_offset < HEADER_BYTES or table_offset % 4 or table_end > body:
        fail("tensor table outside the file or misaligned: truncated file?")
    regions.append((table_offset, table_end, "the tensor table"))
    meta = None
    if meta_offset:
        if meta_offset % 4:
            fail(f"meta blob offset {meta_offset} is not a multiple of 4")
        if meta_offset + meta_bytes > body:
            fail("meta blob runs past the end of the data: truncated file?")
        if meta_bytes:
            regions.append((meta_offset, meta_offset + meta_bytes, "the meta blob"))
            meta = json.loads(data[meta_offset:meta_offset + meta_bytes].decode("utf-8"))
    elif meta_bytes:
        fail("meta_bytes without a meta_offset")

    shapes = tensor_shapes(network)
    tensors = {}
    for i in range(count):
        entry = data[table_offset + i * ENTRY_BYTES:table_offset + (i + 1) * ENTRY_BYTES]
        raw = entry[:NAME_BYTES]
        tname = raw.split(b"\0", 1)[0].decode("ascii", "replace")
        if b"\0" not in raw or raw[len(tname):].strip(b"\0"):
            fail(f"tensor table entry {i}: name not NUL-padded")
        if tname not in shapes:
            fail(f"tensor table entry {i}: unknown tensor {tname!r}")
        if tname in tensors:
            fail(f"tensor {tname} appears twice")
        ndim, *dims, offset = struct.unpack_from("<6I", entry, NAME_BYTES)
        want = shapes[tname]
        if ndim != len(want) or tuple(dims[:ndim]) != want or any(dims[ndim:]):
            fail(f"tensor {tname} has shape {dims[:ndim] if ndim <= 4 else dims}, expected {list(want)}")
        end = offset + 4 * int(np.prod(want))
        if offset % 4 or end > body:
            fail(f"tensor {tname} data outside the file or misaligned: truncated file?")
        regions.append((offset, end, f"tensor {tname}"))
        tensors[tname] = np.frombuffer(data, dtype="<f4", count=int(np.prod(want)),
                                       offset=offset).reshape(want).astype(np.float32)
    regions.sort()
    for (a0, a1, a), (b0, b1, b) in zip(regions, regions[1:]):
        if b0 < a1:
            fail(f"{a} overlaps {b}")
    stored = struct.unpack_from("<I", data, body)[0]
    if stored != zlib.crc32(data[:body]):
        fail("checksum mismatch: damaged file")
    for tname, a in tensors.items():
        if not np.all(np.isfinite(a)):
            fail(f"tensor {tname} holds a non-finite weight")
    return Model(network, synthesis, tensors, meta, stored)


def read_model(path):
    """Reads and checks a model file; raises ValueError naming the file and
    the fault."""
    with open(path, "rb") as f:
        return parse_model(f.read(), str(path))


# Weights of a synthetic test model: uniform in [-1, 1) with 24 bits from a
# hash of (seed, tensor index, element index), times a power of two per
# tensor (so that numpy and C++ make the same floats), PyTorch-like scales.
_SYNTHETIC_SCALE = {
    "input.bias": 0.25,
    "lstm.0.w_ih": 1 / 16, "lstm.0.w_hh": 1 / 16, "lstm.0.bias": 1 / 16,
    "lstm.1.w_ih": 1 / 16, "lstm.1.w_hh": 1 / 16, "lstm.1.bias": 1 / 16,
    "output.weight": 0.25, "output.bias": 0.25,
}


def _uniform24(seed, tensor_index, count):
    """splitmix64 of seed·2^32 + tensor_index·2^24 + i, top 24 bits as [-1, 1)."""
    with np.errstate(over="ignore"):
        x = (np.uint64(seed) << np.uint64(32)) + (np.uint64(tensor_index) << np.uint64(24)) \
            + np.arange(count, dtype=np.uint64) + np.uint64(0x9E3779B97F4A7C15)
        x = (x ^ (x >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        x = (x ^ (x >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        x = x ^ (x >> np.uint64(31))
    return ((x >> np.uint64(40)).astype(np.float64) - 2.0 ** 23) / 2.0 ** 23


def synthetic_tensors(network, seed):
    shapes = tensor_shapes(network)
    tensors = {}
    for k, name in enumerate(TENSOR_NAMES):
        n = int(np.prod(shapes[name]))
        v = _uniform24(seed, k, n)
        values = 1.0 + v * 0.25 if name == "input.scale" else v * _SYNTHETIC_SCALE[name]
        tensors[name] = values.astype(np.float32).reshape(shapes[name])
    return tensors


def synthetic_meta(network, synthesis, seed):
    return {"synthetic": True, "network": network, "synthesis": synthesis, "seed": seed}


def synthetic_model_bytes(network, synthesis, seed):
    return model_bytes(network, synthesis, synthetic_tensors(network, seed),
                       synthetic_meta(network, synthesis, seed))
