#include "quandel_NS_lib.h"

#include <math.h>
#include <cstring>

#include "fma_clones.h"
#include "hannwin.h"
#include "lane_select.h"
#include "nn_contract.h"
#include "quandel_func.h"
#ifdef VOX_FAST_MATH
#include "sleef_math.h"
#endif

namespace vox {
namespace {

// The C-library steps, each over all bins of a frame (in place): the C
// library's functions one value at a time, or in the fast build SLEEF's
// vectorised ones.
#ifndef VOX_FAST_MATH
void log1p_steps(float* v, int n) {
    for (int b = 0; b < n; ++b) v[b] = log1pf(v[b]);
}
void power_steps(float* v, float y, int n) {
    for (int b = 0; b < n; ++b) v[b] = powf(v[b], y);
}
void expm1_steps(float* v, int n) {
    for (int b = 0; b < n; ++b) v[b] = expm1f(v[b]);
}
// The angle in `cosine` becomes its cosine, `sine` receives its sine.
void sincos_steps(float* sine, float* cosine, int n) {
    for (int b = 0; b < n; ++b) {
        const float theta = cosine[b];
        cosine[b] = cosf(theta);
        sine[b] = sinf(theta);
    }
}
#else
void log1p_steps(float* v, int n) { fast::log1pf_n(v, v, n); }
void power_steps(float* v, float y, int n) { fast::powf_n(v, y, v, n); }
void expm1_steps(float* v, int n) { fast::expm1f_n(v, v, n); }
void sincos_steps(float* sine, float* cosine, int n) { fast::sincosf_n(cosine, sine, cosine, n); }
#endif

// Column `frame` of one plane times the same column of another, one value at
// a time (lane_select.h).
VOX_SCALAR_LOOPS void multiply_columns(const SpectrumBlock& a, const SpectrumBlock& b, int frame, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = a[k][frame] * b[k][frame];
}

}  // namespace

void Denoise::reset() {
    std::memset(spec, 0, sizeof spec);
    std::memset(mask, 0, sizeof mask);
    fft.init(kFrameSamples);
    frame_buf.fill(0.0f);
    re_buf.fill(0.0f);
    im_buf.fill(0.0f);
    mag_norm = static_cast<float>(contract::kNsMagNorm);
    mag_power = static_cast<float>(contract::kNsMagPower);
    for (const contract::GainBand& band : contract::kNsGainBands)
        for (int b = band.first_bin; b <= band.last_bin; ++b) bin_gain[b] = static_cast<float>(band.gain);
}

void Denoise::calc_mag_phase(const float* re, const float* im, SpectrumBlock* planes, int frame, int count) {
    // The planes have 257 rows. Each step runs over the whole frame before
    // the next: the C-library calls of one step are independent of each
    // other and overlap in the processor, and the plain arithmetic between
    // them is vectorised.
    if (count > kBins) count = kBins;
    float phase[kBins], compressed[kBins];
    quandel_atan2f_n(im, re, phase, count);
    // Plain products and sum: the magnitude is not a fused step.
    for (int b = 0; b < count; ++b) compressed[b] = sqrtf(im[b] * im[b] + re[b] * re[b]);
    log1p_steps(compressed, count);
    for (int b = 0; b < count; ++b) compressed[b] = bin_gain[b] * compressed[b] / mag_norm;
    power_steps(compressed, mag_power, count);
    for (int b = 0; b < count; ++b) {
        planes[kMagnitude][b][frame] = compressed[b];
        planes[kPhase][b][frame] = phase[b];
    }
}

void Denoise::preprocess(const float* span, AnalysedFrames* bins) {
    for (int f = 0; f < kFramesPerBlock; ++f) {
        window_frame(span, f, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        calc_mag_phase(re_buf.data(), im_buf.data(), spec, f, kBins);
        if (bins) {
            std::memcpy(bins->re[f], re_buf.data(), sizeof bins->re[f]);
            std::memcpy(bins->im[f], im_buf.data(), sizeof bins->im[f]);
        }
    }
    std::memcpy(mask, spec, sizeof mask);
}

namespace {

// The synthesis, built for baseline and FMA-capable CPUs: the overlap-add's
// fused steps are single instructions where the CPU has them.
VOX_FMA_CLONES void synthesise(Denoise& d, float* acc) {
    // The power law is undone in double precision; everything else is float.
    // As in the analysis, each step runs over the whole frame before the
    // next; the rebuilt magnitudes wait in frame_buf, which the inverse
    // transform writes only after they are used.
    const double inverse_power = 1.0 / static_cast<double>(d.mag_power);
    float* m = d.frame_buf.data();
    float* re = d.re_buf.data();
    float* im = d.im_buf.data();
    for (int f = 0; f < kFramesPerBlock; ++f) {
#ifndef VOX_FAST_MATH
        // The products go straight into the calls (measured: a pass of
        // their own first makes this loop markedly slower).
        for (int b = 0; b < kBins; ++b) {
            const float g = d.mask[Denoise::kMagnitude][b][f] * d.spec[Denoise::kMagnitude][b][f];
            m[b] = static_cast<float>(pow(static_cast<double>(g), inverse_power));
        }
#else
        multiply_columns(d.mask[Denoise::kMagnitude], d.spec[Denoise::kMagnitude], f, m);
        fast::pow_n(m, inverse_power, m, kBins);
#endif
        expm1_steps(m, kBins);
        multiply_columns(d.mask[Denoise::kPhase], d.spec[Denoise::kPhase], f, re);  // the angles
        sincos_steps(im, re, kBins);
        for (int b = 0; b < kBins; ++b) {
            re[b] = re[b] * m[b];
            im[b] = im[b] * m[b];
        }
        d.fft.ifft(d.frame_buf.data(), re, im);
        overlap_add_frame(acc, d.frame_buf.data(), hannwin);
    }
}

// The full synthesis: a real gain on each analysed bin keeps its phase.
VOX_FMA_CLONES void synthesise_full(Denoise& d, const AnalysedFrames& bins, float* acc) {
    float* re = d.re_buf.data();
    float* im = d.im_buf.data();
    for (int f = 0; f < kFramesPerBlock; ++f) {
        for (int b = 0; b < kBins; ++b) {
            const float gain = d.mask[Denoise::kMagnitude][b][f];
            re[b] = bins.re[f][b] * gain;
            im[b] = bins.im[f][b] * gain;
        }
        d.fft.ifft(d.frame_buf.data(), re, im);
        overlap_add_frame(acc, d.frame_buf.data(), hannwin);
    }
}

}  // namespace

void Denoise::postprocess(float* acc) { synthesise(*this, acc); }

void Denoise::postprocess_full(const AnalysedFrames& bins, float* acc) { synthesise_full(*this, bins, acc); }

}  // namespace vox
