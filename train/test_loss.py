"""Tests of the training loss as train.py takes it over whole streams; need PyTorch
(skipped without it). CTest runs them with the model file's tests (vxm_python)."""
import os
import sys
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import torch
except ImportError:  # the model-file tests run with numpy alone
    torch = None


@unittest.skipIf(torch is None, "PyTorch not installed (python3-torch)")
class NoiseSuppressorLoss(unittest.TestCase):
    def setUp(self):
        import network
        import tasks
        import train
        self.train = train
        self.task = tasks.for_name("ns", "full")
        # All weights zero: the mask is sigmoid(bias) everywhere, whatever the input's level, so
        # the loss depends on the level only through the loss itself.
        self.model = network.MaskNet("ns")
        with torch.no_grad():
            for p in self.model.parameters():
                p.zero_()
            self.model.out.bias.fill_(0.5)
        rng = np.random.default_rng(7)
        n = 4096
        t = np.arange(n) / 16000
        clean = 0.05 * np.sin(2 * np.pi * 440 * t) * (t > 0.05)
        self.clean = np.stack([clean, clean]).astype(np.float32)
        self.noisy = (self.clean + 0.01 * rng.standard_normal(self.clean.shape)).astype(np.float32)

    def loss(self, gain_db):
        g = np.float32(10 ** (gain_db / 20))
        with torch.no_grad():
            return self.train.stream_loss(self.model, self.task, (self.noisy * g, self.clean * g),
                                          False, 16, train=False, fused=True)

    def test_a_quiet_stream_weighs_as_much_as_a_loud_one(self):
        # Before the loss took each stream at one level, -40 dB weighed 16 times less.
        loud, quiet = self.loss(0.0), self.loss(-40.0)
        self.assertAlmostEqual(quiet, loud, delta=1e-3 * abs(loud))


if __name__ == "__main__":
    unittest.main()
