// The noise suppressor's spectral front end. A Denoise turns the 1408-sample
// span of one block into the network's features (compressed magnitude and
// phase of every bin of the 8 frames) and, once the block call has put the
// network's magnitude mask into `mask[0]`, rebuilds the 8 frames from mask,
// feature and phase and overlap-adds them into the stream's accumulator.
#pragma once

#include <array>

#include "audio_fft.h"
#include "frame_geometry.h"

namespace vox {

// The complex bins of a call's 8 frames as analysed, frame by frame, for the
// full synthesis (the designed one keeps only magnitude and phase).
struct AnalysedFrames {
    float re[kFramesPerBlock][kBins];
    float im[kFramesPerBlock][kBins];
};

class Denoise {
public:
    static constexpr int kMagnitude = 0;  // plane 0 of spec and mask
    static constexpr int kPhase = 1;      // plane 1

    Denoise() { reset(); }
    // Makes the object as freshly constructed: the four planes and the
    // buffers zero, the transform prepared for 512 points, the constants and
    // the per-bin gains set.
    void reset();

    // Writes bins 0..count-1 of column `frame` of spec[0] (compressed
    // magnitude) and spec[1] (phase in radians) from re[b] + j im[b].
    // Nothing is written when count <= 0.
    void calc_mag_phase(const float* re, const float* im, SpectrumBlock* spec, int frame, int count);

    // Analyses the 1408 samples at `span` (only read) into `spec` and copies
    // `spec` into `mask`, where the block call reads the network's features.
    // With `bins`, the frames' complex bins are kept there too.
    void preprocess(const float* span, AnalysedFrames* bins = nullptr);

    // Synthesises the 8 frames from `spec` and `mask` and overlap-adds them
    // into the 1408-sample accumulator `acc`; it does not normalise.
    void postprocess(float* acc);

    // The full synthesis: each analysed bin times its mask value (mask[0]),
    // transformed back and overlap-added into `acc` like postprocess. A mask
    // of 1 rebuilds the analysed frames up to the transform's rounding.
    void postprocess_full(const AnalysedFrames& bins, float* acc);

    // Planes in this order, each [bin][frame].
    SpectrumBlock spec[2];  // compressed magnitude, phase
    SpectrumBlock mask[2];  // magnitude mask, phase multiplier
    audiofft::AudioFFT fft;
    std::array<float, kFrameSamples> frame_buf;
    std::array<float, kBins> re_buf;
    std::array<float, kBins> im_buf;
    float mag_norm;         // 1.35
    float mag_power;        // 0.3
    float bin_gain[kBins];  // gain before compression, by frequency band
};

}  // namespace vox
