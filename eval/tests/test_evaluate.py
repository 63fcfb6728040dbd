"""A short end-to-end evaluation: material, every processor, the report and
the spectrograms; the ceilings where they must be against the neutral engine;
the conditions of real use, the delayed echo scenes and what each peer is
told.

    test_evaluate.py PATH/TO/vox_eval_run [PATH/TO/voxproc]
"""
import json
import os
import sys
import tempfile
import unittest

for _threads in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS"):
    os.environ.setdefault(_threads, "1")

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import evaluate  # noqa: E402

RUNNER = None
VOXPROC = None
NS = ("ours16:neutral,ours16:oracle,ours-float:neutral,ours-float:oracle,full16:oracle,full-float:oracle,"
      "speex,webrtc")


class ShortEvaluation(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = cls.tmp.name
        ns = NS + (",voxproc-full" if VOXPROC else "")
        evaluate.main(["--runner", RUNNER, "--out", out, "--corpus", os.path.join(out, "no-corpus"),
                       "--noise-corpus", os.path.join(out, "no-noise"), "--speakers", "1", "--seconds", "3",
                       "--noise", "heldout", "--snr", "5", "--conditions-noise", "white", "--ns", ns,
                       "--aec", "ours:neutral,ours:oracle,ours-raw:oracle,webrtc,webrtc-delay",
                       "--echo-seconds", "12", "--scenarios", "1", "--delays", "0,150", "--jobs", "2"]
                      + (["--voxproc", VOXPROC] if VOXPROC else []))
        with open(os.path.join(out, "report.md")) as f:
            cls.report = f.read()
        with open(os.path.join(out, "results.json")) as f:
            cls.results = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_report_and_spectrograms(self):
        for heading in ("SI-SDR improvement", "Segmental SNR improvement", "STOI", "Speech gain", "Clean input",
                        "Band-limited noise and quiet input", "ERLE after convergence",
                        "Convergence after the delay change", "Double talk"):
            self.assertIn(heading, self.report)
        if VOXPROC:
            self.assertIn("A 48 kHz file through voxproc", self.report)
        for png in ("ns_spectrogram.png", "aec_spectrogram.png"):
            self.assertGreater(os.path.getsize(os.path.join(self.tmp.name, png)), 10000)

    def test_noise_ceilings(self):
        results = self.results["ns"]
        noisy = [r for r in results if r["group"] == "noise"]
        for path in ("16-bit", "float"):
            for r in noisy:
                oracle, neutral = r["outputs"][f"designed {path} oracle"], r["outputs"][f"designed {path} neutral"]
                self.assertGreater(oracle["seg_snr"], neutral["seg_snr"] + 3, r["noisy"])
                self.assertGreater(oracle["stoi"], neutral["stoi"], r["noisy"])
            # On clean input the designed oracle's masks are the neutral engine's,
            # and the full synthesis gives the input back, from the first sample on.
            for r in results:
                if r["noise"] is not None:
                    continue
                self.assertAlmostEqual(r["outputs"][f"designed {path} oracle"]["clean_snr"],
                                       r["outputs"][f"designed {path} neutral"]["clean_snr"], delta=0.05)
                self.assertGreater(r["outputs"][f"full {path} oracle"]["clean_snr"], 50)
                self.assertGreater(r["outputs"][f"full {path} oracle"]["first3_snr"], 50)
            self.assertEqual({r["group"] for r in results if r["noise"] is None}, {"clean", "start"})

    def test_conditions_of_real_use(self):
        results = self.results["ns"]
        for group in ("lowpass", "quiet"):
            rows = [r for r in results if r["group"] == group]
            self.assertTrue(rows, group)
            for r in rows:
                twin = results[r["reference"]]
                self.assertEqual((twin["group"], twin["noise"], twin["snr"], twin["speaker"]),
                                 ("noise", r["noise"], r["snr"], r["speaker"]))
                # The full oracle's ceiling does not depend on level or band.
                self.assertAlmostEqual(r["outputs"]["full 16-bit oracle"]["si_sdr"] - r["input"]["si_sdr"],
                                       twin["outputs"]["full 16-bit oracle"]["si_sdr"] - twin["input"]["si_sdr"],
                                       delta=1.5 if group == "lowpass" else 0.5)
        if VOXPROC:
            rows = [r for r in results if r["group"] == "file48"]
            self.assertTrue(rows)
            for r in rows:
                self.assertEqual(set(r["outputs"]), {"voxproc ns full"})
                m = r["outputs"]["voxproc ns full"]
                self.assertIn("base", m)  # the same mixture at 16 kHz through voxproc
                self.assertGreater(m["si_sdr"], r["input"]["si_sdr"] - 3)

    def test_echo_scenes(self):
        scenes = [r for r in self.results["aec"] if r["parts"] is not None]
        self.assertEqual([r["delay"] for r in scenes], ["0 ms", "150 ms", "60→180 ms at 7.6 s"])  # one pair
        for r in self.results["aec"]:
            out = r["outputs"]
            if r["parts"] is None:
                self.assertGreater(out["ours neutral, aligned"]["near_stream_snr"], 60)
                continue
            self.assertLess(abs(out["ours neutral, aligned"]["erle_converged"]), 0.1)
            # The oracle with the reference aligned removes the echo at every delay;
            # without the alignment it cannot once the echo is far later than its reach.
            self.assertGreater(out["ours oracle, aligned"]["erle_converged"], 20, r["delay"])
            self.assertGreater(out["ours oracle, aligned"]["double_talk_seg_snr"], r["input"]["double_talk_seg_snr"] + 5)
            if r["delay"] != "0 ms":
                self.assertGreater(out["WebRTC told the delay"]["erle_converged"],
                                   out["WebRTC"]["erle_converged"] + 10, r["delay"])
            if r["delay"] == "0 ms":
                self.assertEqual(out["WebRTC told the delay"], out["WebRTC"])
            self.assertIsNotNone(out["WebRTC"]["converge_start_s"])
            self.assertEqual(out["WebRTC"]["converge_change_s"] is None, len(r["schedule"]) == 1)


if __name__ == "__main__":
    RUNNER = os.path.abspath(sys.argv[1])
    VOXPROC = os.path.abspath(sys.argv[2]) if len(sys.argv) > 2 else None
    unittest.main(argv=sys.argv[:1])
