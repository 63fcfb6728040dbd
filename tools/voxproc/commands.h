// The three processing commands of voxproc, each one file through one library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "host/engine_source.h"
#include "reference_alignment.h"

namespace voxproc {

struct FileOptions {
    std::string input;
    std::string output;
    int channel = 0;           // 1-based channel of the input; 0: must be mono
    bool keep_delay = false;   // raw stream instead of aligned output
    bool native_rate = false;  // process at the file's rate instead of 16 kHz
    int raw_rate = 0;          // > 0: the input is headerless 16-bit mono PCM at this rate
    // Every channel, mono too, through an instance of the instance API of
    // its own: runs at the same time share nothing (a batch's jobs).
    bool instances_only = false;
};

struct VcOptions : FileOptions {
    std::string effect;  // "robot", "joker", "uncle" or "none"
};

struct EngineOptions {
    std::string engine_library;              // empty: the project's engine; "neutral"; or a library
    std::string model_file;                  // the project's engine's model; empty: the shipped one
    std::array<int32_t, 5> engine_values{};  // handed to the open function
};

struct NsOptions : FileOptions, EngineOptions {
    unsigned mix_percent = 100;
    bool float32 = false;  // the float tensors instead of the 16-bit ones
    // full: an instance of the instance API with its mask as a gain on each
    // bin; designed: the designed entry points, as a device runs them.
    vox::Synthesis synthesis = vox::Synthesis::full;
};

struct AecOptions : FileOptions, EngineOptions {
    std::string reference;
    int reference_channel = 0;
    ReferenceDelayOptions ref_delay;  // --ref-delay, --max-ref-delay
    bool report_ref_delay = true;     // the estimate on stderr (the demo has its own summary)
};

// Each throws FileError (or UsageError for an output type it cannot write);
// the output file exists only after success. Warnings (a truncated input,
// clipped output samples) go to stderr.
void run_vc(const VcOptions& options);
void run_ns(const NsOptions& options);
void run_aec(const AecOptions& options);

}  // namespace voxproc
