#include "quandel_AEC_lib.h"

#include <cmath>
#include <cstring>

#include "hannwin.h"
#include "quandel_func.h"

namespace vox {

void AEC::reset() {
    std::memset(mic_feat, 0, sizeof mic_feat);
    std::memset(lpb_feat, 0, sizeof lpb_feat);
    frame_buf.fill(0.0f);
    re_buf.fill(0.0f);
    im_buf.fill(0.0f);
    fft.init(kFrameSamples);
}

void AEC::complex2feat(const float* re, const float* im, SpectrumBlock* planes, int frame,
                       int count) {
    for (int k = 0; k < count; ++k) {
        planes[kPlaneRe][k][frame] = re[k];
        planes[kPlaneIm][k][frame] = im[k];
        planes[kPlaneMag][k][frame] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    }
}

void AEC::preprocess(const float* mic_span, const float* ref_span) {
    for (int t = 0; t < kFramesPerBlock; ++t) {
        window_frame(mic_span, t, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        complex2feat(re_buf.data(), im_buf.data(), mic_feat, t, kBins);
    }
    for (int t = 0; t < kFramesPerBlock; ++t) {
        window_frame(ref_span, t, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        complex2feat(re_buf.data(), im_buf.data(), lpb_feat, t, kBins);
    }
    // The network's features: each spectral plane compressed into (-1, 1).
    for (int k = 0; k < kBins; ++k) {
        for (int t = 0; t < kFramesPerBlock; ++t) {
            for (int p = 0; p < kFeaturePlanes; ++p) {
                mic_feat[kPlaneFeatRe + p][k][t] = quandel_tanh(mic_feat[kPlaneRe + p][k][t]);
                lpb_feat[kPlaneFeatRe + p][k][t] = quandel_tanh(lpb_feat[kPlaneRe + p][k][t]);
            }
        }
    }
}

void AEC::postprocess(float* outbuffer, float* weight) {
    constexpr int kShifted = kSpanSamples - kFrameSamples;   // 896
    constexpr int kOverlapEnd = kSpanSamples - kHopSamples;  // 1280
    for (int t = 0; t < kFramesPerBlock; ++t) {
        // Each part scaled by its own mask, plus the bin rebuilt from its
        // magnitude and approximated phase under the magnitude mask.
        for (int k = 0; k < kBins; ++k) {
            const float re = mic_feat[kPlaneRe][k][t];
            const float im = mic_feat[kPlaneIm][k][t];
            const float mag = mic_feat[kPlaneMag][k][t];
            const float m0 = mic_feat[kPlaneFeatRe][k][t];
            const float m1 = mic_feat[kPlaneFeatIm][k][t];
            const float m2 = mic_feat[kPlaneFeatMag][k][t];
            const float phi = quandel_atan2f(im, re);
            const float rebuilt = m2 * mag;
            re_buf[k] = std::fmaf(rebuilt, std::cos(phi), m0 * re);
            im_buf[k] = std::fmaf(rebuilt, std::sin(phi), m1 * im);
        }
        fft.ifft(frame_buf.data(), re_buf.data(), im_buf.data());
        overlap_add_frame(outbuffer, frame_buf.data(), hannwin);
        // The squared windows that each position has been weighted with; a
        // plain product and sum (fusing it would change the last bits).
        for (int i = 0; i < kShifted; ++i) weight[i] = weight[i + kHopSamples];
        for (int i = kShifted; i < kOverlapEnd; ++i) {
            const float w = hannwin[i - kShifted];
            weight[i] = weight[i + kHopSamples] + w * w;
        }
        for (int i = kOverlapEnd; i < kSpanSamples; ++i) {
            const float w = hannwin[i - kShifted];
            weight[i] = w * w;
        }
    }
}

}  // namespace vox
