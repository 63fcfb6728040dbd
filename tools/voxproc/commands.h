// The three processing commands of voxproc, each one file through one library.
#pragma once

#include <array>
#include <cstdint>
#include <string>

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
    bool float32 = false;  // audio_net_ns_prcess_float32 instead of audio_net_ns_prcess
};

struct AecOptions : FileOptions, EngineOptions {
    std::string reference;
    int reference_channel = 0;
};

// Each throws FileError; the output file exists only after success.
void run_vc(const VcOptions& options);
void run_ns(const NsOptions& options);
void run_aec(const AecOptions& options);

}  // namespace voxproc
