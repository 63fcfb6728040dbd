"""Tests that train/libtables.py reads the libraries' tensor contract
(common/nn_contract.h) as the C++ compiler does; numpy only. CTest runs them
with the model file's tests (vxm_python)."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import libtables  # noqa: E402


class Contract(unittest.TestCase):
    def test_the_numbers_the_libraries_compile(self):
        expected = {
            "kBins": 257, "kPlaneFloats": 2056, "kStateValues": 384,
            "kNsFeatureFracBits": 13, "kNsHiddenFracBits": 15, "kNsCellFracBits": 5,
            "kNsFeatureScale": 8192.0, "kNsHiddenScale": 32768.0, "kNsCellScale": 32.0,
            "kNsCellRescale": 0.03125, "kNsRescalePeriod": 125,
            "kNsFeatureBytesInt16": 8224, "kNsFeatureBytesFloat32": 16448,
            "kNsMagNorm": 1.35, "kNsMagPower": 0.3,
            "kAecFeatureFracBits": 14, "kAecHiddenFracBits": 15, "kAecCellFracBits": 4,
            "kAecFeatureScale": 16384.0, "kAecHiddenScale": 32767.0, "kAecCellScale": 16.0,
            "kAecCellRescale": 0.0078125, "kAecRescalePeriod": 250, "kAecFeatureBytes": 12336,
        }
        for name, value in expected.items():
            got = libtables.CONTRACT[name]
            self.assertEqual(got, value, name)
            self.assertIs(type(got), type(value), name)  # integer sizes stay integers

    def test_bin_gains_by_band(self):
        g = libtables.ns_bin_gain()
        self.assertEqual(g.dtype, np.float32)
        self.assertEqual(g.shape, (257,))
        for first, last, gain in [(0, 2, 1.0), (3, 5, 1.0701754), (12, 137, 1.4), (241, 256, 1.077193)]:
            np.testing.assert_array_equal(g[first:last + 1], np.float32(gain))

    def test_network_inputs_in_the_order_the_libraries_open_them(self):
        # (name, feature planes), None for a recurrent state.
        cases = {
            "kNsInputs": [("input", 2), ("h0", None), ("c0", None)],
            "kAecInputs": [("mic", 3), ("lpb", 3), ("h0", None), ("c0", None)],
        }
        for array_name, expected in cases.items():
            self.assertEqual(libtables.network_inputs(array_name), expected, array_name)


if __name__ == "__main__":
    unittest.main()
