// What the plug-in tests need around the hosts: running a program with extra
// environment, sound files in and out, and a scratch directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vxm_writer.h"

namespace plugin_test {

struct ProgramResult {
    int status = -1;     // exit status; -1 when the program did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched in PATH) with `environment` ("NAME=value") added.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {});

// Interleaved 16-bit samples of a sound file.
struct Sound {
    int channels = 1;
    std::vector<int16_t> samples;
};

// WAV at `rate_hz`, 16-bit PCM or (float_samples) 32-bit float holding s / 32768.
void write_wav(const std::string& path, const Sound& sound, bool float_samples, int rate_hz = 16000);
// Reads 16-bit PCM as it is and float files as x * 32768, which must then be
// whole numbers (a plug-in's float output is a library sample / 32768);
// `exact` is false when one was not.
Sound read_sound(const std::string& path, bool& exact);

// Two mono signals as one stereo one (microphone left, reference right).
Sound interleave(const std::vector<int16_t>& left, const std::vector<int16_t>& right);

// A scratch folder, removed with what it holds.
using ScratchDir = vox_test::TempDir;

}  // namespace plugin_test
