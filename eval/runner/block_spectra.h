// The spectra the network libraries analyse in one block call, computed from
// a whole signal: block call k (from 0) sees the span of samples
// 1024 k - 384 .. 1024 k + 1023 (silence before the start and after the end),
// cut into 8 frames of 512 at a hop of 128 and windowed by the libraries' Hann
// table, through the libraries' own transform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_fft.h"
#include "frame_geometry.h"

namespace vox_eval {

struct BlockSpectrum {
    float re[vox::kFramesPerBlock][vox::kBins];
    float im[vox::kFramesPerBlock][vox::kBins];
};

class BlockAnalyser {
public:
    BlockAnalyser();
    // The eight frames of block call `block` of `signal`.
    void analyse(const std::vector<int16_t>& signal, size_t block, BlockSpectrum& out);

private:
    audiofft::AudioFFT fft_;
    float span_[vox::kSpanSamples];
    float frame_[vox::kFrameSamples];
};

}  // namespace vox_eval
