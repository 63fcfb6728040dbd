"""Tests of the model file's Python writer and reader (train/vxm.py); numpy
only. CTest runs them (vxm_python):

    /usr/bin/python3 -m unittest discover -s train -p "test_*.py"
"""
import os
import struct
import sys
import tempfile
import unittest
import zlib

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vxm  # noqa: E402


class RoundTrip(unittest.TestCase):
    def test_every_kind_reads_back_as_written(self):
        for network, synthesis in (("ns", "designed"), ("ns", "full"), ("aec", "none")):
            tensors = vxm.synthetic_tensors(network, 4)
            meta = {"recipe": "test", "steps": 3}
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "m.vxm")
                vxm.write_model(path, network, synthesis, tensors, meta)
                model = vxm.read_model(path)
                with open(path, "rb") as f:
                    data = f.read()
            self.assertEqual((model.network, model.synthesis, model.meta), (network, synthesis, meta))
            self.assertEqual(model.crc, struct.unpack("<I", data[-4:])[0])
            self.assertEqual(model.crc, zlib.crc32(data[:-4]))
            for name in vxm.TENSOR_NAMES:
                np.testing.assert_array_equal(model.tensors[name], tensors[name])


class Refusals(unittest.TestCase):
    def test_the_writer_refuses_what_the_engine_would(self):
        good = vxm.synthetic_tensors("ns", 1)
        cases = [
            ("aec", "designed", good, "does not belong"),
            ("ns", "designed", {k: v for k, v in good.items() if k != "output.bias"}, "output.bias is missing"),
            ("ns", "designed", dict(good, **{"lstm.0.w_hh": good["lstm.0.w_hh"].T}), "has shape [192, 768]"),
            ("ns", "designed", dict(good, **{"input.bias": np.full(514, np.nan, np.float32)}), "non-finite"),
        ]
        for network, synthesis, tensors, message in cases:
            with self.assertRaises(ValueError) as caught:
                vxm.model_bytes(network, synthesis, tensors)
            self.assertIn(message, str(caught.exception))

    def test_the_reader_names_the_fault(self):
        data = vxm.synthetic_model_bytes("aec", "none", 2)

        def fixed(b):
            return b[:-4] + struct.pack("<I", zlib.crc32(b[:-4]))

        cases = [
            (data[:40], "too short"),
            (b"X" + data[1:], "no VXMODEL magic"),
            (fixed(data[:8] + struct.pack("<I", 2) + data[12:]), "format version 2"),
            (data[:len(data) // 2], "truncated file"),
            (data[:-1] + bytes([data[-1] ^ 1]), "checksum mismatch"),
            # The blob one byte on, inside its old place: misaligned.
            (fixed(data[:52] + struct.pack("<2I", 705, struct.unpack_from("<I", data, 56)[0] - 1) + data[60:]),
             "meta blob offset 705 is not a multiple of 4"),
        ]
        for broken, message in cases:
            with self.assertRaises(ValueError) as caught:
                vxm.parse_model(broken, "m.vxm")
            self.assertTrue(str(caught.exception).startswith("m.vxm: "))
            self.assertIn(message, str(caught.exception))


if __name__ == "__main__":
    unittest.main()
