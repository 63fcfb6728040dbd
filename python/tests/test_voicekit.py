"""The installed Python package against the installed voxproc: the same
signal gives the same samples through both, for every voice, the noise
suppressor's two tensor variants and the echo canceller; whole signals do not
leak into each other; bad input raises clear exceptions.

Run by run_installed.sh with the package of an installed prefix on
PYTHONPATH, VOICEKIT_TEST_PREFIX naming the prefix, VOICEKIT_TEST_ENGINE a
voxproc engine library (the build's neutral example engine) and
VOICEKIT_TEST_REACTIVE_ENGINE one whose masks follow its input features (for
the echo canceller the reference's), so that whatever reaches the engine
shows in the output."""

import gc
import os
import subprocess
import sys
import tempfile
import unittest
import warnings
import wave
from pathlib import Path

import numpy as np

import voicekit
from voicekit import _native

PREFIX = Path(os.environ["VOICEKIT_TEST_PREFIX"])
ENGINE = os.environ["VOICEKIT_TEST_ENGINE"]
REACTIVE = os.environ["VOICEKIT_TEST_REACTIVE_ENGINE"]
VOXPROC = PREFIX / "bin" / "voxproc"


def test_signal(seconds, rate, seed):
    """A voiced tone with a moving pitch and harmonics, noise and a silent
    stretch, as int16."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    pitch = 150.0 + 50.0 * np.sin(2 * np.pi * 0.8 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voiced = sum(np.sin(h * phase) / h for h in range(1, 9))
    x = 0.2 * voiced + 0.03 * rng.standard_normal(t.size)
    x[t.size // 3: t.size // 3 + rate // 5] = 0.0
    return np.clip(np.round(x * 32768), -32768, 32767).astype(np.int16)


def speech_like(seconds, rate):
    """Voiced syllables from the first sample on: a gliding pitch whose
    harmonics are shaped by three formants, four syllables a second; peak
    0.25 of full scale, as int16."""
    t = np.arange(int(seconds * rate)) / rate
    pitch = 140.0 + 40.0 * np.sin(2 * np.pi * 0.7 * t) + 15.0 * np.sin(2 * np.pi * 3.1 * t)
    phase = 2 * np.pi * np.cumsum(pitch) / rate
    voiced = np.zeros(t.size)
    for h in range(1, 40):
        f = h * pitch
        formants = (np.exp(-((f - 600) / 300) ** 2) + 0.6 * np.exp(-((f - 1500) / 400) ** 2)
                    + 0.3 * np.exp(-((f - 2600) / 500) ** 2) + 0.02)
        voiced += formants * np.sin(h * phase) / np.sqrt(h)
    x = voiced * 0.5 * (1 - np.cos(2 * np.pi * 4.0 * t))
    return np.round(0.25 * 32768 * x / np.max(np.abs(x))).astype(np.int16)


def snr_db(reference, signal):
    reference, signal = reference.astype(float), signal.astype(float)
    return 10 * np.log10(np.sum(reference ** 2) / np.sum((signal - reference) ** 2))


def write_wav(path, samples, rate):
    with wave.open(str(path), "wb") as f:
        f.setnchannels(1)
        f.setsampwidth(2)
        f.setframerate(rate)
        f.writeframes(samples.astype("<i2").tobytes())


def read_wav(path):
    with wave.open(str(path), "rb") as f:
        return np.frombuffer(f.readframes(f.getnframes()), dtype="<i2").astype(np.int16), f.getframerate()


def delayed_echo_far(seconds, seed):
    """Noise bursts at 16 kHz: a far end the delay estimator can follow."""
    rng = np.random.default_rng(seed)
    n = int(seconds * 16000)
    far = 6000.0 * rng.uniform(-1, 1, n) * ((np.arange(n) // 4000) % 4 != 3)
    return np.round(far).astype(np.int16)


def echo_of(far, delay, seed):
    """The far end's echo `delay` samples later over a little noise."""
    rng = np.random.default_rng(seed)
    echo = np.zeros(far.size)
    echo[delay:] = 0.5 * far[:far.size - delay]
    return np.round(echo + 30.0 * rng.uniform(-1, 1, far.size)).astype(np.int16)


class VoxprocRunner:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()

    def run(self, args, inputs, rate):
        """voxproc ARGS on the given signals (written as WAV files at rate,
        named in ARGS as {0}, {1}, ...); the output's samples."""
        paths = []
        for k, samples in enumerate(inputs):
            path = Path(self.dir.name) / f"in{k}.wav"
            write_wav(path, samples, rate)
            paths.append(str(path))
        out = Path(self.dir.name) / "out.wav"
        command = [str(VOXPROC)] + [a.format(*paths) for a in args] + [str(out)]
        subprocess.run(command, check=True, capture_output=True)
        samples, out_rate = read_wav(out)
        assert out_rate == rate
        return samples


class InstalledPackage(unittest.TestCase):
    def test_the_installed_package_and_libraries_are_used(self):
        self.assertTrue(Path(voicekit.__file__).resolve().is_relative_to(PREFIX.resolve()))
        self.assertEqual(Path(_native.find_library("voice_changer")).resolve().parent,
                         (PREFIX / "lib").resolve())


class SameAsVoxproc(unittest.TestCase):
    """Bit for bit what voxproc writes for the same signal."""

    @classmethod
    def setUpClass(cls):
        cls.voxproc = VoxprocRunner()
        cls.x = test_signal(2.3, 16000, 1)

    def test_every_voice(self):
        for voice in voicekit.VOICES:
            with self.subTest(voice=voice):
                expected = self.voxproc.run(["vc", "--effect", voice, "{0}"], [self.x], 16000)
                np.testing.assert_array_equal(voicekit.VoiceChanger(voice).process(self.x, 16000), expected)

    def test_noise_suppressor_with_both_syntheses_and_tensor_variants(self):
        # None: the default of both, the full synthesis.
        for engine in (ENGINE, REACTIVE):
            for synthesis in (None, "full", "designed"):
                for tensors, flags in (("int16", []), ("float32", ["--float32"])):
                    with self.subTest(synthesis=synthesis, tensors=tensors, engine=Path(engine).name):
                        if synthesis is not None:
                            flags = flags + ["--synthesis", synthesis]
                        expected = self.voxproc.run(["ns", "--mix", "70", "--engine", engine] + flags + ["{0}"],
                                                    [self.x], 16000)
                        ns = voicekit.NoiseSuppressor(70, synthesis=synthesis, tensors=tensors, engine=engine)
                        self.assertEqual(ns.synthesis, synthesis or "full")
                        np.testing.assert_array_equal(ns.process(self.x, 16000), expected)

    def test_echo_canceller_with_a_shorter_or_longer_reference(self):
        # A longer reference goes on beside the flush in both.
        for seconds in (1.7, self.x.size / 16000 + 1.1):
            reference = test_signal(seconds, 16000, 2)
            for engine in (ENGINE, REACTIVE):
                with self.subTest(reference_seconds=seconds, engine=Path(engine).name):
                    expected = self.voxproc.run(["aec", "--engine", engine, "--ref", "{1}", "{0}"],
                                                [self.x, reference], 16000)
                    got = voicekit.cancel_echo(self.x, reference, 16000, engine=engine)
                    np.testing.assert_array_equal(got, expected)


    def test_echo_canceller_reference_delay_auto_and_given(self):
        # The reference's echo 120 ms later in the microphone: auto finds it
        # and gives what voxproc gives; a given delay too, and either is the
        # library on the reference shifted by hand.
        delay = 120 * 16
        far = delayed_echo_far(3.0, 5)
        mic = echo_of(far, delay, 7)
        shifted = np.concatenate([np.zeros(delay, np.int16), far[:-delay]])
        by_hand = voicekit.EchoCanceller(delay=0, engine=REACTIVE).process(mic, shifted, 16000)
        for option, delay_arg in ((["--ref-delay", "auto"], "auto"), (["--ref-delay", "120"], 120)):
            with self.subTest(delay=delay_arg):
                expected = self.voxproc.run(["aec", "--engine", REACTIVE] + option + ["--ref", "{1}", "{0}"],
                                            [mic, far], 16000)
                ec = voicekit.EchoCanceller(delay=delay_arg, engine=REACTIVE)
                got = ec.process(mic, far, 16000)
                np.testing.assert_array_equal(got, expected)
                self.assertAlmostEqual(ec.delay_estimate, 120.0, delta=1.0)
                self.assertAlmostEqual(ec.delay_in_use, 120.0, delta=1.0)
                self.assertEqual(ec.delay, delay_arg)
                if delay_arg != "auto":
                    np.testing.assert_array_equal(got, by_hand)

    def test_other_rates_convert_as_voxproc_does(self):
        for rate in (48000, 44100, 8000):
            x = test_signal(1.3, rate, 9)
            reference = test_signal(0.9, rate, 10)
            longer = test_signal(2.1, rate, 11)
            cases = [
                ("uncle", ["vc", "--effect", "uncle", "{0}"], reference,
                 lambda: voicekit.change_voice(x, rate, "uncle")),
                ("ns", ["ns", "--engine", REACTIVE, "--mix", "90", "{0}"], reference,
                 lambda: voicekit.denoise(x, rate, mix=90, engine=REACTIVE)),
                ("aec", ["aec", "--engine", REACTIVE, "--ref", "{1}", "{0}"], reference,
                 lambda: voicekit.cancel_echo(x, reference, rate, engine=REACTIVE)),
                ("aec, longer reference", ["aec", "--engine", REACTIVE, "--ref", "{1}", "{0}"], longer,
                 lambda: voicekit.cancel_echo(x, longer, rate, engine=REACTIVE)),
            ]
            for name, args, far, call in cases:
                with self.subTest(rate=rate, what=name):
                    expected = self.voxproc.run(args, [x, far], rate)
                    got = call()
                    self.assertEqual(got.size, x.size)
                    np.testing.assert_array_equal(got, expected)


class Streams(unittest.TestCase):
    def test_a_second_signal_is_not_changed_by_the_first(self):
        a, b = test_signal(1.5, 16000, 3), test_signal(1.2, 16000, 4)
        vc = voicekit.VoiceChanger("uncle")
        ns = voicekit.NoiseSuppressor(80, engine=ENGINE)
        vc.process(a)
        ns.process(a)
        np.testing.assert_array_equal(vc.process(b), voicekit.VoiceChanger("uncle").process(b))
        np.testing.assert_array_equal(ns.process(b), voicekit.NoiseSuppressor(80, engine=ENGINE).process(b))

    def test_raw_blocks_are_the_aligned_output_delayed(self):
        x = test_signal(1.0, 16000, 5)
        # "uncle" lines up with its input later than the other streams.
        cases = ((lambda: voicekit.VoiceChanger("joker"), voicekit.DELAY_SAMPLES),
                 (lambda: voicekit.VoiceChanger("uncle"), voicekit.UNCLE_DELAY_SAMPLES),
                 (lambda: voicekit.NoiseSuppressor(engine=ENGINE), voicekit.DELAY_SAMPLES))
        for make, delay in cases:
            blocks = -(-(x.size + delay) // voicekit.BLOCK_SAMPLES)
            padded = np.zeros(blocks * voicekit.BLOCK_SAMPLES, dtype=np.int16)
            padded[:x.size] = x
            stream = make()
            raw = np.concatenate([stream.process_block(block)
                                  for block in padded.reshape(blocks, voicekit.BLOCK_SAMPLES)])
            stream.reset()
            with self.subTest(stream=type(stream).__name__, delay=delay):
                if isinstance(stream, voicekit.VoiceChanger):
                    self.assertEqual(stream.delay_samples, delay)
                np.testing.assert_array_equal(raw[delay:delay + x.size], stream.process(x))

    def test_float_input_gives_the_16_bit_result_scaled(self):
        x = test_signal(0.8, 16000, 6)
        expected = voicekit.change_voice(x, 16000, "robot")
        for dtype in (np.float32, np.float64):
            with self.subTest(dtype=dtype.__name__):
                got = voicekit.change_voice(x.astype(dtype) / 32768, 16000, "robot")
                self.assertEqual(got.dtype, dtype)
                np.testing.assert_array_equal(got, (expected / 32768).astype(dtype))

    def test_empty_and_non_finite_input(self):
        self.assertEqual(voicekit.change_voice(np.zeros(0, np.int16)).size, 0)
        self.assertEqual(voicekit.change_voice(np.zeros(0, np.float32)).dtype, np.float32)
        x = np.full(3000, np.nan, dtype=np.float32)
        x[::7] = np.inf
        x[::11] = -np.inf
        y = voicekit.change_voice(x, 16000, "none")
        self.assertTrue(np.all(np.isfinite(y)))
        self.assertEqual(y.size, x.size)


class EchoCancellerDelay(unittest.TestCase):
    def test_a_raised_maximum_takes_a_larger_delay(self):
        ec = voicekit.EchoCanceller(delay=900, max_delay=1000, engine=ENGINE)
        self.assertEqual((ec.delay, ec.max_delay, ec.delay_in_use), (900.0, 1000.0, 900.0))
        ec.delay = "auto"
        self.assertEqual(ec.delay, "auto")

    def test_a_silent_reference_gives_the_library_output_and_warns_once(self):
        x = test_signal(1.5, 16000, 12)
        silent = np.zeros(x.size, np.int16)
        with self.assertWarns(UserWarning) as caught:
            got = voicekit.EchoCanceller(engine=REACTIVE).process(x, silent, 16000)
        self.assertIn("silent throughout", str(caught.warning))
        self.assertEqual(len(caught.warnings), 1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            library = voicekit.EchoCanceller(delay=0, engine=REACTIVE).process(x, silent, 16000)
        np.testing.assert_array_equal(got, library)


class BadInput(unittest.TestCase):
    def test_clear_exceptions(self):
        x = test_signal(0.2, 16000, 7)
        vc = voicekit.VoiceChanger()
        closed = voicekit.VoiceChanger()
        closed.close()
        cases = [
            ("int32 samples", lambda: vc.process(x.astype(np.int32)), TypeError, "int32"),
            ("complex samples", lambda: vc.process(x.astype(np.complex64)), TypeError, "complex64"),
            ("a list", lambda: vc.process([1, 2, 3]), TypeError, "numpy array"),
            ("two channels", lambda: vc.process(np.zeros((100, 2), np.int16)), ValueError, "1-D"),
            ("a 0-D array", lambda: vc.process(np.array(3, np.int16)), ValueError, "1-D"),
            ("unknown voice", lambda: voicekit.VoiceChanger("robo"), ValueError, "unknown voice"),
            ("voice not a string", lambda: voicekit.VoiceChanger(b"robot"), ValueError, "unknown voice"),
            ("rate 0", lambda: vc.process(x, 0), ValueError, "rate"),
            ("rate -16000", lambda: vc.process(x, -16000), ValueError, "rate"),
            ("rate 44.1e3", lambda: vc.process(x, 44.1e3), ValueError, "rate"),
            ("short block", lambda: vc.process_block(x[:1000]), ValueError, "1024"),
            ("float block", lambda: vc.process_block(np.zeros(1024)), TypeError, "int16"),
            ("closed stream", lambda: closed.process(x), ValueError, "closed"),
            ("negative mix", lambda: voicekit.NoiseSuppressor(-1, engine=ENGINE), ValueError, "mix"),
            # The hosts' one range, as voxproc's --mix and the plug-ins' control.
            ("mix above 100", lambda: voicekit.NoiseSuppressor(101, engine=ENGINE), ValueError, "0 to 100"),
            ("mix of 2**32", lambda: voicekit.NoiseSuppressor(2**32, engine=ENGINE), ValueError, "0 to 100"),
            ("mix not whole", lambda: voicekit.NoiseSuppressor(50.5, engine=ENGINE), ValueError, "0 to 100"),
            ("unknown synthesis", lambda: voicekit.NoiseSuppressor(engine=ENGINE, synthesis="half"),
             ValueError, "synthesis"),
            ("unknown tensors", lambda: voicekit.NoiseSuppressor(engine=ENGINE, tensors="int8"),
             ValueError, "tensors"),
            ("four engine values", lambda: voicekit.NoiseSuppressor(engine=ENGINE, engine_values=(0, 0, 0, 0)),
             ValueError, "engine_values"),
            ("missing engine library", lambda: voicekit.NoiseSuppressor(engine="/nonexistent/engine.so"),
             voicekit.VoicekitError, "/nonexistent/engine.so"),
            ("not an engine library", lambda: voicekit.EchoCanceller(engine=_native.find_library("voice_changer")),
             voicekit.VoicekitError, "voxproc_engine_create"),
            ("reference of two channels",
             lambda: voicekit.cancel_echo(x, np.zeros((10, 2), np.int16), engine=ENGINE), ValueError, "reference"),
            ("negative delay", lambda: voicekit.EchoCanceller(delay=-5, engine=ENGINE), ValueError, "negative"),
            ("delay above the maximum", lambda: voicekit.EchoCanceller(delay=501, engine=ENGINE),
             ValueError, "maximum of 500 ms"),
            ("delay above a raised maximum", lambda: voicekit.EchoCanceller(delay=900, max_delay=800, engine=ENGINE),
             ValueError, "maximum of 800 ms"),
            ("delay neither auto nor a number", lambda: voicekit.EchoCanceller(delay="soon", engine=ENGINE),
             ValueError, "auto"),
            ("delay of NaN", lambda: voicekit.EchoCanceller(delay=float("nan"), engine=ENGINE), ValueError, "nan"),
            ("delay a bool", lambda: voicekit.EchoCanceller(delay=True, engine=ENGINE), TypeError, "bool"),
            ("maximum above the limit", lambda: voicekit.EchoCanceller(max_delay=2001, engine=ENGINE),
             ValueError, "2000 ms"),
            ("a negative delay set later", lambda: setattr(voicekit.EchoCanceller(engine=ENGINE), "delay", -1),
             ValueError, "negative"),
        ]
        for what, call, error, fragment in cases:
            with self.subTest(what):
                with self.assertRaises(error) as raised:
                    call()
                self.assertIn(fragment, str(raised.exception))

    def test_samples_of_either_byte_order(self):
        x = test_signal(0.5, 16000, 3)
        expected = voicekit.change_voice(x, voice="none")
        for dtype in (">i2", "<i2"):
            with self.subTest(dtype=dtype):
                y = voicekit.change_voice(x.astype(dtype), voice="none")
                self.assertEqual(y.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(y.astype(np.int16), expected)
        floats = x / 32768.0
        for dtype in (">f4", ">f8"):
            with self.subTest(dtype=dtype):
                y = voicekit.change_voice(floats.astype(dtype), voice="none")
                self.assertEqual(y.dtype, np.dtype(dtype))
                np.testing.assert_array_equal(y, voicekit.change_voice(floats.astype(dtype[1:]), voice="none"))
        vc = voicekit.VoiceChanger("none")
        swapped = vc.process_block(x[:voicekit.BLOCK_SAMPLES].astype(">i2"))
        vc.reset()
        np.testing.assert_array_equal(swapped, vc.process_block(x[:voicekit.BLOCK_SAMPLES]))

    def test_an_engine_in_use_is_not_closed(self):
        engine = voicekit.Engine(library=ENGINE)
        ns = voicekit.NoiseSuppressor(engine=engine)
        with self.assertRaises(voicekit.VoicekitError):
            engine.close()
        ns.close()
        engine.close()


class DefaultEngine(unittest.TestCase):
    """The project's engine and the shipped models, where installed."""

    def setUp(self):
        if _native.engine_library() is None:
            self.skipTest("the engine library libvox_engine is not installed")
        if not list(_native.model_dir().glob("*.vxm")):
            self.skipTest(f"no shipped model in {_native.model_dir()}")

    def test_denoise_and_cancel_echo_with_the_shipped_models(self):
        x = test_signal(1.0, 16000, 8)
        for y in (voicekit.denoise(x, 16000), voicekit.cancel_echo(x, x, 16000)):
            self.assertEqual(y.shape, x.shape)
            self.assertEqual(y.dtype, np.int16)

    def shipped(self, name):
        path = _native.model_dir() / name
        if not path.is_file():
            self.skipTest(f"{path} is not installed")
        return path

    def test_each_synthesis_runs_its_shipped_model_as_voxproc_does(self):
        x = test_signal(1.2, 16000, 9)
        voxproc = VoxprocRunner()
        self.addCleanup(voxproc.dir.cleanup)
        for synthesis, model, flags in ((None, "ns_full.vxm", []), ("full", "ns_full.vxm", ["--float32"]),
                                        ("designed", "ns_designed.vxm", ["--synthesis", "designed"])):
            with self.subTest(synthesis=synthesis):
                self.shipped(model)
                tensors = "float32" if "--float32" in flags else "int16"
                ns = voicekit.NoiseSuppressor(synthesis=synthesis, tensors=tensors)
                self.assertEqual(ns.synthesis, synthesis or "full")
                self.assertEqual(Path(ns.engine.description).name, model)
                expected = voxproc.run(["ns"] + flags + ["{0}"], [x], 16000)
                np.testing.assert_array_equal(ns.process(x, 16000), expected)

    def test_speech_from_the_first_sample_is_not_taken_for_noise(self):
        # From its starting state the network would suppress speech that
        # begins at once (about 28 dB here, for seconds); each host warms
        # the stream up first, after creating it and after a reset.
        self.shipped("ns_full.vxm")
        x = speech_like(3.0, 16000)
        voxproc = VoxprocRunner()
        self.addCleanup(voxproc.dir.cleanup)
        reused = voicekit.NoiseSuppressor()
        reused.process(test_signal(2.0, 16000, 11))

        def raw_blocks(ns):
            blocks = -(-(x.size + voicekit.DELAY_SAMPLES) // voicekit.BLOCK_SAMPLES)
            padded = np.zeros(blocks * voicekit.BLOCK_SAMPLES, dtype=np.int16)
            padded[:x.size] = x
            out = np.concatenate([ns.process_block(b) for b in padded.reshape(blocks, voicekit.BLOCK_SAMPLES)])
            return out[voicekit.DELAY_SAMPLES:voicekit.DELAY_SAMPLES + x.size]

        def after_reset():
            reused.process_block(x[:voicekit.BLOCK_SAMPLES])
            reused.reset()
            return raw_blocks(reused)

        hosts = [
            ("voxproc", lambda: voxproc.run(["ns", "{0}"], [x], 16000)),
            ("process", lambda: voicekit.NoiseSuppressor().process(x, 16000)),
            ("process, float tensors", lambda: voicekit.denoise(x, 16000, tensors="float32")),
            ("raw blocks of a new stream", lambda: raw_blocks(voicekit.NoiseSuppressor())),
            ("raw blocks after reset", after_reset),
        ]
        for name, run in hosts:
            with self.subTest(name):
                self.assertGreater(snr_db(x, run()), 40.0)

    def test_a_model_follows_its_synthesis_and_refuses_the_other(self):
        for model, other in (("ns_full.vxm", "designed"), ("ns_designed.vxm", "full")):
            with self.subTest(model=model):
                path = self.shipped(model)
                own = "full" if other == "designed" else "designed"
                self.assertEqual(voicekit.NoiseSuppressor(model=path).synthesis, own)
                with self.assertRaises(voicekit.VoicekitError) as raised:
                    voicekit.NoiseSuppressor(model=path, synthesis=other)
                message = str(raised.exception)
                self.assertIn(str(path), message)
                self.assertIn(f"trained for the {own} synthesis, not the {other}", message)

    def test_a_missing_model_is_named(self):
        with self.assertRaises(voicekit.VoicekitError) as raised:
            voicekit.NoiseSuppressor(model="/nonexistent/model.vxm")
        self.assertIn("/nonexistent/model.vxm", str(raised.exception))

    def test_model_paths_of_any_kind(self):
        model = self.shipped("ns_full.vxm")
        with tempfile.TemporaryDirectory() as d:
            odd = os.path.join(os.fsencode(d), b"ns\xff\x1b[2J.vxm")  # not UTF-8, and an escape
            with open(odd, "wb") as f:
                f.write(model.read_bytes())
            for path in (odd, os.fsdecode(odd), Path(os.fsdecode(odd)), str(model).encode()):
                with self.subTest(path=path):
                    self.assertEqual(voicekit.NoiseSuppressor(model=path).synthesis, "full")
            missing = os.path.join(os.fsencode(d), b"gone\xff\x1b]0;owned\x07.vxm")
            cases = [
                ("missing, not UTF-8", missing, "gone\\xff\\x1b]0;owned\\x07.vxm: No such file"),
                ("missing, decoded", os.fsdecode(missing), "gone\\xff\\x1b]0;owned\\x07.vxm: No such file"),
                # The file before the NUL exists: the path must not be cut there.
                ("NUL byte", os.fsdecode(odd) + "\0.txt", "\\x00.txt: the model path holds a NUL byte"),
                ("NUL byte in bytes", odd + b"\0", "holds a NUL byte"),
            ]
            for what, path, fragment in cases:
                with self.subTest(what):
                    with self.assertRaises(voicekit.VoicekitError) as raised:
                        voicekit.NoiseSuppressor(model=path)
                    message = str(raised.exception)
                    self.assertIn(fragment, message)
                    self.assertFalse(any(ord(c) < 0x20 or 0x7f <= ord(c) <= 0x9f for c in message), message)

    def test_a_fifo_is_refused_without_waiting_for_a_writer(self):
        with tempfile.TemporaryDirectory() as d:
            fifo = os.path.join(d, "model.vxm")
            os.mkfifo(fifo)
            code = ("import voicekit\n"
                    "try:\n"
                    f"    voicekit.NoiseSuppressor(model={fifo!r})\n"
                    "except voicekit.VoicekitError as error:\n"
                    "    print(error)\n")
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
            self.assertEqual(done.stdout.strip(), f"{fifo}: not a regular file (a FIFO)")

    def test_streams_in_reference_cycles_free_their_engines(self):
        lib = _native.engine_library()
        model = self.shipped("ns_full.vxm")
        live = []
        create, destroy = lib.vox_engine_create, lib.vox_engine_destroy

        def counted_create(*args):
            handle = create(*args)
            if handle:
                live.append(handle)
            return handle

        def counted_destroy(handle):
            live.remove(handle)
            destroy(handle)

        lib.vox_engine_create, lib.vox_engine_destroy = counted_create, counted_destroy
        self.addCleanup(setattr, lib, "vox_engine_create", create)
        self.addCleanup(setattr, lib, "vox_engine_destroy", destroy)
        gc.collect()
        gc.disable()
        self.addCleanup(gc.enable)
        for k in range(40):
            ns = voicekit.NoiseSuppressor(model=model)
            ns.me = ns  # a stream that refers to itself
            if k % 2:
                ns.engine.stream = ns  # and an engine that refers to its stream
        self.assertEqual(len(live), 40)
        del ns
        gc.collect()
        self.assertEqual(live, [], "engines left alive after their streams were collected")
        # Explicit closing in either order still works.
        engine = voicekit.Engine(model=model)
        ns = voicekit.NoiseSuppressor(engine=engine)
        with self.assertRaises(voicekit.VoicekitError):
            engine.close()
        ns.close()
        engine.close()
        self.assertEqual(live, [])


if __name__ == "__main__":
    unittest.main()
