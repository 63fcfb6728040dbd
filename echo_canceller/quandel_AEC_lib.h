// The echo canceller's spectral front end: an AEC analyses the microphone and
// loudspeaker reference spans of one call into spectral and feature planes,
// and, once the block call has stored the network's three masks, resynthesises
// the masked microphone spectrum into the stream's overlap-add accumulator and
// window-sum buffer.
#pragma once

#include <array>

#include "audio_fft.h"
#include "frame_geometry.h"

namespace vox {

// Planes of mic_feat and lpb_feat.
constexpr int kPlaneRe = 0;        // real part of the bin
constexpr int kPlaneIm = 1;        // imaginary part
constexpr int kPlaneMag = 2;       // magnitude
constexpr int kPlaneFeatRe = 3;    // tanh(re), then the real-part mask M0
constexpr int kPlaneFeatIm = 4;    // tanh(im), then the imaginary-part mask M1
constexpr int kPlaneFeatMag = 5;   // tanh(mag), then the magnitude mask M2
constexpr int kFeaturePlanes = 3;  // planes 3..5 go to the network
constexpr int kFeatPlanes = 6;

class AEC {
public:
    AEC() { reset(); }
    // Makes the object as freshly constructed: all planes and buffers zero,
    // transform prepared for 512 points.
    void reset();

    // planes[0][k][frame] = re[k], planes[1][k][frame] = im[k],
    // planes[2][k][frame] = |re + j im| for k < count; nothing if count <= 0.
    static void complex2feat(const float* re, const float* im, SpectrumBlock* planes, int frame, int count);

    // Fills all six planes of mic_feat from mic_span and of lpb_feat from
    // ref_span (1408 samples each, only read).
    void preprocess(const float* mic_span, const float* ref_span);

    // Applies the masks in planes 3..5 of mic_feat to planes 0..2 and
    // overlap-adds the 8 resynthesised frames into `outbuffer`; `weight`
    // accumulates the squared synthesis window alongside (1408 floats each).
    void postprocess(float* outbuffer, float* weight);

    SpectrumBlock mic_feat[kFeatPlanes];
    SpectrumBlock lpb_feat[kFeatPlanes];
    audiofft::AudioFFT fft;
    std::array<float, kFrameSamples> frame_buf;
    std::array<float, kBins> re_buf;
    std::array<float, kBins> im_buf;
};

}  // namespace vox
