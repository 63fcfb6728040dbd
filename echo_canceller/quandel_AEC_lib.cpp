#include "quandel_AEC_lib.h"

#include <cmath>
#include <cstring>

#include "fma_clones.h"
#include "hannwin.h"
#include "lane_select.h"
#include "quandel_func.h"
#ifdef VOX_FAST_MATH
#include "sleef_math.h"
#endif

namespace vox {

void AEC::reset() {
    std::memset(mic_feat, 0, sizeof mic_feat);
    std::memset(lpb_feat, 0, sizeof lpb_feat);
    frame_buf.fill(0.0f);
    re_buf.fill(0.0f);
    im_buf.fill(0.0f);
    fft.init(kFrameSamples);
}

void AEC::complex2feat(const float* re, const float* im, SpectrumBlock* planes, int frame, int count) {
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
    // Planes 0..2 and 3..5 are each contiguous, so one pass per signal.
    constexpr int kFeatureFloats = kFeaturePlanes * kPlaneFloats;
    quandel_tanh_n(&mic_feat[kPlaneRe][0][0], &mic_feat[kPlaneFeatRe][0][0], kFeatureFloats);
    quandel_tanh_n(&lpb_feat[kPlaneRe][0][0], &lpb_feat[kPlaneFeatRe][0][0], kFeatureFloats);
}

namespace {

// Column `frame` of a plane, times the same column of another where given,
// one value at a time (lane_select.h).
VOX_SCALAR_LOOPS void read_column(const SpectrumBlock& plane, int frame, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = plane[k][frame];
}
VOX_SCALAR_LOOPS void multiply_column(const SpectrumBlock& plane, int frame, const float* by, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = plane[k][frame] * by[k];
}
VOX_SCALAR_LOOPS void multiply_columns(const SpectrumBlock& a, const SpectrumBlock& b, int frame, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = a[k][frame] * b[k][frame];
}

// The resynthesis, built for baseline and FMA-capable CPUs: the fused steps
// of the masks and of the overlap-add are single instructions where the CPU
// has them.
VOX_FMA_CLONES void resynthesise(AEC& a, float* outbuffer, float* weight) {
    constexpr int kShifted = kSpanSamples - kFrameSamples;   // 896
    constexpr int kOverlapEnd = kSpanSamples - kHopSamples;  // 1280
    float* re = a.re_buf.data();
    float* im = a.im_buf.data();
    // Each step runs over the whole frame before the next: the C-library
    // calls are independent of each other and overlap in the processor, and
    // the arithmetic around them is vectorised. The phases of a frame, and
    // then the magnitudes under their mask, go into frame_buf, free until the
    // inverse transform writes it.
    float* phase = a.frame_buf.data();
    float* rebuilt = a.frame_buf.data();
    float cosine[kBins], sine[kBins];
    for (int t = 0; t < kFramesPerBlock; ++t) {
        read_column(a.mic_feat[kPlaneRe], t, re);
        read_column(a.mic_feat[kPlaneIm], t, im);
        quandel_atan2f_n(im, re, phase, kBins);
#ifndef VOX_FAST_MATH
        for (int k = 0; k < kBins; ++k) {
            cosine[k] = std::cos(phase[k]);
            sine[k] = std::sin(phase[k]);
        }
#else
        fast::sincosf_n(phase, sine, cosine, kBins);
#endif
        // Each part scaled by its own mask, plus the bin rebuilt from its
        // magnitude and approximated phase under the magnitude mask.
        multiply_columns(a.mic_feat[kPlaneFeatMag], a.mic_feat[kPlaneMag], t, rebuilt);
        multiply_column(a.mic_feat[kPlaneFeatRe], t, re, re);
        multiply_column(a.mic_feat[kPlaneFeatIm], t, im, im);
        for (int k = 0; k < kBins; ++k) {
            re[k] = std::fmaf(rebuilt[k], cosine[k], re[k]);
            im[k] = std::fmaf(rebuilt[k], sine[k], im[k]);
        }
        a.fft.ifft(a.frame_buf.data(), re, im);
        overlap_add_frame(outbuffer, a.frame_buf.data(), hannwin);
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

}  // namespace

void AEC::postprocess(float* outbuffer, float* weight) { resynthesise(*this, outbuffer, weight); }

}  // namespace vox
