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

    def loss(self, dbfs):
        """The loss of the stream with its mixture at dbfs RMS."""
        g = np.float32(10 ** (dbfs / 20) / np.sqrt(np.mean(self.noisy.astype(np.float64) ** 2)))
        with torch.no_grad():
            return self.train.stream_loss(self.model, self.task, (self.noisy * g, self.clean * g),
                                          False, 16, train=False, fused=True)

    def test_a_quiet_stream_weighs_as_much_as_one_at_the_usual_level(self):
        # Without the boost a stream 15 dB down weighed 4 times less.
        usual, quiet = self.loss(-30.0), self.loss(-45.0)
        self.assertAlmostEqual(quiet, usual, delta=1e-3 * abs(usual))

    def test_a_loud_stream_counts_as_it_is(self):
        self.assertGreater(self.loss(-6.0), 1.5 * self.loss(-30.0))


if __name__ == "__main__":
    unittest.main()
