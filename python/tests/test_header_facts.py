"""The package's copies of numbers that only the libraries' headers hold
(macros and enums) against the installed headers, and its SONAME major
against the libraries' version queries: so that neither can change without
the other.

Run by run_installed.sh with VOICEKIT_TEST_PREFIX naming the installed
prefix, whose include/voicekit holds the headers."""

import ctypes
import os
import re
import unittest
from pathlib import Path

import voicekit
from voicekit import _engine, _native

HEADERS = Path(os.environ["VOICEKIT_TEST_PREFIX"]) / "include" / "voicekit"

_DEFINE = re.compile(r"^#define\s+([A-Z_0-9]+)\s+(.+?)\s*(?:/\*.*)?$", re.M)
_ENUMERATOR = re.compile(r"^\s+([A-Z_0-9]+)\s*=\s*(-?\d+)", re.M)


def header_values():
    """Every integer macro and enumerator of the installed headers, by name;
    a macro defined as another's name takes its value."""
    raw = {}
    for header in sorted(HEADERS.glob("*.h")):
        text = header.read_text()
        raw.update(_DEFINE.findall(text))
        raw.update(_ENUMERATOR.findall(text))
    values = {}
    for name, text in raw.items():
        seen = set()
        while text in raw and text not in seen:
            seen.add(text)
            text = raw[text]
        number = re.fullmatch(r"\(?(-?\d+)\)?", text)
        if number:
            values[name] = int(number.group(1))
    return values


class HeaderFacts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.values = header_values()

    def assert_same(self, python_name, python_value, header_names):
        for header_name in header_names:
            self.assertIn(header_name, self.values, f"{header_name} is not in the installed headers")
            self.assertEqual(python_value, self.values[header_name], f"{python_name} against {header_name}")

    def test_numbers_the_package_keeps_match_the_headers(self):
        cases = [
            ("BLOCK_SAMPLES", voicekit.BLOCK_SAMPLES,
             ["VC_BLOCK_SAMPLES", "NS_BLOCK_SAMPLES", "AEC_BLOCK_SAMPLES", "VOX_REF_DELAY_BLOCK_SAMPLES"]),
            ("DELAY_SAMPLES", voicekit.DELAY_SAMPLES, ["VC_DELAY_SAMPLES", "NS_DELAY_SAMPLES", "AEC_DELAY_SAMPLES"]),
            ("MIX_PERCENT_MAX", voicekit.MIX_PERCENT_MAX, ["NS_MIX_PERCENT_MAX"]),
            ("REF_DELAY_AUTO", _native.REF_DELAY_AUTO, ["VOX_REF_DELAY_AUTO"]),
            ("REF_DELAY_DEFAULT_MAX_SAMPLES", _native.REF_DELAY_DEFAULT_MAX_SAMPLES,
             ["VOX_REF_DELAY_DEFAULT_MAX_SAMPLES"]),
            ("REF_DELAY_LIMIT_MAX_SAMPLES", _native.REF_DELAY_LIMIT_MAX_SAMPLES, ["VOX_REF_DELAY_LIMIT_MAX_SAMPLES"]),
            ("REF_DELAY_ERR_RANGE", _native.REF_DELAY_ERR_RANGE, ["VOX_REF_DELAY_ERR_RANGE"]),
            ("NETWORK_NOISE_SUPPRESSOR", _native.NETWORK_NOISE_SUPPRESSOR, ["VOX_NETWORK_NOISE_SUPPRESSOR"]),
            ("NETWORK_ECHO_CANCELLER", _native.NETWORK_ECHO_CANCELLER, ["VOX_NETWORK_ECHO_CANCELLER"]),
        ]
        cases += [(f"MODEL_SYNTHESIS[{number}]", number,
                   [f"VOX_SYNTHESIS_{name.upper()}", f"NN_SYNTHESIS_{name.upper()}"])
                  for number, name in _native.MODEL_SYNTHESIS.items()]
        cases += [(f"SYNTHESIS_NUMBERS[{name!r}]", number, [f"NS_SYNTHESIS_{name.upper()}"])
                  for name, number in _engine.SYNTHESIS_NUMBERS.items()]
        for python_name, python_value, header_names in cases:
            with self.subTest(python_name):
                self.assert_same(python_name, python_value, header_names)

    def test_every_synthesis_of_the_headers_is_known(self):
        ns = {name[len("NS_SYNTHESIS_"):].lower() for name in self.values if name.startswith("NS_SYNTHESIS_")}
        self.assertEqual(ns, set(_engine.SYNTHESIS_NUMBERS))
        engine = {name[len("VOX_SYNTHESIS_"):].lower() for name in self.values
                  if name.startswith("VOX_SYNTHESIS_") and self.values[name] != 0}
        self.assertEqual(engine, set(_native.MODEL_SYNTHESIS.values()))

    def test_the_soname_major_is_every_librarys_version_major(self):
        libraries = [("voice_changer", "vc_version"), ("noise_suppressor", "ns_version"),
                     ("echo_canceller", "aec_version"), ("vox_ref_delay", "vox_ref_delay_version"),
                     ("vox_engine", "vox_engine_version")]
        for name, query in libraries:
            with self.subTest(name):
                version = getattr(_native.load_library(name), query)
                version.restype, version.argtypes = ctypes.c_char_p, []
                self.assertEqual(version().decode().split(".")[0], str(_native.SONAME_MAJOR))

    def test_the_voice_changers_delay_is_the_one_the_package_aligns_by(self):
        # DELAY_SAMPLES aligns the noise suppressor and the echo canceller,
        # which have no query; the voice changer's pass-through says its own.
        self.assertEqual(_native.voice_delay_samples("none"), voicekit.DELAY_SAMPLES)


if __name__ == "__main__":
    unittest.main()
