"""A short end-to-end evaluation: material, every processor, the report and
the spectrograms; the ceilings where they must be against the neutral engine.

    test_evaluate.py PATH/TO/vox_eval_run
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


class ShortEvaluation(unittest.TestCase):
    def test_report_and_ceilings(self):
        with tempfile.TemporaryDirectory() as out:
            evaluate.main(["--runner", RUNNER, "--out", out, "--corpus", os.path.join(out, "no-corpus"),
                           "--speakers", "1", "--seconds", "3", "--noise", "heldout", "--snr", "5",
                           "--echo-seconds", "8", "--scenarios", "1", "--jobs", "2"])
            with open(os.path.join(out, "report.md")) as f:
                report = f.read()
            for heading in ("SI-SDR improvement", "Segmental SNR improvement", "STOI", "Clean input", "ERLE"):
                self.assertIn(heading, report)
            for png in ("ns_spectrogram.png", "aec_spectrogram.png"):
                self.assertGreater(os.path.getsize(os.path.join(out, png)), 10000)
            with open(os.path.join(out, "results.json")) as f:
                results = json.load(f)

        noisy = [r for r in results["ns"] if r["noise"] is not None]
        clean = [r for r in results["ns"] if r["noise"] is None]
        for path in ("16-bit", "float"):
            for r in noisy:
                oracle, neutral = r["outputs"][f"designed {path} oracle"], r["outputs"][f"designed {path} neutral"]
                self.assertGreater(oracle["seg_snr"], neutral["seg_snr"] + 3, r["noisy"])
                self.assertGreater(oracle["stoi"], neutral["stoi"], r["noisy"])
            # On clean input the designed oracle's masks are the neutral engine's,
            # and the full synthesis gives the input back.
            for r in clean:
                self.assertAlmostEqual(r["outputs"][f"designed {path} oracle"]["clean_snr"],
                                       r["outputs"][f"designed {path} neutral"]["clean_snr"], delta=0.05)
                self.assertGreater(r["outputs"][f"full {path} oracle"]["clean_snr"], 50)
        for r in results["aec"]:
            if r["parts"] is None:
                self.assertGreater(r["outputs"]["ours neutral"]["near_stream_snr"], 60)
                continue
            self.assertLess(abs(r["outputs"]["ours neutral"]["erle_first5"]), 0.1)
            self.assertGreater(r["outputs"]["ours oracle"]["erle_after5"], 20)
            self.assertGreater(r["outputs"]["ours oracle"]["double_talk_seg_snr"], r["input"]["double_talk_seg_snr"] + 5)


if __name__ == "__main__":
    RUNNER = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1])
