#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_model into fuzz/corpus/fuzz_model/.

Each seed is one fuzz input (layout in fuzz/fuzz_model.cpp): a flags byte,
the file's length (4 bytes, little-endian) and the file's first bytes. The
seeds carry the header, table and meta of valid models of each kind (the
weights come from the padding, all zero, the CRC rewritten by the target),
and a few broken ones.

    /usr/bin/python3 fuzz/make_model_seeds.py
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "train"))
import vxm  # noqa: E402

OUT = os.path.join(HERE, "corpus", "fuzz_model")
FIX_CRC, PATTERN = 1, 2


def seed(flags, length, head):
    return struct.pack("<BI", flags, length) + head


def head_of(network, synthesis):
    """A valid model of zeros: its bytes up to the first tensor's data, and
    its whole length."""
    tensors = {name: vxm.np.zeros(shape, dtype=vxm.np.float32)
               for name, shape in vxm.tensor_shapes(network).items()}
    data = vxm.model_bytes(network, synthesis, tensors, {"seed": "fuzz"})
    first_data = struct.unpack_from("<I", data, vxm.HEADER_BYTES + vxm.NAME_BYTES + 20)[0]
    return data[:first_data], len(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {}
    for network, synthesis in (("ns", "designed"), ("ns", "full"), ("aec", "none")):
        head, length = head_of(network, synthesis)
        seeds[f"{network}_{synthesis}"] = seed(FIX_CRC, length, head)
        seeds[f"{network}_{synthesis}_pattern"] = seed(FIX_CRC | PATTERN, length, head)
        seeds[f"{network}_{synthesis}_bad_crc"] = seed(0, length, head)
        seeds[f"{network}_{synthesis}_truncated"] = seed(FIX_CRC, length // 2, head)
    ns_head, ns_length = head_of("ns", "designed")
    seeds["ns_designed_nan"] = seed(FIX_CRC, ns_length, ns_head + struct.pack("<ff", 1.0, float("nan")))
    # The meta blob one byte off its boundary (and one byte shorter, so that
    # it stays in its place); a tensor name with terminal escapes in it.
    meta_offset, meta_bytes = struct.unpack_from("<2I", ns_head, 52)
    seeds["ns_designed_meta_misaligned"] = seed(
        FIX_CRC, ns_length, ns_head[:52] + struct.pack("<2I", meta_offset + 1, meta_bytes - 1) + ns_head[60:])
    entry = vxm.HEADER_BYTES + 3 * vxm.ENTRY_BYTES
    hostile = b"x\x1b]0;owned\x07\x1b[2J".ljust(vxm.NAME_BYTES, b"\0")
    seeds["ns_designed_escape_name"] = seed(
        FIX_CRC, ns_length, ns_head[:entry] + hostile + ns_head[entry + vxm.NAME_BYTES:])
    seeds["header_only"] = seed(0, 0, ns_head[:64])
    seeds["not_a_model"] = seed(0, 0, b"RIFF\x24\x00\x00\x00WAVEfmt ")
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    print(f"{len(seeds)} seeds in {OUT}")


if __name__ == "__main__":
    main()
