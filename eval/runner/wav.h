// Whole mono sound files as 16-bit samples (libsndfile).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vox_eval {

struct Sound {
    int sample_rate = 0;
    std::vector<int16_t> samples;
};

// Reads a mono file as 16-bit samples (other formats are converted by
// libsndfile). Throws RunError for a missing, unreadable or multi-channel file.
Sound read_sound(const std::string& path);

// Writes mono 16-bit PCM WAV. Throws RunError.
void write_sound(const std::string& path, const Sound& sound);

}  // namespace vox_eval
