// The three processing commands of voxproc, each one file through one library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine_source.h"
#include "reference_alignment.h"

namespace voxproc {

struct FileOptions {
    std::string input;
    std::string output;
    int channel = 0;          // 1-based channel of the input; 0: must be mono
    bool keep_delay = false;  // raw stream instead of aligned output
    bool native_rate = false; // process at the file's rate instead of 16 kHz
};

struct VcOptions : FileOptions {
    std::string effect;  // "robot", "joker", "uncle" or "none"
};

struct EngineOptions {
    std::string engine_library;                // empty: the project's engine; "neutral"; or a library
    std::string model_file;                    // the project's engine's model; empty: the shipped one
    std::array<int32_t, 5> engine_values{};    // handed to the open function
};

struct NsOptions : FileOptions, EngineOptions {
    unsigned mix_percent = 100;
    bool float32 = false;  // the float tensors instead of the 16-bit ones
    // full: an instance of the instance API with its mask as a gain on each
    // bin; designed: the designed entry points, as a device runs them.
    Synthesis synthesis = Synthesis::full;
};

struct AecOptions : FileOptions, EngineOptions {
    std::string reference;
    int reference_channel = 0;
    ReferenceDelayOptions ref_delay;  // --ref-delay, --max-ref-delay
    bool report_ref_delay = true;     // the estimate on stderr (the demo has its own summary)
};

// Where the output of "uncle" lines up with its input: 940 samples later, not
// the VC_DELAY_SAMPLES of the other voices. Its design fixes the lag. Each
// 1024-sample segment, read every 512 input samples and laid down every 288
// places, is weighted by a window centred 512 samples into it, and the 576
// places a call completes are stretched over its 1024 output samples; output
// sample n then carries input sample n - 970 when every segment starts where
// it nominally does. The search for the best-matching start moves a segment
// 0 to 59 samples later, which makes the lag 911 to 970 samples; 940 is the
// middle. It is also the lag at which the short-time energy of the output
// follows that of the input best, on average over tone bursts of 90 to
// 1200 Hz, voice-like pulse trains of 90 to 240 Hz through formants, noise
// bursts and the demo's voice (each one's best lies between 925 and 974).
constexpr int kUncleDelaySamples = 940;

// Each throws FileError (or UsageError for an output type it cannot write);
// the output file exists only after success. Warnings (a truncated input,
// clipped output samples) go to stderr.
void run_vc(const VcOptions& options);
void run_ns(const NsOptions& options);
void run_aec(const AecOptions& options);

}  // namespace voxproc
