// Whole-signal sample-rate conversion with libsoxr, as voxproc converts a file
// to and from 16 kHz: its high-quality (20-bit) linear-phase filter on float
// samples, the end flushed through, libsoxr's own delay trimmed, so the
// result is aligned with the input and round(length * to / from) long. The
// evaluation takes the RNNoise peers (48 kHz) through it and back.
#pragma once

#include <cstdint>
#include <vector>

namespace vox_eval {

// 16-bit samples at from_hz to 16-bit samples at to_hz (rounded half away
// from zero, saturated). Throws RunError.
std::vector<int16_t> resample(const std::vector<int16_t>& in, int from_hz, int to_hz);

}  // namespace vox_eval
