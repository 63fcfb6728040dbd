"""The evaluation's measures on signals whose answer is known."""
import os
import sys
import unittest

# Our own processes and threads do the parallel work; BLAS threads on top of
# them only contend (a single dot product then takes milliseconds).
for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import material  # noqa: E402
import metrics  # noqa: E402

FS = 16000


def noise_at(x, snr_db, rng):
    n = rng.standard_normal(len(x))
    return n * np.sqrt(np.mean(x ** 2) / np.mean(n ** 2) * 10 ** (-snr_db / 10))


def speech_like(seconds=4.0):
    """Syllable-modulated harmonic signal: STOI needs envelopes that move."""
    clips = material.voiced_speech().speakers["synthetic-low"]
    return np.concatenate(clips)[: int(seconds * FS)].astype(np.float64)


class Ratios(unittest.TestCase):
    def test_exact_and_scaled_copies(self):
        x = np.random.default_rng(1).standard_normal(FS)
        self.assertEqual(metrics.si_sdr(x, x), np.inf)
        self.assertGreater(metrics.si_sdr(x, 0.3 * x), 100.0)   # scale does not count
        self.assertEqual(metrics.snr(x, x), np.inf)
        self.assertAlmostEqual(metrics.snr(x, 0.5 * x), 20 * np.log10(2), places=9)

    def test_known_snr_mixtures(self):
        rng = np.random.default_rng(2)
        x = rng.standard_normal(10 * FS)
        for snr_db in (-5.0, 0.0, 10.0, 30.0):
            y = x + noise_at(x, snr_db, rng)
            self.assertAlmostEqual(metrics.snr(x, y), snr_db, delta=1e-9)
            self.assertAlmostEqual(metrics.si_sdr(x, y), snr_db, delta=0.1)

    def test_erle(self):
        x = np.random.default_rng(3).standard_normal(FS)
        self.assertAlmostEqual(metrics.erle(x, 0.1 * x), 20.0, places=9)

    def test_speech_gain(self):
        rng = np.random.default_rng(8)
        x = rng.standard_normal(FS)
        self.assertAlmostEqual(metrics.speech_gain(x, 0.7 * x + 0.1 * rng.standard_normal(FS)), 0.7, delta=0.005)
        self.assertAlmostEqual(metrics.speech_gain(x, -x), -1.0, places=9)


class Convergence(unittest.TestCase):
    # A canceller whose residual falls from -5 dB to -40 dB at a known time.
    def residual(self, mic, settle_s, late_db=-40.0):
        gain = np.where(np.arange(len(mic)) < settle_s * FS, 10 ** (-5 / 20), 10 ** (late_db / 20))
        return mic * gain

    def test_time_until_within_3_db_of_the_final_erle(self):
        mic = np.random.default_rng(9).standard_normal(9 * FS)
        for settle_s in (0.0, 1.3, 4.0):
            t = metrics.convergence_time(mic, self.residual(mic, settle_s), FS, final_from_s=6.0)
            self.assertAlmostEqual(t, settle_s, delta=0.11, msg=settle_s)  # one 0.1 s hop

    def test_pauses_do_not_count_and_never_settling_gives_the_stretch(self):
        mic = np.random.default_rng(10).standard_normal(9 * FS)
        mic[int(5 * FS): int(5.5 * FS)] *= 1e-3  # a pause: no echo to measure there
        out = self.residual(mic, 2.0)
        out[int(5 * FS): int(5.5 * FS)] = mic[int(5 * FS): int(5.5 * FS)]  # passed through: harmless
        self.assertAlmostEqual(metrics.convergence_time(mic, out, FS, 6.0), 2.0, delta=0.11)
        # One lucky window is not convergence.
        lucky = out.copy()
        lucky[: int(1.2 * FS)] = self.residual(mic, 0.5)[: int(1.2 * FS)]
        self.assertAlmostEqual(metrics.convergence_time(mic, lucky, FS, 6.0), 2.0, delta=0.11)
        # Getting there only within the final stretch: the whole stretch before it.
        self.assertEqual(metrics.convergence_time(mic, self.residual(mic, 7.0), FS, 6.0), 6.0)

    def test_a_muted_output_converges_when_the_echo_is_gone_not_when_it_falls_silent(self):
        mic = 0.03 * np.random.default_rng(11).standard_normal(9 * FS)
        out = self.residual(mic, 2.0, late_db=-60.0)
        out[int(4 * FS):] = 0.0  # the canceller mutes: windows of exact zeros
        self.assertAlmostEqual(metrics.convergence_time(mic, out, FS, 6.0), 2.0, delta=0.11)


class RecordedNoise(unittest.TestCase):
    def test_only_heldout_packages_by_kind_looped_at_unit_rms(self):
        import json
        import tempfile
        import soundfile as sf
        with tempfile.TemporaryDirectory() as root:
            index = []
            for name, split, kind, seconds in (("a.wav", "heldout", "crowd", 0.5), ("b.wav", "train", "rain", 2.0),
                                               ("c.wav", "heldout", "rain", 2.0)):
                sf.write(os.path.join(root, name), 0.1 * np.random.default_rng(1).standard_normal(int(seconds * FS)),
                         FS, subtype="PCM_16")
                index.append(dict(path=name, package=f"pkg-{name[0]}", kind=kind, split=split, seconds=seconds))
            with open(os.path.join(root, "index.json"), "w") as f:
                json.dump(index, f)
            noises = material.Noises(os.path.join(root, "no-train-dir"), root)
            self.assertEqual(noises.recorded, ("crowd", "rain"))
            self.assertEqual(noises.heldout[:2], ("crowd", "rain"))
            self.assertNotIn("pkg-b", noises.label)  # a training package never reports
            x = noises.make("crowd", 3 * FS, np.random.default_rng(2), [])
            self.assertEqual(len(x), 3 * FS)
            self.assertAlmostEqual(float(np.sqrt(np.mean(x.astype(np.float64) ** 2))), 1.0, places=4)
            np.testing.assert_array_equal(x[: FS // 2], x[FS // 2: FS])  # a 0.5 s recording, looped
            without = material.Noises(os.path.join(root, "no-train-dir"), os.path.join(root, "none"))
            self.assertEqual(without.recorded, ())
            self.assertIn("NO recorded-noise corpus", without.label)


class DelaySchedules(unittest.TestCase):
    def test_delayed_by_a_changing_delay(self):
        x = np.arange(1, 2 * FS + 1, dtype=np.float32)
        y = material.delayed(x, [(0.0, 10), (1.0, 30)])
        np.testing.assert_array_equal(y[:160], 0)
        np.testing.assert_array_equal(y[160:FS], x[: FS - 160])
        np.testing.assert_array_equal(y[FS:], x[FS - 480: 2 * FS - 480])  # 20 ms heard again
        labels = [label for label, _ in material.delay_schedules((0, 150), True, 19.0)]
        self.assertEqual(labels, ["0 ms", "150 ms", "60→180 ms at 19 s"])


class SegmentalSnr(unittest.TestCase):
    # A 1 kHz sine has the same energy in every 256-sample frame.
    tone = np.sin(2 * np.pi * 1000 * np.arange(5 * FS) / FS)

    def test_known_snr_mixture(self):
        rng = np.random.default_rng(4)
        for snr_db in (0.0, 10.0, 20.0):
            y = self.tone + noise_at(self.tone, snr_db, rng)
            self.assertAlmostEqual(metrics.segmental_snr(self.tone, y), snr_db, delta=0.1)

    def test_frames_clamped(self):
        self.assertEqual(metrics.segmental_snr(self.tone, self.tone), 35.0)
        self.assertEqual(metrics.segmental_snr(self.tone, 11 * self.tone), -10.0)  # -20 dB per frame
        self.assertAlmostEqual(metrics.segmental_snr(self.tone, np.zeros_like(self.tone)), 0.0, places=9)

    def test_only_frames_within_40_db_of_the_loudest(self):
        rng = np.random.default_rng(5)
        quiet = np.concatenate([self.tone, 1e-3 * self.tone])   # second half 60 dB down
        noise = noise_at(self.tone, 10.0, rng)
        noise = np.concatenate([noise, noise])
        # Counted, the quiet half (-50 dB per frame, clamped to -10) would halve the mean to 0.
        self.assertAlmostEqual(metrics.segmental_snr(quiet, quiet + noise), 10.0, delta=0.1)


class Stoi(unittest.TestCase):
    def test_identical_signals(self):
        x = speech_like()
        self.assertAlmostEqual(metrics.stoi(x, x), 1.0, places=6)
        self.assertAlmostEqual(metrics.stoi(x, 0.2 * x), 1.0, places=6)  # level does not count

    def test_falls_with_the_noise(self):
        x = speech_like()
        rng = np.random.default_rng(6)
        noise = noise_at(x, 0.0, rng)
        scores = [metrics.stoi(x, x + noise * 10 ** (-snr / 20)) for snr in (-10, -5, 0, 5, 10, 20)]
        self.assertTrue(all(a < b for a, b in zip(scores, scores[1:])), scores)
        self.assertLess(scores[0], 0.75)
        self.assertGreater(scores[-1], 0.95)

    def test_hand_computed_envelopes(self):
        # One band, one segment of 30 frames; reference 1, 2, 1, 2, ...
        x = np.tile([1.0, 2.0], 15)[None, :]
        # Envelope in opposite phase: correlation -1, no clipping (alpha = 1, y <= 6.62 x).
        self.assertAlmostEqual(metrics.stoi_from_envelopes(x, np.tile([2.0, 1.0], 15)[None, :]), -1.0, places=9)
        # y = 4, 3, 0, 0, ...: alpha = |x| / |y| = sqrt(75) / 5 = sqrt(3), so alpha y = 6.9282, 5.1962, 0, ...
        # The first exceeds (1 + 10^0.75) x = 6.6234 and is clipped. Then
        # y' = 6.6234, 5.1962, 0 ... (mean 0.393985); sum y'(x - 1.5) = -0.713631;
        # |y' - mean| = sqrt(70.86960 - 30 * 0.155224) = 8.137130; |x - 1.5| = sqrt(7.5);
        # correlation -0.713631 / (8.137130 * 2.738613) = -0.032024 (unclipped it would be -0.037770).
        y = np.zeros(30)
        y[:2] = [4.0, 3.0]
        self.assertAlmostEqual(metrics.stoi_from_envelopes(x, y[None, :]), -0.032024, places=5)

    def test_third_octave_bands(self):
        m = metrics.third_octave_matrix()
        self.assertEqual(m.shape, (15, 257))
        # Each band covers adjacent bins, bands do not overlap, and the lowest
        # starts at the bin nearest 150 * 2^(-1/6) Hz (bin 7 at 19.53 Hz per bin).
        self.assertTrue(np.all(m.sum(axis=0) <= 1))
        self.assertEqual(int(np.argmax(m[0])), 7)
        for band in m:
            on = np.flatnonzero(band)
            self.assertTrue(len(on) > 0 and np.all(np.diff(on) == 1))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
