"""The npm peers under node (eval/peers/npm_peers.mjs) on short files: each
one's output aligned with its input and of its length, noise actually
removed (not the input passed through), the RNNoise round trip through the
runner's libsoxr conversion aligned too, and clear errors.

    test_npm_peers.py PATH/TO/vox_eval_run

Without node or the packages (eval/peers/install.sh) the tests are skipped,
except under CI=true, where a missing package fails.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import numpy as np
import soundfile as sf
from scipy import signal

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import material  # noqa: E402
import processors  # noqa: E402

RUNNER = None
FS = 16000


def installed():
    """{peer: rate}, or a skip (a failure under CI=true) naming what is missing."""
    inventory = processors.npm_inventory()
    missing = [p for p in processors.NPM_PEERS if p not in inventory]
    if missing:
        why = f"npm peers not installed: {', '.join(missing)} (eval/peers/install.sh)"
        if os.environ.get("CI") == "true":
            raise AssertionError(why)
        raise unittest.SkipTest(why)
    return inventory


def speech_in_noise(seconds, fs, seed=1):
    """Speech-like bursts with a noise-only second at the start, at fs."""
    x = np.concatenate(material.voiced_speech(seed).speakers["synthetic-high"])[: int(seconds * FS)]
    x = x / np.max(np.abs(x)) * 0.5
    x[:FS] = 0.0
    x = signal.resample_poly(x, fs // 1000, FS // 1000) if fs != FS else x
    noise = 0.02 * np.random.default_rng(seed).standard_normal(len(x))
    return x + noise, noise


class NpmPeers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peers = installed()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def node(self, *args):
        return subprocess.run(["node", processors.NPM_SCRIPT, *args], capture_output=True, text=True)

    def test_every_peer_is_aligned_and_removes_noise(self):
        for peer, rate in self.peers.items():
            x, noise = speech_in_noise(3.0, rate)
            sf.write(self.path("in.wav"), x, rate, subtype="PCM_16")
            done = self.node(peer, self.path("in.wav"), self.path("out.wav"))
            self.assertEqual(done.returncode, 0, f"{peer}: {done.stderr}")
            y, out_rate = sf.read(self.path("out.wav"))
            self.assertEqual((out_rate, len(y)), (rate, len(x)), peer)
            margin = rate // 40  # output lags -25..25 ms behind input
            corr = signal.correlate(y, x[margin:-margin], mode="valid")
            self.assertEqual(int(np.argmax(corr)) - margin, 0, peer)
            # The noise-only second (after the first 0.25 s, where a state
            # settles): a pass-through would remove nothing. The original
            # RNNoise removes little of white noise (about 1 dB), the others
            # 15 dB or more.
            quiet = slice(rate // 4, rate)
            removed_db = 10 * np.log10(np.sum(noise[quiet] ** 2) / (np.sum(y[quiet] ** 2) + 1e-12))
            self.assertGreater(removed_db, 0.5, peer)

    def test_48k_round_trip_through_the_runner_is_aligned(self):
        peer = next(p for p, rate in self.peers.items() if rate == 48000)
        x, _ = speech_in_noise(2.0, FS)
        sf.write(self.path("in16.wav"), x, FS, subtype="PCM_16")
        proc = processors.parse_processor("ns", peer, self.peers)
        y = processors.run(RUNNER, "ns", proc, self.path("in16.wav"), self.path("out16.wav"))
        self.assertEqual(len(y), len(x))
        corr = signal.correlate(y, x[400:-400], mode="valid")
        self.assertEqual(int(np.argmax(corr)) - 400, 0)
        self.assertEqual(sorted(os.listdir(self.tmp.name)), ["in16.wav", "out16.wav"])  # no leftovers

    def test_errors(self):
        peer16 = next(p for p, rate in self.peers.items() if rate == FS)
        sf.write(self.path("in48.wav"), np.zeros(4800), 48000, subtype="PCM_16")
        done = self.node(peer16, self.path("in48.wav"), self.path("never.wav"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("16000 Hz", done.stderr)
        sf.write(self.path("stereo.wav"), np.zeros((100, 2)), FS, subtype="PCM_16")
        done = self.node(peer16, self.path("stereo.wav"), self.path("never.wav"))
        self.assertEqual(done.returncode, 1)
        self.assertIn("mono", done.stderr)
        self.assertEqual(self.node("nonesuch", self.path("in48.wav"), self.path("never.wav")).returncode, 2)
        self.assertEqual(self.node(peer16, self.path("in48.wav")).returncode, 2)
        self.assertFalse(os.path.exists(self.path("never.wav")))


if __name__ == "__main__":
    if shutil.which("node") is None and os.environ.get("CI") != "true":
        print("node not found: npm peer tests skipped")
        sys.exit(0)
    RUNNER = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
