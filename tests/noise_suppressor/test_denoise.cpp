// The Denoise spectral front end on its own: the features against a direct
// DFT, what the masks do in the resynthesis, and how the 8 frames land in the
// overlap-add accumulator.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "hannwin.h"
#include "quandel_NS_lib.h"
#include "test_signal.h"

namespace {

using vox::Denoise;
using vox::hannwin;
using vox::kBins;
using vox::kFrameSamples;
using vox::kFramesPerBlock;
using vox::kHopSamples;
using vox::kSpanSamples;
using Span = std::vector<float>;
constexpr int kMag = Denoise::kMagnitude;
constexpr int kPhase = Denoise::kPhase;

Span noise_span(uint32_t seed, double amplitude = 0.5) {
    vox_test::Lcg rng(seed);
    Span span(kSpanSamples);
    for (float& x : span) x = static_cast<float>(amplitude * rng.uniform());
    return span;
}

void fill_plane(vox::SpectrumBlock& plane, float value) {
    for (auto& bin : plane)
        for (float& v : bin) v = value;
}

// Magnitude and phase of bin k of frame f of a span, by a direct DFT in long
// double of the windowed frame.
struct Bin {
    double magnitude, phase;
};
Bin direct_bin(const Span& span, int frame, int k) {
    long double re = 0, im = 0;
    for (int n = 0; n < kFrameSamples; ++n) {
        const long double x = static_cast<long double>(span[kHopSamples * frame + n] * hannwin[n]);
        const long double angle = 2.0L * M_PIl * k * n / kFrameSamples;
        re += x * cosl(angle);
        im -= x * sinl(angle);
    }
    return {static_cast<double>(sqrtl(re * re + im * im)), static_cast<double>(atan2l(im, re))};
}

double gain_of_bin(int b) {
    struct Band {
        int last;
        double gain;
    };
    const Band bands[] = {{2, 1.0},         {5, 1.0701754},   {8, 1.1824561},   {11, 1.2877192}, {137, 1.4},
                          {165, 1.3228071}, {199, 1.2385964}, {240, 1.1614035}, {256, 1.077193}};
    for (const Band& band : bands)
        if (b <= band.last) return band.gain;
    return 0.0;
}

double wrapped_difference(double a, double b) {
    double d = std::fmod(a - b, 2.0 * M_PI);
    if (d > M_PI) d -= 2.0 * M_PI;
    if (d < -M_PI) d += 2.0 * M_PI;
    return d;
}

TEST(Denoise, ConstructedState) {
    auto d = std::make_unique<Denoise>();
    EXPECT_EQ(d->mag_norm, 1.35f);
    EXPECT_EQ(d->mag_power, 0.3f);
    for (int b = 0; b < kBins; ++b) EXPECT_EQ(d->bin_gain[b], static_cast<float>(gain_of_bin(b))) << b;
    const float* planes = &d->spec[0][0][0];
    for (int i = 0; i < 4 * vox::kPlaneFloats; ++i) ASSERT_EQ(planes[i], 0.0f) << i;
}

TEST(Denoise, FeaturesMatchADirectTransform) {
    const Span span = noise_span(11);
    auto d = std::make_unique<Denoise>();
    d->preprocess(span.data());
    for (int f = 0; f < kFramesPerBlock; ++f) {
        for (int k = 0; k < kBins; ++k) {
            const Bin bin = direct_bin(span, f, k);
            const double feature = std::pow(gain_of_bin(k) * std::log1p(bin.magnitude) / 1.35, 0.3);
            ASSERT_NEAR(d->spec[kMag][k][f], feature, 2e-6 * feature + 1e-7) << "frame " << f << " bin " << k;
            if (bin.magnitude > 1e-3 && k != 0 && k != kBins - 1) {
                ASSERT_NEAR(wrapped_difference(d->spec[kPhase][k][f], bin.phase), 0.0, 1e-4)
                    << "frame " << f << " bin " << k;
            }
        }
    }
    // The network reads its features from the masks until they are replaced.
    EXPECT_EQ(std::memcmp(d->mask, d->spec, sizeof d->spec), 0);
}

TEST(Denoise, ZeroSpanGivesZeroFeaturesAndOnlyShiftsTheAccumulator) {
    const Span zeros(kSpanSamples, 0.0f);
    auto d = std::make_unique<Denoise>();
    d->preprocess(zeros.data());
    const float* planes = &d->spec[0][0][0];
    for (int i = 0; i < 2 * vox::kPlaneFloats; ++i) ASSERT_EQ(planes[i], 0.0f) << i;

    // Whatever the masks, the frames are all zero.
    fill_plane(d->mask[kMag], 3.0f);
    fill_plane(d->mask[kPhase], -2.0f);
    Span acc = noise_span(12);
    const Span before = acc;
    d->postprocess(acc.data());
    for (int p = 0; p < kSpanSamples; ++p)
        ASSERT_EQ(acc[p], p < vox::kHistorySamples ? before[p + vox::kBlockSamples] : 0.0f) << p;
}

// With unit masks the rebuilt magnitude is (1 + a)^(gain / 1.35) - 1: the
// synthesis undoes the power law and the log, not the gain and the norm.
TEST(Denoise, UnitMasksRebuildTheGainWeightedMagnitude) {
    const Span span = noise_span(13, 0.8);
    auto d = std::make_unique<Denoise>();
    d->preprocess(span.data());
    fill_plane(d->mask[kMag], 1.0f);
    fill_plane(d->mask[kPhase], 1.0f);
    Span acc(kSpanSamples, 0.0f);
    d->postprocess(acc.data());
    // re_buf and im_buf hold the last frame's rebuilt spectrum.
    const int frame = kFramesPerBlock - 1;
    int checked = 0;
    for (int k = 0; k < kBins; ++k) {
        if (k > 2 && (k < 12 || k > 137)) continue;  // the two bands the gain table states
        const Bin bin = direct_bin(span, frame, k);
        const double expected = std::pow(1.0 + bin.magnitude, gain_of_bin(k) / 1.35) - 1.0;
        const double rebuilt = std::hypot(d->re_buf[k], d->im_buf[k]);
        ASSERT_NEAR(rebuilt, expected, 2e-5 * expected + 1e-6) << "bin " << k;
        if (bin.magnitude > 1e-3 && k != 0) {
            ASSERT_NEAR(wrapped_difference(std::atan2(d->im_buf[k], d->re_buf[k]), bin.phase), 0.0, 1e-4) << k;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 129);
}

TEST(Denoise, ZeroMaskSilencesABinAndZeroPhaseMultiplierKeepsOnlyTheMagnitude) {
    const Span span = noise_span(14);
    auto d = std::make_unique<Denoise>();
    d->preprocess(span.data());
    fill_plane(d->mask[kMag], 1.0f);
    fill_plane(d->mask[kPhase], 1.0f);
    const int frame = kFramesPerBlock - 1;
    for (int k = 0; k < kBins; k += 3) d->mask[kMag][k][frame] = 0.0f;
    for (int k = 1; k < kBins; k += 3) d->mask[kPhase][k][frame] = 0.0f;
    Span acc(kSpanSamples, 0.0f);
    d->postprocess(acc.data());
    for (int k = 0; k < kBins; k += 3) {
        EXPECT_EQ(d->re_buf[k], 0.0f) << k;
        EXPECT_EQ(d->im_buf[k], 0.0f) << k;
    }
    for (int k = 1; k < kBins; k += 3) {
        const Bin bin = direct_bin(span, frame, k);
        const double expected = std::pow(1.0 + bin.magnitude, gain_of_bin(k) / 1.35) - 1.0;
        EXPECT_EQ(d->im_buf[k], 0.0f) << k;
        EXPECT_NEAR(d->re_buf[k], expected, 2e-5 * expected + 1e-6) << k;
    }
}

// Places 0..127 of the accumulator come from the first frame alone and places
// 1280..1407 from the last alone: silencing the other frames leaves them as
// they are, and the last hop is the last frame's windowed output.
TEST(Denoise, FramesLandAtTheirSpanPlaces) {
    const Span span = noise_span(15);
    auto synthesise = [&](int only_frame) {
        auto d = std::make_unique<Denoise>();
        d->preprocess(span.data());
        fill_plane(d->mask[kMag], 0.9f);
        fill_plane(d->mask[kPhase], 1.0f);
        if (only_frame >= 0)
            for (int k = 0; k < kBins; ++k)
                for (int f = 0; f < kFramesPerBlock; ++f)
                    if (f != only_frame) d->mask[kMag][k][f] = 0.0f;
        Span acc(kSpanSamples, 0.0f);
        d->postprocess(acc.data());
        std::vector<float> last_frame(d->frame_buf.begin(), d->frame_buf.end());
        return std::make_pair(acc, last_frame);
    };
    const auto [all, last_frame] = synthesise(-1);
    const auto first_only = synthesise(0).first;
    const auto last_only = synthesise(kFramesPerBlock - 1).first;
    for (int p = 0; p < kHopSamples; ++p) EXPECT_EQ(all[p], first_only[p]) << p;
    for (int p = 1280; p < kSpanSamples; ++p) {
        EXPECT_EQ(all[p], last_only[p]) << p;
        EXPECT_EQ(all[p], last_frame[p - 896] * hannwin[p - 896]) << p;
    }
    // Something reached both ends (the test would prove nothing on silence).
    EXPECT_NE(all[100], 0.0f);
    EXPECT_NE(all[1300], 0.0f);
}

TEST(Denoise, CalcMagPhaseWithoutBinsWritesNothing) {
    auto d = std::make_unique<Denoise>();
    fill_plane(d->spec[kMag], 7.0f);
    fill_plane(d->spec[kPhase], 7.0f);
    const std::vector<float> re(kBins, 1.0f), im(kBins, 1.0f);
    for (int count : {0, -1, -300}) d->calc_mag_phase(re.data(), im.data(), d->spec, 3, count);
    const float* planes = &d->spec[0][0][0];
    for (int i = 0; i < 2 * vox::kPlaneFloats; ++i) ASSERT_EQ(planes[i], 7.0f) << i;
}

}  // namespace
