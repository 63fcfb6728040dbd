"""vox_eval_run on short files: outputs aligned with the input and of its
length, the oracle engines consistent with the neutral one, clear errors;
with voxproc and an engine library whose masks follow what reaches it, the
same samples as voxproc.

    test_runner.py PATH/TO/vox_eval_run [PATH/TO/voxproc PATH/TO/reactive_engine.so]
"""
import os
import socket
import subprocess
import sys
import tempfile
import unittest

# Our own processes and threads do the parallel work; BLAS threads on top of
# them only contend (a single dot product then takes milliseconds).
for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

import numpy as np
import soundfile as sf
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import material  # noqa: E402
import metrics  # noqa: E402

RUNNER = None
VOXPROC = None
REACTIVE_ENGINE = None
FS = 16000


def speech_like(seconds, seed=1):
    x = np.concatenate(material.voiced_speech(seed).speakers["synthetic-high"])
    return x[: int(seconds * FS)] / np.max(np.abs(x)) * 0.5


class RunnerCase(unittest.TestCase):
    """A scratch folder, files in it and the runner run on them."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def wav(self, name, samples):
        path = os.path.join(self.tmp.name, name)
        sf.write(path, samples, FS, subtype="PCM_16")
        return path

    def run_ok(self, *args):
        out = os.path.join(self.tmp.name, "out.wav")
        done = subprocess.run([RUNNER, *args, out], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return sf.read(out, dtype="int16")[0].astype(np.int32)

    def run_fails(self, *args):
        done = subprocess.run([RUNNER, *args, os.path.join(self.tmp.name, "never.wav")],
                              capture_output=True, text=True)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "never.wav")))
        return done.returncode, done.stderr

    # A length that is no multiple of any block size, with full-scale samples.
    def signal(self):
        x = np.round(speech_like(2.3) * 32767).astype(np.int16)
        x[1000], x[1001] = -32768, 32767
        return x


class RunnerTest(RunnerCase):
    def test_neutral_mix_0_gives_the_input_back(self):
        x = self.signal()
        path = self.wav("in.wav", x)
        expected = np.maximum(x.astype(np.int32), -32767)  # -32768 comes out as -32767
        for proc in ("ours16", "ours-float"):
            y = self.run_ok("ns", "--proc", proc, "--mix", "0", path)
            np.testing.assert_array_equal(y, expected, err_msg=proc)

    def test_neutral_echo_canceller_gives_the_microphone_back(self):
        x = self.signal()
        mic = self.wav("mic.wav", x)
        ref = self.wav("ref.wav", np.round(speech_like(1.0, seed=2) * 20000).astype(np.int16))  # shorter: padded
        y = self.run_ok("aec", "--proc", "ours", "--ref", ref, mic)
        self.assertEqual(len(y), len(x))
        self.assertLessEqual(int(np.max(np.abs(y - np.maximum(x.astype(np.int32), -32767)))), 1)

    def test_oracle_given_the_input_as_target_is_the_neutral_engine(self):
        # The designed oracle's mask for clean = noisy is min(1, (1.35 / gain)^0.3),
        # the neutral engine's; the echo oracle's masks are then 1, 1, 0.
        path = self.wav("in.wav", self.signal())
        for proc in ("ours16", "ours-float"):
            neutral = self.run_ok("ns", "--proc", proc, path)
            oracle = self.run_ok("ns", "--proc", proc, "--engine", "oracle", "--clean", path, path)
            self.assertLessEqual(int(np.max(np.abs(oracle - neutral))), 1, proc)
        ref = self.wav("ref.wav", np.zeros(100, np.int16))
        neutral = self.run_ok("aec", "--proc", "ours", "--ref", ref, path)
        oracle = self.run_ok("aec", "--proc", "ours", "--engine", "oracle", "--clean", path, "--ref", ref, path)
        self.assertLessEqual(int(np.max(np.abs(oracle - neutral))), 1)

    def test_full_synthesis_with_mask_1_gives_the_input_back(self):
        # The full oracle's mask for clean = noisy is 1 everywhere.
        x = self.signal()
        path = self.wav("in.wav", x)
        for proc in ("ours16", "ours-float"):
            y = self.run_ok("ns", "--proc", proc, "--synthesis", "full", "--engine", "oracle", "--clean", path, path)
            self.assertLessEqual(int(np.max(np.abs(y - x))), 2, proc)

    def test_oracles_remove_noise_and_echo(self):
        clean = speech_like(3.0)
        rng = np.random.default_rng(3)
        noise = rng.standard_normal(len(clean)) * np.sqrt(np.mean(clean ** 2))
        clean_path, noisy_path = self.wav("clean.wav", clean), self.wav("noisy.wav", clean + noise)
        for synthesis in ("designed", "full"):
            out = self.run_ok("ns", "--proc", "ours16", "--synthesis", synthesis, "--engine", "oracle",
                              "--clean", clean_path, noisy_path) / 32768
            self.assertGreater(metrics.segmental_snr(clean, out), metrics.segmental_snr(clean, clean + noise) + 5)
        far = speech_like(3.0, seed=4)
        echo = 0.8 * np.concatenate([np.zeros(80), far[:-80]])  # 5 ms later
        ref_path, mic_path = self.wav("far.wav", far), self.wav("mic.wav", clean + echo)
        out = self.run_ok("aec", "--proc", "ours", "--engine", "oracle", "--clean", clean_path, "--ref", ref_path,
                          mic_path) / 32768
        self.assertGreater(metrics.snr(clean, out), metrics.snr(clean, clean + echo) + 10)

    def test_every_peer_is_aligned(self):
        inventory = subprocess.run([RUNNER, "list"], capture_output=True, text=True, check=True).stdout
        lines = {line.split()[0]: line.split()[1:] for line in inventory.splitlines()}
        x = speech_like(3.0) + 0.003 * np.random.default_rng(5).standard_normal(3 * FS)
        path = self.wav("in.wav", x)
        zeros = self.wav("zeros.wav", np.zeros(len(x), np.int16))
        x = sf.read(path)[0]
        for task in ("ns", "aec"):
            for proc in lines[task]:
                ref = ["--ref", zeros] if task == "aec" else []
                y = self.run_ok(task, "--proc", proc, *ref, path) / 32768.0
                self.assertEqual(len(y), len(x), proc)
                corr = signal.correlate(y, x[400:-400], mode="valid")  # output lags 0..800 behind input
                self.assertEqual(int(np.argmax(corr)) - 400, 0, f"{task} {proc}")

    def test_resample_keeps_length_and_alignment(self):
        x = speech_like(2.0) + 0.003 * np.random.default_rng(6).standard_normal(2 * FS)
        path = self.wav("in.wav", x)
        up = os.path.join(self.tmp.name, "up.wav")
        subprocess.run([RUNNER, "resample", "--rate", "48000", path, up], check=True)
        y48, rate = sf.read(up)
        self.assertEqual((rate, len(y48)), (48000, 3 * len(x)))
        back = self.run_ok("resample", "--rate", "16000", up) / 32768.0
        self.assertEqual(len(back), len(x))
        corr = signal.correlate(back, x[400:-400], mode="valid")
        self.assertEqual(int(np.argmax(corr)) - 400, 0)
        # libsoxr's passband: the speech band comes back, within a 16-bit step or two.
        self.assertGreater(metrics.snr(signal.lfilter(*signal.butter(6, 6000, fs=FS), x),
                                       signal.lfilter(*signal.butter(6, 6000, fs=FS), back)), 40)

    def test_webrtc_told_the_delay_or_delay_agnostic_cancels_a_late_echo(self):
        # An echo 150 ms late: the default WebRTC (told 0 ms) leaves it; told
        # 150 ms, or left to find it in its delay-agnostic mode, it removes it.
        far = np.concatenate([speech_like(6.0, seed=s) for s in (4, 5)])
        late = int(0.150 * FS)
        echo = 0.5 * np.concatenate([np.zeros(late), far[:-late]])
        mic, ref = self.wav("mic.wav", echo), self.wav("far.wav", far)
        tail = slice(8 * FS, 12 * FS)

        def erle(*args):
            out = self.run_ok("aec", "--ref", ref, *args, mic) / 32768.0
            return metrics.erle(echo[tail], out[tail])

        default = erle("--proc", "webrtc")
        self.assertGreater(erle("--proc", "webrtc-delay", "--stream-delay", "150"), default + 10)
        self.assertGreater(erle("--proc", "webrtc-agnostic"), default + 10)
        # A schedule that changes to the true delay only late is worse than one told it throughout.
        self.assertGreater(erle("--proc", "webrtc-delay", "--stream-delay", "150"),
                           erle("--proc", "webrtc-delay", "--stream-delay", "0,11.5:150") + 10)

    def test_errors(self):
        path = self.wav("in.wav", self.signal())
        code, err = self.run_fails("ns", "--proc", "ours16", os.path.join(self.tmp.name, "missing.wav"))
        self.assertEqual(code, 1)
        self.assertIn("missing.wav", err)
        stereo = os.path.join(self.tmp.name, "stereo.wav")
        sf.write(stereo, np.zeros((100, 2)), FS, subtype="PCM_16")
        code, err = self.run_fails("ns", "--proc", "ours16", stereo)
        self.assertEqual(code, 1)
        self.assertIn("2 channels", err)
        code, err = self.run_fails("ns", "--proc", "ours16", "--engine", "oracle", path)
        self.assertEqual(code, 2)
        self.assertIn("--clean", err)
        code, err = self.run_fails("ns", "--proc", "nonesuch", path)
        self.assertEqual(code, 2)
        code, err = self.run_fails("aec", "--proc", "ours", path)
        self.assertEqual(code, 2)
        self.assertIn("--ref", err)
        code, err = self.run_fails("ns", "--proc", "ours16", "--engine", os.path.join(self.tmp.name, "none.vxm"), path)
        self.assertEqual(code, 1)
        self.assertIn("none.vxm", err)
        for schedule in ("", "x", "-5", "60,19", "60,19:x", "60,19:180,18:90", "5000"):
            code, err = self.run_fails("aec", "--proc", "webrtc-delay", "--ref", path, "--stream-delay", schedule, path)
            self.assertEqual(code, 2, schedule)
            self.assertIn("--stream-delay", err)
        code, err = self.run_fails("aec", "--proc", "webrtc", "--ref", path, "--stream-delay", "60", path)
        self.assertEqual(code, 2)
        code, err = self.run_fails("resample", path)
        self.assertEqual(code, 2)
        self.assertIn("--rate", err)

    def test_the_host_kits_messages_name_the_runner(self):
        # The runner reads and writes files with voxproc's host kit; what the
        # kit says names the program that runs it, and points to no help
        # command the runner does not have.
        slow = os.path.join(self.tmp.name, "slow.wav")
        sf.write(slow, np.zeros(100), 500, subtype="PCM_16")
        path = self.wav("in.wav", self.signal())
        socket_path = os.path.join(self.tmp.name, "socket.wav")
        listener = socket.socket(socket.AF_UNIX)
        self.addCleanup(listener.close)
        listener.bind(socket_path)
        for output, code, said in (
                (None, 1, "has a sample rate of 500 Hz; vox_eval_run takes 1000 to 768000 Hz"),
                ("out.xyz", 2, "no sound file type has the extension '.xyz' "
                               "(.wav, .flac, .ogg, .opus, .mp3, .aiff, .au, ...)"),
                (socket_path, 1, "is a socket; vox_eval_run writes to files, character devices, FIFOs "
                                 "and standard output")):
            done = subprocess.run([RUNNER, "ns", "--proc", "ours16", slow if output is None else path,
                                   os.path.join(self.tmp.name, output or "never.wav")],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, code, done.stderr)
            line = done.stderr.split("\n")[0]  # a usage error's usage follows
            self.assertTrue(line.startswith("vox_eval_run: "), line)
            self.assertIn(said, line)
            self.assertNotIn("voxproc", line)

    def test_a_model_of_another_network_or_synthesis_is_refused(self):
        models = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "models")
        if not os.path.exists(os.path.join(models, "ns_full.vxm")):
            self.skipTest("no shipped models")
        path = self.wav("in.wav", self.signal())
        for args, why in ((["ns", "--proc", "ours16", "--engine", os.path.join(models, "ns_full.vxm")], "full"),
                          (["ns", "--proc", "ours16", "--synthesis", "full", "--engine",
                            os.path.join(models, "ns_designed.vxm")], "designed"),
                          (["aec", "--proc", "ours", "--ref", path, "--engine",
                            os.path.join(models, "ns_designed.vxm")], "echo-canceller")):
            code, err = self.run_fails(*args, path)
            self.assertEqual(code, 1, args)
            self.assertIn(why, err)


@unittest.skipUnless(len(sys.argv) > 3, "needs voxproc and the reactive engine")
class SameAsVoxproc(RunnerCase):
    """The runner and voxproc run a file by one rule (the host kit's aligned
    stream): with an engine whose masks follow the features and the
    reference, both give the same samples, a reference shorter or longer
    than the microphone included."""

    def voxproc(self, args, *inputs):
        out = os.path.join(self.tmp.name, "voxproc.wav")
        done = subprocess.run([VOXPROC, *args, *inputs, out], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return sf.read(out, dtype="int16")[0].astype(np.int32)

    def test_the_noise_suppressor_on_every_path(self):
        path = self.wav("in.wav", self.signal())
        for proc, flags in (("ours16", []), ("ours-float", ["--float32"])):
            for synthesis in ("designed", "full"):
                with self.subTest(proc=proc, synthesis=synthesis):
                    ours = self.run_ok("ns", "--proc", proc, "--synthesis", synthesis, "--mix", "80",
                                       "--engine", REACTIVE_ENGINE, path)
                    theirs = self.voxproc(["ns", "--synthesis", synthesis, "--mix", "80", "--engine",
                                           REACTIVE_ENGINE, *flags], path)
                    np.testing.assert_array_equal(ours, theirs)

    def test_the_echo_canceller_with_a_shorter_or_longer_reference(self):
        mic = self.wav("mic.wav", self.signal())
        help_text = subprocess.run([VOXPROC, "help", "aec"], capture_output=True, text=True).stdout
        as_given = ["--ref-delay", "0"] if "--ref-delay" in help_text else []  # the reference as it is
        for seconds in (1.0, 3.1):
            ref = self.wav("ref.wav", np.round(speech_like(seconds, seed=2) * 20000).astype(np.int16))
            with self.subTest(reference_seconds=seconds):
                ours = self.run_ok("aec", "--proc", "ours", "--engine", REACTIVE_ENGINE, "--ref", ref, mic)
                theirs = self.voxproc(["aec", "--engine", REACTIVE_ENGINE, "--ref", ref, *as_given], mic)
                np.testing.assert_array_equal(ours, theirs)


if __name__ == "__main__":
    RUNNER = os.path.abspath(sys.argv[1])
    if len(sys.argv) > 3:
        VOXPROC, REACTIVE_ENGINE = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    unittest.main(argv=sys.argv[:1])
