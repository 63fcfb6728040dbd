/*
 * Turns blocks of 1024 samples into voice effects, noise suppression or echo cancellation by
 * short-time Fourier transforms. The new samples join the last 384 of the block before, giving
 * eight frames of 512 at a spacing of 128; each is windowed, transformed, altered, transformed
 * back and overlap-added, and the accumulator's first 1024 places become the output. The
 * suppressor and the canceller pass features to an engine in between and make masks from its
 * logits. One voice resamples overlapped input segments instead. State is carried in the VcLimit,
 * NsLimit and AecLimit objects, so each stream needs its own object and its blocks in order.
 */
#include "limits.h"

#include <math.h>

#include <cmath>
#include <cstring>

#include "fma_clones.h"
#include "hannwin.h"
#include "lane_select.h"
#include "nn_contract.h"
#include "quandel_func.h"

namespace vox_bench {
namespace {

// Forced inlining compiles each step inside its caller, with the caller's instruction set, which
// matters for the functions marked VOX_FMA_CLONES.
#define LIMIT_INLINE inline __attribute__((always_inline))

const float hann_win[1024] = {
#include "hann_win_table.inc"
};

constexpr float kToFloat = 1.0f / 32768.0f;

namespace contract = vox::contract;
// The noise suppressor's feature in the single precision it is computed in.
constexpr float kMagNorm = static_cast<float>(contract::kNsMagNorm);
constexpr float kMagPower = static_cast<float>(contract::kNsMagPower);

// ---------------------------------------------------------------- shared steps

// vox::round_to_int16 without the C-library call: lroundf (halves away from
// zero) of the value clamped to the int16 range, NaN to 0. The clamped value
// is at most 32768 in magnitude, so its integer part and its fraction f are
// exact; the truncation of 2f is the step away from zero.
LIMIT_INLINE int16_t round16(float x) {
    float c = vox::lane_select(x > 32767.0f, 32767.0f, x);
    c = vox::lane_select(c < -32768.0f, -32768.0f, c);
    c = vox::lane_select(c == c, c, 0.0f);
    // The clamp must come first, as casting a value out of range is undefined. 2.5 gives i = 2 and
    // frac = 0.5, so 2 + 1 = 3; -2.5 gives -3; 2.4 adds the truncated 0.8, which is 0, and stays
    // 2.
    const int32_t i = static_cast<int32_t>(c);
    const float frac = c - static_cast<float>(i);  // exact, and so is twice it
    return static_cast<int16_t>(i + static_cast<int32_t>(frac + frac));
}

// x truncated toward zero and clamped to [lo, hi], NaN to 0.
template <typename Real>
LIMIT_INLINE int16_t trunc16(Real x, Real lo, Real hi) {
    Real c = x >= hi ? hi : x;
    // A NaN fails this comparison and the one before, so it arrives unchanged at the
    // self-comparison that turns it into 0.
    c = c <= lo ? lo : c;
    c = c == c ? c : Real(0);
    return static_cast<int16_t>(static_cast<int32_t>(c));
}

// Builds the 1408-sample span: 384 old samples, then the new block scaled to -1..1. The history is
// the whole span of the last completed block, so its tail starts at kBlock.
LIMIT_INLINE void advance(float* span, const float* history, const int16_t* in) {
    std::memcpy(span, history + kBlock, 384 * sizeof(float));
    for (int i = 0; i < kBlock; ++i) span[384 + i] = static_cast<float>(in[i]) * kToFloat;
}

LIMIT_INLINE void window(const float* span, int frame, float* out) {
    // Frame 7 starts at 896 and ends at 1407, the last sample of the span.
    const float* src = span + 128 * frame;
    for (int n = 0; n < 512; ++n) out[n] = src[n] * vox::hannwin[n];
}

// Overlap-add without the shift: the accumulator's tail moves to its front
// once, then frame f is added at its final place 128 f. The values and the
// order of the operations at every place are those of shift-and-add.
LIMIT_INLINE void ola_begin(float* acc) { std::memmove(acc, acc + kBlock, 384 * sizeof(float)); }
// Frames must come in ascending order. The first 384 places already hold earlier frames and are
// added to; the last 128 are new in this block and are assigned, which overwrites stale values
// without a clearing pass. Frame 1, for instance, adds at 128..511 and assigns at 512..639.
LIMIT_INLINE void ola_frame(float* acc, int f, const float* frame) {
    float* dst = acc + 128 * f;
    for (int n = 0; n < 384; ++n) dst[n] = std::fmaf(frame[n], vox::hannwin[n], dst[n]);
    for (int n = 384; n < 512; ++n) dst[n] = frame[n] * vox::hannwin[n];
}

// ---------------------------------------------------------------- voice changer

LIMIT_INLINE int16_t vc_out(float x) { return trunc16(x * 32768.0f, -32768.0f, 32767.0f); }

// Strided accesses to a frame's column, one value at a time: vectorised
// they become shuffles of whole rows, which cost more than they save.
#define LIMIT_COLUMN __attribute__((noinline, optimize("no-tree-vectorize")))

// Planes are stored bin by bin with the eight frames of a bin side by side, so bin 3 of frame 2 is
// at 8 * 3 + 2 = 26 and one frame is a column with stride 8.
LIMIT_COLUMN void read_col(const float* plane, int f, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = plane[8 * k + f];
}
LIMIT_COLUMN void write_col(float* plane, int f, const float* in) {
    for (int k = 0; k < kBins; ++k) plane[8 * k + f] = in[k];
}
LIMIT_COLUMN void mul_col(const float* plane, int f, const float* by, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = plane[8 * k + f] * by[k];
}
LIMIT_COLUMN void mul_cols(const float* a, const float* b, int f, float* out) {
    for (int k = 0; k < kBins; ++k) out[k] = a[8 * k + f] * b[8 * k + f];
}

LIMIT_COLUMN void write_column(float (*planes)[kPlane], int f, const float* re, const float* im) {
    for (int k = 0; k < kBins; ++k) {
        planes[0][8 * k + f] = re[k];
        planes[1][8 * k + f] = im[k];
    }
}

// Bins first..last of column f taken from bin k - shift, times gain.
LIMIT_COLUMN void read_shifted_column(const float (*planes)[kPlane], int f, int first, int last, int shift, float gain,
                                      float* re, float* im) {
    for (int k = first; k <= last; ++k) {
        re[k] = planes[0][8 * (k - shift) + f] * gain;
        im[k] = planes[1][8 * (k - shift) + f] * gain;
    }
}

// Bins first..256 of column f taken from their source bins, times the band
// gain, times gain.
LIMIT_COLUMN void read_stretched_column(const float (*planes)[kPlane], int f, int first, const int16_t* source,
                                        const float* band, float gain, float* re, float* im) {
    for (int k = first; k < kBins; ++k) {
        const int n = 8 * source[k] + f;
        re[k] = planes[0][n] * band[k] * gain;
        im[k] = planes[1][n] * band[k] * gain;
    }
}

// The robot and joker voices scale by a gain taken over the whole block, so all eight spectra must
// be stored before the first frame can be transformed back.
LIMIT_INLINE void analyse_into_planes(VcLimit& s) {
    for (int f = 0; f < 8; ++f) {
        window(s.span, f, s.frame);
        s.fft.fft(s.frame, s.re, s.im);
        write_column(s.planes, f, s.re, s.im);
    }
}

LIMIT_INLINE float energy_term(const float* re, const float* im, int n) {
    return std::fmaf(re[n], re[n], im[n] * im[n]);
}

// Energy goes with the square of amplitude, so the gain is a ratio of roots: 4 before and 1 after
// gives about 2. The small term keeps silence from dividing zero by zero; the gain is then 0.
LIMIT_INLINE float restoring_gain(float sum_before, float sum_after) {
    return static_cast<float>(static_cast<double>(std::sqrt(sum_before)) /
                              (static_cast<double>(std::sqrt(sum_after)) + 1e-7));
}

// Sixty-four candidate errors in one pass over the head (60 are used; the
// rest read samples that exist and are ignored).
LIMIT_INLINE void search64(const float* ideal, const float* candidates, float* err) {
    // The samples run in the outer loop and the lags in the inner one, so 64 sums advance side by
    // side, each still adding its terms in sample order. The reads reach candidates[287 + 63].
    float e[64] = {};
    for (int k = 0; k < 288; ++k) {
        const float a = ideal[k];
        const float* c = candidates + k;
        for (int j = 0; j < 64; ++j) {
            const float d = a - c[j];
            e[j] = std::fmaf(d, d, e[j]);
        }
    }
    std::memcpy(err, e, sizeof e);
}

// Takes two segments of 1024 samples about 512 apart in the input and lays them 288 apart, so that
// 1024 samples shrink to 576. Interpolating those back to 1024 restores the duration and lowers
// the pitch to about 0.56. The search picks each segment's start so that it fits what is already
// laid down.
LIMIT_INLINE void sola(VcLimit& s, const float* block, int16_t* out) {
    std::memmove(s.in_buffer, s.in_buffer + kBlock, 572 * sizeof(float));
    // The buffer holds 572 + 1024 = 1596 samples; the latest segment starts at 512 + 59 and ends
    // at 1594, just inside.
    std::memcpy(s.in_buffer + 572, block, kBlock * sizeof(float));
    // The 576 samples finished by the last block leave; the 736 that remain still await further
    // segments, and the cleared tail makes room for the new ones.
    std::memmove(s.ola, s.ola + 576, 736 * sizeof(float));
    std::memset(s.ola + 736, 0, 576 * sizeof(float));
    std::memmove(s.ola_plain, s.ola_plain + 576, 736 * sizeof(float));
    std::memset(s.ola_plain + 736, 0, 576 * sizeof(float));
    for (int seg = 0; seg < 2; ++seg) {
        const int base = 512 * seg;
        alignas(32) float err[64];
        search64(s.ideal, s.in_buffer + base, err);
        int best = base;
        // A lag is taken only if its error is below this bound, otherwise the segment starts at
        // base. The strict comparison keeps the earliest of equal lags and passes over NaN errors.
        float best_err = 676.0f;
        for (int j = 0; j < 60; ++j)
            if (err[j] < best_err) {
                best = base + j;
                best_err = err[j];
            }
        const float* src = s.in_buffer + best;
        float* w = s.ola + 288 * seg;
        float* p = s.ola_plain + 288 * seg;
        for (int n = 0; n < 1024; ++n) {
            p[n] = p[n] + src[n];
            w[n] = std::fmaf(src[n], hann_win[n], w[n]);
        }
        // The next segment will start at this place, so its head is matched against the unwindowed
        // sum already there. After the second segment this is place 576, which the next block's
        // shift moves to the front.
        std::memcpy(s.ideal, s.ola_plain + 288 * (seg + 1), 288 * sizeof(float));
    }
    std::memcpy(s.last_candidate, s.in_buffer + 512 + 59, 288 * sizeof(float));
    float* c = s.compressed;
    // Divides out the summed window of the overlapping segments, which repeats every 288 places;
    // both halves therefore use the same divisors.
    for (int i = 0; i < 288; ++i) c[i] = s.ola[i] / s.i_hann_win[i];
    for (int i = 0; i < 288; ++i) c[288 + i] = s.ola[288 + i] / s.i_hann_win[i];
    s.shifted[0] = c[0];
    for (int i = 1; i < kBlock - 1; ++i) {
        // Linear interpolation between c[j - 1] and c[j]. For i = 2 the place is 1.124, so j = 2
        // and the result is about 0.876 * c[1] + 0.124 * c[2].
        const int j = s.interp_index[i];
        s.shifted[i] = std::fmaf(s.interp_w1[i], c[j], s.interp_w0[i] * c[j - 1]);
    }
    s.shifted[kBlock - 1] = c[575];
    for (int i = 0; i < kBlock; ++i) out[i] = vc_out(s.shifted[i]);
}

VOX_FMA_CLONES void vc_limit_block(VcLimit& s, const int16_t* in, int16_t* out, Voice voice) {
    // The span is shifted in place, with no separate history: this function has no failure exit
    // that would need the old samples again.
    std::memmove(s.span, s.span + kBlock, 384 * sizeof(float));
    for (int i = 0; i < kBlock; ++i) s.span[384 + i] = static_cast<float>(in[i]) * kToFloat;

    if (voice == Voice::passthrough || voice == Voice::uncle) {
        // The spectra are not changed: each frame goes straight back.
        ola_begin(s.acc);
        for (int f = 0; f < 8; ++f) {
            window(s.span, f, s.frame);
            s.fft.fft(s.frame, s.re, s.im);
            s.fft.ifft(s.frame, s.re, s.im);
            ola_frame(s.acc, f, s.frame);
        }
        if (voice == Voice::uncle) {
            // This voice works on the new samples alone. The accumulator was still brought up to
            // date above, so a switch to another voice at the next block finds the right tail; the
            // buffers of sola do not advance under the other voices.
            sola(s, s.span + 384, out);
            return;
        }
    } else {
        analyse_into_planes(s);
        const float* re = s.planes[0];
        const float* im = s.planes[1];
        float gain;
        if (voice == Voice::robot) {
            // Energy before, and after the move (bins 5..149 survive, at 9..153).
            float before = 0.0f, after = 0.0f;
            // The flat index is 8 * bin + frame, so 40 is the start of bin 5 and 1200 the start of
            // bin 150.
            for (int n = 0; n < 40; ++n) before = before + energy_term(re, im, n);
            for (int n = 40; n < 1200; ++n) {
                const float t = energy_term(re, im, n);
                before = before + t;
                after = after + t;
            }
            for (int n = 1200; n < kPlane; ++n) before = before + energy_term(re, im, n);
            gain = restoring_gain(before, after);
            ola_begin(s.acc);
            // Plain zero for a finite gain, but NaN for an infinite or NaN one, just as a cleared
            // bin multiplied by the gain would be.
            const float zero = 0.0f * gain;
            for (int f = 0; f < 8; ++f) {
                for (int k = 0; k < 9; ++k) s.re[k] = s.im[k] = zero;
                read_shifted_column(s.planes, f, 9, 153, 4, gain, s.re, s.im);
                for (int k = 154; k < kBins; ++k) s.re[k] = s.im[k] = zero;
                s.fft.ifft(s.frame, s.re, s.im);
                ola_frame(s.acc, f, s.frame);
            }
        } else {
            // Energy before, and of the stretched, band-weighted spectrum
            // (bins 0..9 cleared).
            float before = 0.0f, after = 0.0f;
            for (int n = 0; n < 80; ++n) before = before + energy_term(re, im, n);
            // The energy after stretching is summed by destination bin, because a source bin can
            // serve more than one: bins 10 and 11 both read bin 6, and it counts once for each.
            for (int k = 10; k < kBins; ++k) {
                const int src = 8 * s.joker_source[k];
                const float g = s.joker_gain[k];
                for (int f = 0; f < 8; ++f) {
                    before = before + energy_term(re, im, 8 * k + f);
                    const float r = re[src + f] * g, i = im[src + f] * g;
                    after = after + std::fmaf(r, r, i * i);
                }
            }
            gain = restoring_gain(before, after);
            ola_begin(s.acc);
            const float zero = 0.0f * gain;
            for (int f = 0; f < 8; ++f) {
                for (int k = 0; k < 10; ++k) s.re[k] = s.im[k] = zero;
                read_stretched_column(s.planes, f, 10, s.joker_source, s.joker_gain, gain, s.re, s.im);
                s.fft.ifft(s.frame, s.re, s.im);
                ola_frame(s.acc, f, s.frame);
            }
        }
    }
    // Four frames cover each place, and each is windowed before and after the transforms. The
    // squares of a periodic Hann window at a quarter of its length apart sum to 4 * 3/8 = 1.5.
    for (int i = 0; i < kBlock; ++i) out[i] = vc_out(s.acc[i] / 1.5f);
}

// ---------------------------------------------------------------- noise suppressor

// The C-library exponentials, then the double-precision rest vectorised.
VOX_FMA_CLONES __attribute__((noinline)) void logistic_n(const float* logits, float* mask, int n) {
    // The mask array holds the exponentials between the two loops. A logit of 0 gives 0.5; one of
    // -100 overflows expf to infinity, and the division then gives a mask of 0.
    for (int i = 0; i < n; ++i) mask[i] = expf(-logits[i]);
    for (int i = 0; i < n; ++i) mask[i] = static_cast<float>(1.0 / (1.0 + static_cast<double>(mask[i])));
}

LIMIT_INLINE void quantise_n(const float* values, float scale, int16_t* out, int n) {
    for (int i = 0; i < n; ++i) out[i] = round16(values[i] * scale);
}

VOX_FMA_CLONES int ns_limit_block(NsLimit& s, const int16_t* in, int16_t* out, unsigned mix, bool float_path) {
    const float r = static_cast<float>(mix) / 100.0f;
    advance(s.span, s.history, in);
    for (int f = 0; f < 8; ++f) {
        window(s.span, f, s.frame);
        s.fft.fft(s.frame, s.re, s.im);
        // Each step over the whole frame: the C-library calls of a step are
        // independent and overlap in the processor.
        float* a = s.scratch;
        for (int b = 0; b < kBins; ++b) a[b] = sqrtf(s.im[b] * s.im[b] + s.re[b] * s.re[b]);
        for (int b = 0; b < kBins; ++b) a[b] = log1pf(a[b]);
        for (int b = 0; b < kBins; ++b) a[b] = s.bin_gain[b] * a[b] / kMagNorm;
        for (int b = 0; b < kBins; ++b) s.magnitude[8 * b + f] = powf(a[b], kMagPower);
        vox::quandel_atan2f_n(s.im, s.re, s.scratch2, kBins);
        write_col(s.phase, f, s.scratch2);
    }
    std::memset(s.refs, 0, sizeof s.refs);
    if (float_path) {
        // Magnitudes first, then phases: 2 * 2056 floats, or 16448 bytes.
        std::memcpy(s.features_float, s.magnitude, sizeof s.magnitude);
        std::memcpy(s.features_float + kPlane, s.phase, sizeof s.phase);
        std::memcpy(s.h0_float_in, s.h0_float, sizeof s.h0_float);
        std::memcpy(s.c0_float_in, s.c0_float, sizeof s.c0_float);
        s.refs[0] = {0, s.features_float, sizeof s.features_float, 0, 0};
        s.refs[1] = {0, s.h0_float_in, sizeof s.h0_float_in, 0, 0};
        s.refs[2] = {0, s.c0_float_in, sizeof s.c0_float_in, 0, 0};
    } else {
        quantise_n(s.magnitude, contract::kNsFeatureScale, s.features, kPlane);
        quantise_n(s.phase, contract::kNsFeatureScale, s.features + kPlane, kPlane);
        std::memcpy(s.h0_in, s.h0, sizeof s.h0);
        std::memcpy(s.c0_in, s.c0, sizeof s.c0);
        s.refs[0] = {0, s.features, sizeof s.features, 0, 0};
        s.refs[1] = {0, s.h0_in, sizeof s.h0_in, 0, 0};
        s.refs[2] = {0, s.c0_in, sizeof s.c0_in, 0, 0};
    }
    const NnOutputs* result = s.engine->ops->nn_forward(s.engine, s.handle, s.refs);
    // Nothing carried to the next block has changed yet: accumulator, states, counter and history
    // are written only below, so a failed block leaves the stream as it was, and out is not
    // written.
    if (!result) return -1;
    // The float network returns logits, hidden, cell; the 16-bit one returns hidden, cell, logits.
    // Mixing them up would read 2056 logits from a 384-value state.
    const float* logits = float_path ? result->out[0] : result->out[2];
    const float* hidden = float_path ? result->out[1] : result->out[0];
    const float* cell = float_path ? result->out[2] : result->out[1];
    int32_t counter = s.counter;
    if (float_path) {
        std::memcpy(s.h0_float, hidden, sizeof s.h0_float);
        std::memcpy(s.c0_float, cell, sizeof s.c0_float);
    } else {
        // Every so often the cell state is quantised with another scale. The counter then restarts
        // at 0 and is stored as 1 at the end, so the next rescale follows kNsRescalePeriod - 1
        // calls later. The float path only counts.
        const bool rescale = (counter + 1) % contract::kNsRescalePeriod == 0;
        quantise_n(hidden, contract::kNsHiddenScale, s.h0, kState);
        quantise_n(cell, rescale ? contract::kNsCellRescale : contract::kNsCellScale, s.c0, kState);
        if (rescale) counter = 0;
    }
    logistic_n(logits, s.mask, kPlane);

    // The mask is applied to the compressed magnitude, before the inverse power and expm1f expand
    // it, so it does not act as a linear gain on the amplitude.
    const double inverse_power = 1.0 / static_cast<double>(kMagPower);
    ola_begin(s.acc);
    for (int f = 0; f < 8; ++f) {
        float* m = s.scratch;
        for (int b = 0; b < kBins; ++b)
            m[b] =
                static_cast<float>(pow(static_cast<double>(s.mask[8 * b + f] * s.magnitude[8 * b + f]), inverse_power));
        for (int b = 0; b < kBins; ++b) m[b] = expm1f(m[b]);
        for (int b = 0; b < kBins; ++b) {
            const float theta = s.phase[8 * b + f];  // times the phase multiplier 1.0
            s.re[b] = cosf(theta);
            s.im[b] = sinf(theta);
        }
        for (int b = 0; b < kBins; ++b) {
            s.re[b] = s.re[b] * m[b];
            s.im[b] = s.im[b] * m[b];
        }
        s.fft.ifft(s.frame, s.re, s.im);
        ola_frame(s.acc, f, s.frame);
    }
    // The dry signal is read from the front of the span, not from the new block: place n of the
    // accumulator belongs to span sample n, so dry and wet share the 384-sample delay. A mix of 80
    // gives 0.8 wet and 0.2 dry.
    const double dry_share = static_cast<double>(1.0f - r) * 32768.0;
    for (int n = 0; n < kBlock; ++n) {
        const float wet = s.acc[n] / 1.5f;
        const double y = std::fma(static_cast<double>(wet) * 32768.0, static_cast<double>(r),
                                  dry_share * static_cast<double>(s.span[n]));
        double c = vox::lane_select(y > 32767.0, 32767.0, y);
        c = vox::lane_select(c < -32767.0, -32767.0, c);
        c = vox::lane_select(c == c, c, 0.0);
        // Passing through float rounds before the truncation: 99.9999999 becomes 100.0f and gives
        // 100, where a direct cast would give 99. Dropping that cast would change samples.
        out[n] = static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(c)));
    }
    // From here the block counts as done; the whole span is kept because advance takes its tail
    // from offset kBlock.
    s.counter = counter + 1;
    std::memcpy(s.history, s.span, sizeof s.history);
    return 0;
}

// ---------------------------------------------------------------- echo canceller

LIMIT_INLINE void analyse_complex(AecLimit& s, const float* span, float (*planes)[kPlane]) {
    for (int f = 0; f < 8; ++f) {
        window(span, f, s.frame);
        s.fft.fft(s.frame, s.re, s.im);
        for (int k = 0; k < kBins; ++k) s.scratch[k] = sqrtf(s.re[k] * s.re[k] + s.im[k] * s.im[k]);
        for (int k = 0; k < kBins; ++k) {
            planes[0][8 * k + f] = s.re[k];
            planes[1][8 * k + f] = s.im[k];
            planes[2][8 * k + f] = s.scratch[k];
        }
    }
}

VOX_FMA_CLONES int aec_limit_block(AecLimit& s, const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    advance(s.mic_span, s.mic_history, mic_in);
    advance(s.ref_span, s.ref_history, ref_in);
    analyse_complex(s, s.mic_span, s.mic_planes);
    analyse_complex(s, s.ref_span, s.ref_planes);
    // Starting at plane 0, the call runs on through the real, imaginary and magnitude planes,
    // which lie next to each other. The compressed buffer is used again for the reference, so the
    // microphone must be quantised first.
    vox::quandel_tanh_n(s.mic_planes[0], s.compressed, contract::kAecFeatureValues);
    quantise_n(s.compressed, contract::kAecFeatureScale, s.mic, contract::kAecFeatureValues);
    vox::quandel_tanh_n(s.ref_planes[0], s.compressed, contract::kAecFeatureValues);
    quantise_n(s.compressed, contract::kAecFeatureScale, s.lpb, contract::kAecFeatureValues);
    std::memset(s.refs, 0, sizeof s.refs);
    s.refs[0] = {0, s.mic, sizeof s.mic, 0, 0};
    s.refs[1] = {0, s.lpb, sizeof s.lpb, 0, 0};
    s.refs[2] = {0, s.h0, sizeof s.h0, 0, 0};
    s.refs[3] = {0, s.c0, sizeof s.c0, 0, 0};
    const NnOutputs* result = s.engine->ops->nn_forward(s.engine, s.handle, s.refs);
    if (!result) return -1;
    const int32_t call_number = s.counter + 1;
    quantise_n(result->out[0], contract::kAecHiddenScale, s.h0, kState);
    // This counter is not reset, unlike the suppressor's, so a rescale comes on every call number
    // divisible by kAecRescalePeriod.
    const bool rescale = call_number % contract::kAecRescalePeriod == 0;
    quantise_n(result->out[1], rescale ? contract::kAecCellRescale : contract::kAecCellScale, s.c0, kState);
    // The three masks go into planes 3 to 5 behind the microphone spectrum, which must stay intact
    // in planes 0 to 2 for the synthesis below.
    logistic_n(result->out[2], s.mic_planes[3], 3 * kPlane);

    ola_begin(s.acc);
    // The weight moves in step with the accumulator and gathers the squared window laid over each
    // place, by the same add-then-assign pattern as ola_frame.
    std::memmove(s.weight, s.weight + kBlock, 384 * sizeof(float));
    for (int f = 0; f < 8; ++f) {
        read_col(s.mic_planes[0], f, s.re);
        read_col(s.mic_planes[1], f, s.im);
        float* phi = s.scratch;
        vox::quandel_atan2f_n(s.im, s.re, phi, kBins);
        for (int k = 0; k < kBins; ++k) sincosf(phi[k], &s.sin_phi[k], &s.cos_phi[k]);
        float* rebuilt = s.scratch;  // the phases are used up
        // Output is the masked spectrum plus a masked magnitude put back at the microphone's
        // phase. With re = 3, im = 4, magnitude 5 and masks 0.5, 0.5 and 0.2, the result is about
        // 1.5 + 0.6 = 2.1 and 2 + 0.8 = 2.8. The phases must be taken before re and im are
        // overwritten.
        mul_cols(s.mic_planes[5], s.mic_planes[2], f, rebuilt);
        mul_col(s.mic_planes[3], f, s.re, s.re);
        mul_col(s.mic_planes[4], f, s.im, s.im);
        for (int k = 0; k < kBins; ++k) {
            s.re[k] = std::fmaf(rebuilt[k], s.cos_phi[k], s.re[k]);
            s.im[k] = std::fmaf(rebuilt[k], s.sin_phi[k], s.im[k]);
        }
        s.fft.ifft(s.frame, s.re, s.im);
        ola_frame(s.acc, f, s.frame);
        float* w = s.weight + 128 * f;
        for (int n = 0; n < 384; ++n) w[n] = w[n] + vox::hannwin[n] * vox::hannwin[n];
        for (int n = 384; n < 512; ++n) w[n] = vox::hannwin[n] * vox::hannwin[n];
    }
    for (int n = 0; n < kBlock; ++n) {
        // Dividing by the gathered weight, not a constant, also levels places that fewer frames
        // have covered. Where the weight is zero the divisor is 1, which avoids a division by
        // zero.
        const float v = s.acc[n] / vox::lane_select(s.weight[n] != 0.0f, s.weight[n], 1.0f);
        const double x = static_cast<double>(v) * 32768.0;
        double c = vox::lane_select(x > 32767.0, 32767.0, x);
        c = vox::lane_select(c < -32767.0, -32767.0, c);
        c = vox::lane_select(c == c, c, 0.0);
        out[n] = static_cast<int16_t>(static_cast<int32_t>(c));
    }
    s.counter = call_number;
    std::memcpy(s.mic_history, s.mic_span, sizeof s.mic_history);
    std::memcpy(s.ref_history, s.ref_span, sizeof s.ref_history);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- tables

VcLimit::VcLimit() {
    fft.init(512);
    for (int i = 0; i < 288; ++i) {
        // Adds up the window values that meet at one place when segments lie 288 apart: four for i
        // below 160, such as 0, 288, 576 and 864, and three above.
        float sum = 0.0f;
        for (int n = i; n < 1024; n += 288) sum = sum + hann_win[n];
        i_hann_win[i] = sum;
    }
    // The resampling places and the grid interval each falls in, found by
    // the walk of the plain interpolation.
    const float step = 575.0f / 1023.0f;
    // Entry 0 is only filled in; sola copies the first and last output samples directly.
    interp_index[0] = 0;
    interp_w0[0] = interp_w1[0] = 0.0f;
    int j = 1;
    for (int i = 1; i < kBlock;) {
        const float x = i == kBlock - 1 ? 575.0f : static_cast<float>(i) * step;
        // Moves j up until the place lies between j - 1 and j, and only then goes on to the next
        // i. The test for 575 stops j at the last interval, so that rounding cannot carry it past
        // the grid or keep the loop from ending.
        if (x <= static_cast<float>(j) || j == 575) {
            interp_index[i] = static_cast<int16_t>(j);
            interp_w0[i] = static_cast<float>(j) - x;
            interp_w1[i] = x - static_cast<float>(j - 1);
            ++i;
        } else {
            ++j;
        }
    }
    for (int k = 0; k < kBins; ++k) {
        // Output bin k reads bin k / 1.6 rounded down, which stretches the spectrum upwards: bin
        // 10 reads bin 6 and bin 256 reads bin 160, so the source stays in range.
        joker_source[k] = static_cast<int16_t>(static_cast<float>(k) / 1.6f);
        joker_gain[k] = k < 30 ? 1.0f : k < 70 ? 3.0f : k < 100 ? 5.0f : 8.0f;
    }
}

void VcLimit::process(const int16_t* in, int16_t* out, Voice voice) { vc_limit_block(*this, in, out, voice); }

NsLimit::NsLimit() {
    fft.init(512);
    // Both ends of a band are included; where bands share a bin, the later one sets its gain.
    for (const contract::GainBand& band : contract::kNsGainBands)
        for (int b = band.first_bin; b <= band.last_bin; ++b) bin_gain[b] = static_cast<float>(band.gain);
}

int NsLimit::process(const int16_t* in, int16_t* out, unsigned mix, bool float_path) {
    return ns_limit_block(*this, in, out, mix, float_path);
}

AecLimit::AecLimit() { fft.init(512); }

int AecLimit::process(const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    return aec_limit_block(*this, mic_in, ref_in, out);
}

}  // namespace vox_bench
