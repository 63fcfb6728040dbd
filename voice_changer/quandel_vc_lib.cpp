#include "quandel_vc_lib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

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

void Convertor::preprocess(const float* span) {
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        window_frame(span, frame, hannwin, frame_buf.data());
        fft.fft(frame_buf.data(), re_buf.data(), im_buf.data());
        for (int bin = 0; bin < kBins; ++bin) {
            spec[0][bin][frame] = re_buf[bin];
            spec[1][bin][frame] = im_buf[bin];
        }
    }
}

void Convertor::postprocess(float* acc) {
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        for (int bin = 0; bin < kBins; ++bin) {
            re_buf[bin] = spec[0][bin][frame];
            im_buf[bin] = spec[1][bin][frame];
        }
        fft.ifft(frame_buf.data(), re_buf.data(), im_buf.data());
        overlap_add_frame(acc, frame_buf.data(), hannwin);
    }
}

// ---------------------------------------------------------------- dispatch

void process_frame(SpectrumBlock* spectrum, const float* block, std::string_view name,
                   float* dst, PitchShifter& shifter) {
    const auto entry = tbl.find(name);
    if (entry == tbl.end()) return;
    entry->second(spectrum, block, shifter);
    std::memcpy(dst, shifter.out_one_frame, sizeof shifter.out_one_frame);
}

// ---------------------------------------------------------------- spectral voices

// Norm of the whole block's spectrum: sqrt of the sum of re^2 + im^2 over all
// bins and frames, in memory order.
float calculate_energy(const SpectrumBlock* spectrum) {
    const float* re = &spectrum[0][0][0];
    const float* im = &spectrum[1][0][0];
    float sum = 0.0f;
    for (int n = 0; n < kPlaneFloats; ++n) sum = sum + std::fmaf(re[n], re[n], im[n] * im[n]);
    return std::sqrt(sum);
}

namespace {

// Scales the whole pair back to the energy it had before the effect. The
// 1e-7 keeps the division finite when nothing survived.
void restore_energy(SpectrumBlock* spectrum, float energy_before) {
    const float energy_after = calculate_energy(spectrum);
    const float gain = static_cast<float>(static_cast<double>(energy_before) /
                                          (static_cast<double>(energy_after) + 1e-7));
    float* values = &spectrum[0][0][0];
    for (int n = 0; n < 2 * kPlaneFloats; ++n) values[n] = values[n] * gain;
}

void zero_bins(SpectrumBlock* spectrum, int frame, int first, int last) {
    for (int plane = 0; plane < 2; ++plane)
        for (int bin = first; bin <= last; ++bin) spectrum[plane][bin][frame] = 0.0f;
}

void scale_bins(SpectrumBlock* spectrum, int frame, int first, int last, float gain) {
    for (int plane = 0; plane < 2; ++plane)
        for (int bin = first; bin <= last; ++bin)
            spectrum[plane][bin][frame] = spectrum[plane][bin][frame] * gain;
}

}  // namespace

// Moves bins 5..149 up by 4 and clears the rest, which breaks the harmonic
// structure of the voice.
void VC_robot(SpectrumBlock* spectrum, const float*, PitchShifter&) {
    constexpr int kShiftBins = 4;
    constexpr int kLastMoved = 149;
    const float energy_before = calculate_energy(spectrum);
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        zero_bins(spectrum, frame, 0, kShiftBins);
        zero_bins(spectrum, frame, kLastMoved + 1, kBins - 1);
        for (int bin = kLastMoved; bin >= 0; --bin)
            for (int plane = 0; plane < 2; ++plane)
                spectrum[plane][bin + kShiftBins][frame] = spectrum[plane][bin][frame];
    }
    restore_energy(spectrum, energy_before);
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
                for (int j = limit - 1; j >= 0; --j)
                    spectrum[plane][j][frame] = spectrum[plane][source_of(j)][frame];
            } else {
                for (int j = 0; j < limit; ++j)
                    spectrum[plane][j][frame] = spectrum[plane][source_of(j)][frame];
            }
            for (int j = limit; j < kBins; ++j) spectrum[plane][j][frame] = 0.0f;
        }
    }
}

// Stretches the spectrum upward by 1.6 and lifts the upper bands.
void VC_joker(SpectrumBlock* spectrum, const float*, PitchShifter&) {
    struct Band { int first, last; float gain; };
    constexpr Band kBands[] = {{30, 69, 3.0f}, {70, 99, 5.0f}, {100, kBins - 1, 8.0f}};
    const float energy_before = calculate_energy(spectrum);
    interpolate(spectrum, 1.6f);
    for (int frame = 0; frame < kFramesPerBlock; ++frame) {
        zero_bins(spectrum, frame, 0, 9);
        for (const Band& band : kBands) scale_bins(spectrum, frame, band.first, band.last, band.gain);
    }
    restore_energy(spectrum, energy_before);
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

// Start, within 0..59 samples after `base`, of the segment whose head best
// matches ideal_overlap; the earliest wins ties, and the nominal start wins
// when no candidate is below the error limit.
int best_segment_start(PitchShifter& shifter, int base) {
    int best = base;
    float best_err = kSearchErrorLimit;
    for (int offset = 0; offset < kSearchOffsets; ++offset) {
        std::memcpy(shifter.calculate_overlap, shifter.in_buffer + base + offset,
                    sizeof shifter.calculate_overlap);
        const float err = calculate_area(shifter.ideal_overlap, shifter.calculate_overlap);
        if (err < best_err) {
            best = base + offset;
            best_err = err;
        }
    }
    return best;
}

namespace {

void lay_down_segment(PitchShifter& shifter, int start, int place) {
    const float* segment = shifter.in_buffer + start;
    float* windowed = shifter.OLA_buffer + place;
    float* plain = shifter.OLA_no_win_buffer + place;
    for (int n = 0; n < kSegmentSamples; ++n) {
        plain[n] = plain[n] + segment[n];
        windowed[n] = std::fmaf(segment[n], hann_win[n], windowed[n]);
    }
}

}  // namespace

void SOLA(PitchShifter& shifter, const float* block) {
    move_buffer(shifter.in_buffer, kInBufferSamples, kInKeepSamples, kBlockSamples,
                kBlockSamples, block);
    constexpr int kOlaKeep = kOlaSamples - kCompressedSamples;  // 736
    move_buffer(shifter.OLA_buffer, kOlaSamples, kOlaKeep, kCompressedSamples, 0, nullptr);
    move_buffer(shifter.OLA_no_win_buffer, kOlaSamples, kOlaKeep, kCompressedSamples, 0, nullptr);

    for (int segment = 0; segment < 2; ++segment) {
        const int start = best_segment_start(shifter, kSegmentInHop * segment);
        lay_down_segment(shifter, start, kSegmentOutHop * segment);
        std::memcpy(shifter.ideal_overlap,
                    shifter.OLA_no_win_buffer + kSegmentOutHop * (segment + 1),
                    sizeof shifter.ideal_overlap);
    }
    // Places 0..575 are complete: no later segment reaches them.
    for (int i = 0; i < kCompressedSamples; ++i)
        shifter.interpolate_buffer[i] = shifter.OLA_buffer[i] / shifter.i_hann_win[i % kSegmentOutHop];
    interpolate_signal(shifter, shifter.interpolate_buffer, kBlockSamples);
    std::memcpy(shifter.data_buffer, shifter.new_yp, sizeof shifter.data_buffer);
}

namespace {
void fill_tables(PitchShifter& shifter) {
    init_xp(shifter);
    init_interpolate_xp(shifter);
    get_i_hann_win(shifter, kSegmentOutHop);
    shifter.tables_ready = true;
}
}  // namespace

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
    constexpr float kLast = static_cast<float>(kCompressedSamples - 1);   // 575
    const float step = kLast / static_cast<float>(kBlockSamples - 1);     // nearest 575/1023
    for (int i = 0; i < kBlockSamples - 1; ++i)
        shifter.interpolate_xp[i] = static_cast<float>(i) * step;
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
