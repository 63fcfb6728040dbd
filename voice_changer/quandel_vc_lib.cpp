#include "quandel_vc_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "fma_clones.h"
#include "hannwin.h"

const vox::EffectTable tbl = {
    {"uncle", vox::VC_uncle},
    {"robot", vox::VC_robot},
    {"joker", vox::VC_joker},
};
float calculate_overlap[vox::kSegmentOutHop];
float ideal_overlap[vox::kSegmentOutHop];

namespace vox {

const float hann_win[kSegmentSamples] = {
#include "hann_win_table.inc"
};

// ---------------------------------------------------------------- Convertor

void Convertor::reset() {
    std::memset(spec, 0, sizeof spec);
    frame_buf.fill(0.0f);
    re_buf.fill(0.0f);
    im_buf.fill(0.0f);
    fft.init(kFrameSamples);
}

namespace {

// A frame's column of the [bin][frame] planes and back, one value at a time:
// vectorised, these strided accesses become shuffles of whole rows, which
// cost more than they save.
__attribute__((noinline, optimize("no-tree-vectorize"))) void write_column(SpectrumBlock* planes, int frame,
                                                                           const float* re, const float* im) {
    for (int bin = 0; bin < kBins; ++bin) {
        planes[0][bin][frame] = re[bin];
        planes[1][bin][frame] = im[bin];
    }
}

__attribute__((noinline, optimize("no-tree-vectorize"))) void read_column(const SpectrumBlock* planes, int frame,
                                                                          float* re, float* im) {
    for (int bin = 0; bin < kBins; ++bin) {
        re[bin] = planes[0][bin][frame];
        im[bin] = planes[1][bin][frame];
    }
}

}  // namespace

VOX_FMA_CLONES void Convertor::preprocess(const float* span) {
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        window_frame(span, frame, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        write_column(spec, frame, re_buf.data(), im_buf.data());
    }
}

VOX_FMA_CLONES void Convertor::postprocess(float* acc) {
    overlap_add_begin(acc);
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        read_column(spec, frame, re_buf.data(), im_buf.data());
        fft.ifft(frame_buf.data(), re_buf.data(), im_buf.data());
        overlap_add_at(acc, frame, frame_buf.data(), hannwin);
    }
}

VOX_FMA_CLONES void Convertor::resynthesise(const float* span, float* acc) {
    overlap_add_begin(acc);
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        window_frame(span, frame, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        fft.ifft(frame_buf.data(), re_buf.data(), im_buf.data());
        overlap_add_at(acc, frame, frame_buf.data(), hannwin);
    }
}

// ---------------------------------------------------------------- dispatch

void process_frame(SpectrumBlock* spectrum, const float* block, std::string_view name, float* dst,
                   PitchShifter& shifter) {
    const auto entry = tbl.find(name);
    if (entry == tbl.end()) return;
    entry->second(spectrum, block, shifter);
    std::memcpy(dst, shifter.out_one_frame, sizeof shifter.out_one_frame);
}

// ---------------------------------------------------------------- spectral voices

namespace {

// re^2 + im^2 of one value: the square of the imaginary part, to which the
// square of the real part is added by one fused multiply-add.
inline float energy_term(const float* re, const float* im, int n) { return std::fmaf(re[n], re[n], im[n] * im[n]); }

// The factor that brings a spectrum whose sum of squares is `after` back to
// the norm it had with `before`; the 1e-7 keeps the division finite when
// nothing survived.
inline float restoring_gain(float before, float after) {
    return static_cast<float>(static_cast<double>(std::sqrt(before)) / (static_cast<double>(std::sqrt(after)) + 1e-7));
}

// The stretch of "joker": target bin j takes source bin trunc(j / 1.6), and
// the band gain of bin j (bins 0..9 are cleared, 10..29 keep their value).
constexpr float kJokerRatio = 1.6f;
struct JokerTables {
    int16_t source[kBins];
    float gain[kBins];
};
constexpr JokerTables make_joker_tables() {
    JokerTables t{};
    for (int j = 0; j < kBins; ++j) {
        t.source[j] = static_cast<int16_t>(static_cast<float>(j) / kJokerRatio);
        t.gain[j] = j < 30 ? 1.0f : j < 70 ? 3.0f : j < 100 ? 5.0f : 8.0f;
    }
    return t;
}
constexpr JokerTables kJoker = make_joker_tables();
constexpr int kJokerCleared = 10;  // bins 0..9 become zero
static_assert(kJoker.source[kBins - 1] == 160, "ratio 1.6 reads source bins 0..160");

}  // namespace

// Norm of the whole block's spectrum: sqrt of the sum of re^2 + im^2 over all
// bins and frames, in memory order.
VOX_FMA_CLONES float calculate_energy(const SpectrumBlock* spectrum) {
    const float* re = &spectrum[0][0][0];
    const float* im = &spectrum[1][0][0];
    float sum = 0.0f;
    for (int n = 0; n < kPlaneFloats; ++n) sum = sum + energy_term(re, im, n);
    return std::sqrt(sum);
}

// Moves bins 5..149 up by 4 and clears the rest, which breaks the harmonic
// structure of the voice, then restores the block's energy.
//
// Both energies come from one pass over the spectrum as analysed: the move
// keeps the values of bins 5..149, and the cleared bins add exact zeros to
// the sum after it, so its sum is that of bins 5..149 in the same order. The
// move and the gain are then one pass from the top bin down.
VOX_FMA_CLONES void VC_robot(SpectrumBlock* spectrum, const float*, PitchShifter&) {
    constexpr int kShift = 4 * kFramesPerBlock;      // four bins, in floats
    constexpr int kKeptFirst = 5 * kFramesPerBlock;  // bin 5
    constexpr int kKeptEnd = 150 * kFramesPerBlock;  // bin 150
    float* re = &spectrum[0][0][0];
    float* im = &spectrum[1][0][0];
    float before = 0.0f, after = 0.0f;
    for (int n = 0; n < kKeptFirst; ++n) before = before + energy_term(re, im, n);
    for (int n = kKeptFirst; n < kKeptEnd; ++n) {
        const float term = energy_term(re, im, n);
        before = before + term;
        after = after + term;
    }
    for (int n = kKeptEnd; n < kPlaneFloats; ++n) before = before + energy_term(re, im, n);
    const float gain = restoring_gain(before, after);

    const float zero = 0.0f * gain;  // what a cleared value becomes
    for (int n = kKeptEnd + kShift; n < kPlaneFloats; ++n) re[n] = im[n] = zero;
    for (int n = kKeptEnd + kShift - 1; n >= kKeptFirst + kShift; --n) {
        re[n] = re[n - kShift] * gain;
        im[n] = im[n - kShift] * gain;
    }
    for (int n = 0; n < kKeptFirst + kShift; ++n) re[n] = im[n] = zero;
}

// Stretches every frame's spectrum along the bin axis: target bin j takes
// source bin trunc(j / ratio), for j below min(trunc(ratio * 257), 257); the
// other bins become zero. Done in place: the source index is monotonic in j
// and never above j for ratio >= 1 (never below it for ratio < 1), so walking
// j downward (upward) reads every source before it is overwritten.
void interpolate(SpectrumBlock* spectrum, float ratio) {
    const float scaled = ratio * static_cast<float>(kBins);
    int limit = 0;
    if (scaled >= 1.0f) limit = scaled >= static_cast<float>(kBins) ? kBins : static_cast<int>(scaled);
    auto source_of = [ratio](int j) {
        const float s = static_cast<float>(j) / ratio;
        return std::min(static_cast<int>(s), kBins - 1);
    };
    for (int plane = 0; plane < 2; ++plane) {
        for (int frame = 0; frame < kFramesPerBlock; ++frame) {
            if (ratio >= 1.0f) {
                for (int j = limit - 1; j >= 0; --j) spectrum[plane][j][frame] = spectrum[plane][source_of(j)][frame];
            } else {
                for (int j = 0; j < limit; ++j) spectrum[plane][j][frame] = spectrum[plane][source_of(j)][frame];
            }
            for (int j = limit; j < kBins; ++j) spectrum[plane][j][frame] = 0.0f;
        }
    }
}

// Stretches the spectrum upward by 1.6 (interpolate), clears bins 0..9, lifts
// the upper bands by 3, 5 and 8, then restores the block's energy.
//
// Both energies come from one pass that reads each target value from its
// source bin (stretch and band gain, the values the stretched spectrum would
// hold); the cleared bins add exact zeros. Then one pass from the top bin
// down writes source value x band gain x energy gain: every source bin lies
// at or below its target, so it is read before it is overwritten.
VOX_FMA_CLONES void VC_joker(SpectrumBlock* spectrum, const float*, PitchShifter&) {
    constexpr int kFrames = kFramesPerBlock;
    float* re = &spectrum[0][0][0];
    float* im = &spectrum[1][0][0];
    float before = 0.0f, after = 0.0f;
    for (int n = 0; n < kJokerCleared * kFrames; ++n) before = before + energy_term(re, im, n);
    for (int j = kJokerCleared; j < kBins; ++j) {
        const int source = kFrames * kJoker.source[j];
        const float band = kJoker.gain[j];
        for (int f = 0; f < kFrames; ++f) {
            before = before + energy_term(re, im, kFrames * j + f);
            const float r = re[source + f] * band;
            const float i = im[source + f] * band;
            after = after + std::fmaf(r, r, i * i);
        }
    }
    const float gain = restoring_gain(before, after);

    for (int j = kBins - 1; j >= kJokerCleared; --j) {
        const int source = kFrames * kJoker.source[j];
        const float band = kJoker.gain[j];
        for (int f = 0; f < kFrames; ++f) {
            re[kFrames * j + f] = re[source + f] * band * gain;
            im[kFrames * j + f] = im[source + f] * band * gain;
        }
    }
    const float zero = 0.0f * gain;
    for (int n = 0; n < kJokerCleared * kFrames; ++n) re[n] = im[n] = zero;
}

// ---------------------------------------------------------------- pitch shifter

void move_buffer(float* buf, int length, int keep, int from, int fill, const float* src) {
    for (int n = 0; n < keep; ++n) buf[n] = buf[from + n];
    if (fill > 0) {
        for (int n = 0; n < fill; ++n) buf[keep + n] = src[n];
    } else if (fill == 0) {
        for (int n = std::max(keep, 0); n < length; ++n) buf[n] = 0.0f;
    }
}

float calculate_area(const float* a, const float* b) {
    float sum = 0.0f;
    for (int k = 0; k < kSegmentOutHop; ++k) {
        const float d = a[k] - b[k];
        sum = std::fmaf(d, d, sum);
    }
    return sum;
}

// Linear interpolation of y (576 samples on the unit grid xp) at the places
// interpolate_xp. The grid step is 1, so no division is needed.
void interpolate_signal(PitchShifter& shifter, const float* y, int count) {
    const float* xp = shifter.xp;
    float* out = shifter.new_yp;
    count = std::min(count, kBlockSamples);
    if (count <= 0) return;
    out[0] = y[0];
    int j = 1;
    for (int i = 1; i < count;) {
        const float x = shifter.interpolate_xp[i];
        if (x <= xp[j] || j == kCompressedSamples - 1) {
            out[i] = std::fmaf(x - xp[j - 1], y[j], (xp[j] - x) * y[j - 1]);
            ++i;
        } else {
            ++j;
        }
    }
    out[count - 1] = y[kCompressedSamples - 1];
}

// interpolate_signal for count 1024, from the tables of the walk.
VOX_FMA_CLONES void resample(PitchShifter& shifter, const float* y) {
    float* out = shifter.new_yp;
    out[0] = y[0];
    for (int i = 1; i < kBlockSamples - 1; ++i) {
        const int j = shifter.interp_index[i];
        out[i] = std::fmaf(shifter.interp_w1[i], y[j], shifter.interp_w0[i] * y[j - 1]);
    }
    out[kBlockSamples - 1] = y[kCompressedSamples - 1];
}

// The candidates' errors are independent sums, each of the 288 fused steps of
// calculate_area in its order: they are computed together, one step of every
// candidate per sample of the head, so that the candidates fill the vector
// lanes. Their number is rounded up to 64 for whole vectors; the extra four
// read samples that exist (base + 63 + 287 < 1596) and are dropped.
VOX_FMA_CLONES void segment_errors(const PitchShifter& shifter, int base, float* err) {
    constexpr int kLanes = 64;
    static_assert(kLanes >= kSearchOffsets && kSegmentInHop + kLanes - 1 + kSegmentOutHop <= kInBufferSamples,
                  "padded candidates stay inside in_buffer");
    const float* candidates = shifter.in_buffer + base;
    const float* ideal = shifter.ideal_overlap;
    float sums[kLanes] = {};
    for (int k = 0; k < kSegmentOutHop; ++k) {
        const float target = ideal[k];
        const float* c = candidates + k;
        for (int j = 0; j < kLanes; ++j) {
            const float d = target - c[j];
            sums[j] = std::fmaf(d, d, sums[j]);
        }
    }
    std::memcpy(err, sums, kSearchOffsets * sizeof(float));
}

// Start, within 0..59 samples after `base`, of the segment whose head best
// matches ideal_overlap; the earliest wins ties, and the nominal start wins
// when no candidate is below the error limit. calculate_overlap is left
// holding the last candidate tested, offset 59.
int best_segment_start(PitchShifter& shifter, int base) {
    float err[kSearchOffsets];
    segment_errors(shifter, base, err);
    int best = base;
    float best_err = kSearchErrorLimit;
    for (int offset = 0; offset < kSearchOffsets; ++offset) {
        if (err[offset] < best_err) {
            best = base + offset;
            best_err = err[offset];
        }
    }
    std::memcpy(shifter.calculate_overlap, shifter.in_buffer + base + kSearchOffsets - 1,
                sizeof shifter.calculate_overlap);
    return best;
}

namespace {

void lay_down_segment(PitchShifter& shifter, int start, int place) {
    const float* __restrict segment = shifter.in_buffer + start;
    float* __restrict windowed = shifter.OLA_buffer + place;
    float* __restrict plain = shifter.OLA_no_win_buffer + place;
    for (int n = 0; n < kSegmentSamples; ++n) {
        plain[n] = plain[n] + segment[n];
        windowed[n] = std::fmaf(segment[n], hann_win[n], windowed[n]);
    }
}

}  // namespace

VOX_FMA_CLONES void SOLA(PitchShifter& shifter, const float* block) {
    move_buffer(shifter.in_buffer, kInBufferSamples, kInKeepSamples, kBlockSamples, kBlockSamples, block);
    constexpr int kOlaKeep = kOlaSamples - kCompressedSamples;  // 736
    move_buffer(shifter.OLA_buffer, kOlaSamples, kOlaKeep, kCompressedSamples, 0, nullptr);
    move_buffer(shifter.OLA_no_win_buffer, kOlaSamples, kOlaKeep, kCompressedSamples, 0, nullptr);

    for (int segment = 0; segment < 2; ++segment) {
        const int start = best_segment_start(shifter, kSegmentInHop * segment);
        lay_down_segment(shifter, start, kSegmentOutHop * segment);
        std::memcpy(shifter.ideal_overlap, shifter.OLA_no_win_buffer + kSegmentOutHop * (segment + 1),
                    sizeof shifter.ideal_overlap);
    }
    // Places 0..575 are complete: no later segment reaches them.
    for (int half = 0; half < kCompressedSamples; half += kSegmentOutHop)
        for (int i = 0; i < kSegmentOutHop; ++i)
            shifter.interpolate_buffer[half + i] = shifter.OLA_buffer[half + i] / shifter.i_hann_win[i];
    resample(shifter, shifter.interpolate_buffer);
    std::memcpy(shifter.data_buffer, shifter.new_yp, sizeof shifter.data_buffer);
}

namespace {

// The walk of interpolate_signal over the output places, recorded.
void record_resampling_walk(PitchShifter& shifter) {
    const float* xp = shifter.xp;
    shifter.interp_index[0] = 0;
    shifter.interp_w0[0] = shifter.interp_w1[0] = 0.0f;
    int j = 1;
    for (int i = 1; i < kBlockSamples;) {
        const float x = shifter.interpolate_xp[i];
        if (x <= xp[j] || j == kCompressedSamples - 1) {
            shifter.interp_index[i] = static_cast<int16_t>(j);
            shifter.interp_w0[i] = xp[j] - x;
            shifter.interp_w1[i] = x - xp[j - 1];
            ++i;
        } else {
            ++j;
        }
    }
}

}  // namespace

void fill_tables(PitchShifter& shifter) {
    init_xp(shifter);
    init_interpolate_xp(shifter);
    get_i_hann_win(shifter, kSegmentOutHop);
    record_resampling_walk(shifter);
    shifter.tables_ready = true;
}

void VC_uncle(SpectrumBlock*, const float* block, PitchShifter& shifter) {
    // Before vc_init the normaliser would be zero; prepare the tables instead.
    if (!shifter.tables_ready) fill_tables(shifter);
    SOLA(shifter, block);
    std::memcpy(shifter.out_one_frame, shifter.data_buffer, sizeof shifter.out_one_frame);
}

// i_hann_win[i]: sum of hann_win at i, i + 288, i + 576, i + 864 (the places
// below 1024), the window weight that the overlap-add lays on place i.
void get_i_hann_win(PitchShifter& shifter, int count) {
    count = std::min(count, kSegmentOutHop);
    for (int i = 0; i < count; ++i) {
        float sum = 0.0f;
        for (int n = i; n < kSegmentSamples; n += kSegmentOutHop) sum = sum + hann_win[n];
        shifter.i_hann_win[i] = sum;
    }
}

void init_xp(PitchShifter& shifter) {
    for (int i = 0; i < kCompressedSamples; ++i) shifter.xp[i] = static_cast<float>(i);
}

// Output sample i is taken at compressed place i * 575/1023, so the call's
// 576 compressed samples stretch over exactly 1024 output samples.
void init_interpolate_xp(PitchShifter& shifter) {
    constexpr float kLast = static_cast<float>(kCompressedSamples - 1);  // 575
    const float step = kLast / static_cast<float>(kBlockSamples - 1);    // nearest 575/1023
    for (int i = 0; i < kBlockSamples - 1; ++i) shifter.interpolate_xp[i] = static_cast<float>(i) * step;
    shifter.interpolate_xp[kBlockSamples - 1] = kLast;
}

int vc_lib_init(PitchShifter& shifter) {
    fill_tables(shifter);
    if (shifter.i_hann_win[kSegmentOutHop - 1] != 0.0f && shifter.xp[kCompressedSamples - 1] != 0.0f &&
        shifter.interpolate_xp[kBlockSamples - 1] != 0.0f)
        return 0;
    std::puts("vc_init fail");
    return -1;
}

}  // namespace vox
