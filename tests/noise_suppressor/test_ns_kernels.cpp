// The noise suppressor's vectorised kernels against their plain per-value
// forms, bit for bit, on seeded random values and on every special value
// (zeros of both signs, subnormals, infinities, NaN, values at the clamp):
// the block blend, the logistic of a plane, the per-bin features and the
// resynthesis. NaN counts as equal to NaN: its payload is not part of the
// contract and never reaches a sample or a 16-bit tensor. In the fast build
// the values that come through SLEEF's functions are held to a few units in
// the last place instead (fast_math.h).
#include <gtest/gtest.h>

#include <math.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "float_bits.h"
#include "audio_ns_work.h"
#include "fast_math.h"
#include "hannwin.h"
#include "quandel_NS_lib.h"
#include "quandel_func.h"

namespace {

using vox_test::bits_of;
using vox_test::same_value;

using vox::Denoise;
using vox::kBins;
using vox::kBlockSamples;
using vox::kFramesPerBlock;
using vox::kPlaneFloats;
using vox::kSpanSamples;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

const float kSpecial[] = {0.0f,       -0.0f,    1e-40f, -1e-40f, std::numeric_limits<float>::min(),
                          1.0f,       -1.0f,    1.5f,   0.25f,   0.999969f,
                          -0.999969f, 32767.0f, 1e30f,  -1e30f,  kInf,
                          -kInf,      kNaN};
constexpr int kSpecialCount = sizeof kSpecial / sizeof kSpecial[0];

// The finite ones, for the resynthesis: a non-finite bin spreads through the
// inverse transform to its whole frame, which would hide every other value.
const float kFiniteSpecial[] = {0.0f, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::min(), 1.0f, 0.25f, 2.5f};

// Seeded values: mostly of an ordinary size, every 7th a special value.
struct Values {
    std::mt19937 rng;
    std::normal_distribution<float> normal{0.0f, 1.0f};
    const float* special = kSpecial;
    int special_count = kSpecialCount;
    explicit Values(uint32_t seed) : rng(seed) {}
    float next(float scale, size_t i) {
        return i % 7 == 3 ? special[(i / 7) % static_cast<size_t>(special_count)] : scale * normal(rng);
    }
};

uint32_t test_seed() { return testing::UnitTest::GetInstance()->random_seed(); }

// ----------------------------------------------------------------- blend --

TEST(NsKernels, BlendBlockIsBlendSampleForEverySample) {
    const uint32_t seed = test_seed();
    Values values(seed);
    for (unsigned mix : {0u, 1u, 50u, 80u, 100u, 120u, 250u, 1000u}) {
        const float r = static_cast<float>(mix) / 100.0f;
        std::vector<float> acc(kBlockSamples), weight(kBlockSamples), dry(kBlockSamples);
        for (size_t n = 0; n < acc.size(); ++n) {
            acc[n] = values.next(1.5f, n);
            // Non-finite processed values too: NaN counts as silence.
            if (n % 37 == 0) acc[n] = std::numeric_limits<float>::quiet_NaN();
            if (n % 41 == 0) acc[n] = std::numeric_limits<float>::infinity();
            if (n % 43 == 0) acc[n] = -std::numeric_limits<float>::infinity();
            weight[n] = n % 5 == 0 ? 0.0f : (n % 11 == 0 ? values.next(1.0f, n + 1) : 1.5f);
            dry[n] = values.next(0.7f, n + 2);
        }
        std::vector<int16_t> out(kBlockSamples + 1, 12345);
        vox::ns::blend_block(acc.data(), weight.data(), dry.data(), r, out.data());
        for (int n = 0; n < kBlockSamples; ++n)
            ASSERT_EQ(out[n], vox::ns::blend_sample(acc[n], weight[n], dry[n], r))
                << "seed " << seed << ", mix " << mix << ", sample " << n << ": acc " << acc[n] << " weight "
                << weight[n] << " dry " << dry[n];
        EXPECT_EQ(out[kBlockSamples], 12345);
    }
}

// Values that land exactly on, and just either side of, the clamp and the
// truncation steps.
TEST(NsKernels, BlendBlockAtTheClampAndTheTruncationSteps) {
    std::vector<float> acc(kBlockSamples), weight(kBlockSamples, 1.0f), dry(kBlockSamples, 0.0f);
    const double edges[] = {32767.0, 32766.5, 32766.99999, 0.9, -0.9, 0.99999, -32766.5, -32767.0, 32767.01};
    for (int n = 0; n < kBlockSamples; ++n) {
        const double target = edges[n % 9] * (n % 2 ? 1.0 : -1.0);
        const float base = static_cast<float>(target / 32768.0);
        acc[n] = n % 3 == 0 ? base : std::nextafter(base, n % 3 == 1 ? 2.0f : -2.0f);
    }
    std::vector<int16_t> out(kBlockSamples);
    vox::ns::blend_block(acc.data(), weight.data(), dry.data(), 1.0f, out.data());
    for (int n = 0; n < kBlockSamples; ++n)
        ASSERT_EQ(out[n], vox::ns::blend_sample(acc[n], weight[n], dry[n], 1.0f)) << acc[n];
}

// -------------------------------------------------------------- logistic --

TEST(NsKernels, LogisticOfAPlaneIsTheLogisticOfEachLogit) {
    const uint32_t seed = test_seed();
    Values values(seed);
    std::vector<float> logits(kPlaneFloats), mask(kPlaneFloats);
    for (size_t i = 0; i < logits.size(); ++i) logits[i] = values.next(8.0f, i);
    // Saturating logits, and either side of where expf(-x) overflows.
    logits[0] = 88.8f;
    logits[1] = -104.0f;
    logits[2] = -0x1.62e42ep6f;
    logits[3] = std::nextafter(logits[2], -200.0f);
    logits[4] = -kInf;
    logits[5] = kInf;
    vox::logistic_n(logits.data(), mask.data(), kPlaneFloats);
    for (int i = 0; i < kPlaneFloats; ++i)
        ASSERT_TRUE(vox_test::same_or_within_ulps(mask[i], vox::ns::logistic(logits[i]), 2))
            << "seed " << seed << ": " << logits[i];
    // In place, as the block call may use it.
    std::vector<float> in_place = logits;
    vox::logistic_n(in_place.data(), in_place.data(), kPlaneFloats);
    for (int i = 0; i < kPlaneFloats; ++i) ASSERT_TRUE(same_value(in_place[i], mask[i])) << i;
}

// -------------------------------------------------------------- features --

TEST(NsKernels, FeaturesOfEveryBinAreThePlainFormulas) {
    const uint32_t seed = test_seed();
    Values values(seed);
    auto d = std::make_unique<Denoise>();
    for (int frame : {0, 5, 7}) {
        std::vector<float> re(kBins), im(kBins);
        for (int b = 0; b < kBins; ++b) {
            re[b] = values.next(40.0f, 2 * b);
            im[b] = values.next(40.0f, 2 * b + 1);
        }
        d->calc_mag_phase(re.data(), im.data(), d->spec, frame, kBins);
        for (int b = 0; b < kBins; ++b) {
            const float a = sqrtf(im[b] * im[b] + re[b] * re[b]);
            const float magnitude = powf(d->bin_gain[b] * log1pf(a) / 1.35f, 0.3f);
            ASSERT_TRUE(vox_test::same_or_within_ulps(d->spec[Denoise::kMagnitude][b][frame], magnitude, 3))
                << "seed " << seed << ", bin " << b << ": re " << re[b] << " im " << im[b];
            ASSERT_TRUE(same_value(d->spec[Denoise::kPhase][b][frame], vox::quandel_atan2f(im[b], re[b])))
                << "seed " << seed << ", bin " << b << ": re " << re[b] << " im " << im[b];
        }
    }
}

// A count below the 257 bins writes those bins only.
TEST(NsKernels, FeaturesOfPartOfAFrame) {
    auto d = std::make_unique<Denoise>();
    std::vector<float> re(kBins, 3.0f), im(kBins, -4.0f);
    d->calc_mag_phase(re.data(), im.data(), d->spec, 2, 9);
    for (int b = 0; b < kBins; ++b) {
        EXPECT_EQ(d->spec[Denoise::kPhase][b][2] != 0.0f, b < 9) << b;
        EXPECT_EQ(d->spec[Denoise::kMagnitude][b][2] != 0.0f, b < 9) << b;
    }
}

// --------------------------------------------------------- resynthesis --

// postprocess against the steps written out one bin and one frame at a time.
TEST(NsKernels, ResynthesisIsThePlainOneBinAtATime) {
    const uint32_t seed = test_seed();
    Values values(seed);
    values.special = kFiniteSpecial;
    values.special_count = sizeof kFiniteSpecial / sizeof kFiniteSpecial[0];
    auto d = std::make_unique<Denoise>();
    auto plain = std::make_unique<Denoise>();
    float* planes = &d->spec[0][0][0];
    for (int i = 0; i < 4 * kPlaneFloats; ++i) {
        const int plane = i / kPlaneFloats;
        // Phases and phase multipliers of either sign; magnitudes and their
        // mask non-negative and below what a 16-bit frame gives, so that no
        // frame overflows.
        const float v = values.next(plane == Denoise::kPhase ? 2.0f : 0.6f, static_cast<size_t>(i));
        planes[i] = plane == Denoise::kPhase || plane == 3 ? v : std::fmin(std::fabs(v), 1.7f);
    }
    std::memcpy(&plain->spec[0][0][0], planes, 4 * kPlaneFloats * sizeof(float));
    std::vector<float> acc(kSpanSamples), expected(kSpanSamples);
    for (int n = 0; n < kSpanSamples; ++n) acc[n] = expected[n] = 0.001f * static_cast<float>(n % 17);

    d->postprocess(acc.data());

    const double inverse_power = 1.0 / static_cast<double>(0.3f);
    for (int f = 0; f < kFramesPerBlock; ++f) {
        for (int b = 0; b < kBins; ++b) {
            const float g = plain->mask[0][b][f] * plain->spec[0][b][f];
            const float m = expm1f(static_cast<float>(pow(static_cast<double>(g), inverse_power)));
            const float theta = plain->mask[1][b][f] * plain->spec[1][b][f];
            plain->re_buf[b] = cosf(theta) * m;
            plain->im_buf[b] = sinf(theta) * m;
        }
        plain->fft.ifft(plain->frame_buf.data(), plain->re_buf.data(), plain->im_buf.data());
        vox::overlap_add_frame(expected.data(), plain->frame_buf.data(), vox::hannwin);
    }
    // In the fast build each frame's bins carry the few-ulp differences of
    // pow, expm1f and sincosf into the inverse transform: held against the
    // largest value of the accumulator.
    float largest = 0.0f;
    for (float v : expected) largest = std::fmax(largest, std::fabs(v));
    for (int n = 0; n < kSpanSamples; ++n) {
        ASSERT_TRUE(std::isfinite(expected[n])) << "place " << n;
        if (vox_test::kFastMath)
            ASSERT_NEAR(acc[n], expected[n], 1e-6f * largest) << "seed " << seed << ", place " << n;
        else ASSERT_EQ(bits_of(acc[n]), bits_of(expected[n])) << "seed " << seed << ", place " << n;
    }
}

}  // namespace
