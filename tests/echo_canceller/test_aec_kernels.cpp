// The echo canceller's vectorised kernels against their plain per-value
// forms, bit for bit: the output conversion of a block on seeded random and
// special values (zeros of both signs, subnormals, infinities, NaN, values at
// the clamp and the truncation steps), the feature compression of the
// analysis and the masked resynthesis one bin and one frame at a time. In the
// fast build the values that come through SLEEF's functions (the masks' expf,
// the resynthesis' sinf and cosf) are held to tolerances instead
// (fast_math.h).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "float_bits.h"
#include "audio_aec_work.h"
#include "fast_math.h"
#include "hannwin.h"
#include "quandel_AEC_lib.h"
#include "quandel_func.h"
#include "test_signal.h"

namespace {

using vox_test::bits_of;

using vox::AEC;
using vox::kBins;
using vox::kBlockSamples;
using vox::kFramesPerBlock;
using vox::kPlaneFloats;
using vox::kSpanSamples;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t test_seed() { return testing::UnitTest::GetInstance()->random_seed(); }

TEST(AecKernels, OutputBlockIsOutputSampleForEverySample) {
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const float special[] = {0.0f,    -0.0f,    1e-40f, -1e-40f, 1.0f, -1.0f, 0.999969f, -0.999969f,
                             1.0001f, -1.0001f, 1e30f,  -1e30f,  kInf, -kInf, kNaN};
    const int special_count = sizeof special / sizeof special[0];
    std::vector<float> acc(kBlockSamples), weight(kBlockSamples);
    for (int n = 0; n < kBlockSamples; ++n) {
        acc[n] = n % 5 == 2 ? special[(n / 5) % special_count] : 1.5f * normal(rng);
        // Steady-state sums, the zero of a stream's first place, partial
        // sums of its first block and odd values.
        weight[n] = n % 7 == 0 ? 0.0f : n % 7 == 1 ? 1.5f * normal(rng) : n % 7 == 2 ? 0.25f : 1.5f;
    }
    // Exactly on and beside the truncation steps and the clamp.
    const double edges[] = {32767.0, 32766.99999, 32766.5, 0.9, 0.99999, 32767.01};
    for (int n = 0; n < 96; ++n) {
        const float base = static_cast<float>(edges[n % 6] * (n % 2 ? 1.0 : -1.0) / 32768.0);
        acc[900 + n] = n % 3 == 0 ? base : std::nextafter(base, n % 3 == 1 ? 2.0f : -2.0f);
        weight[900 + n] = 1.0f;
    }
    std::vector<int16_t> out(kBlockSamples + 1, 12345);
    vox::output_block(acc.data(), weight.data(), out.data());
    for (int n = 0; n < kBlockSamples; ++n)
        ASSERT_EQ(out[n], vox::output_sample(acc[n], weight[n]))
            << "seed " << seed << ", sample " << n << ": acc " << acc[n] << " weight " << weight[n];
    EXPECT_EQ(out[kBlockSamples], 12345);
}

// The masks against the formula with expf per logit, saturating logits and
// either side of where expf(-x) overflows included.
TEST(AecKernels, LogisticOfThePlanesIsTheFormulaForEachLogit) {
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 10.0f);
    std::vector<float> logits(vox::kFeatureValues), mask(vox::kFeatureValues);
    for (float& x : logits) x = normal(rng);
    const float edge = -0x1.62e42ep6f;
    const float special[] = {0.0f, -0.0f, 200.0f, -200.0f, edge, std::nextafter(edge, -200.0f), kInf, -kInf, kNaN};
    for (size_t i = 0; i < sizeof special / sizeof special[0]; ++i) logits[100 * i] = special[i];
    vox::logistic_n(logits.data(), mask.data(), vox::kFeatureValues);
    for (int i = 0; i < vox::kFeatureValues; ++i) {
        const float expected = static_cast<float>(1.0 / (1.0 + static_cast<double>(std::exp(-logits[i]))));
        ASSERT_TRUE(vox_test::same_or_within_ulps(mask[i], expected, 2)) << "seed " << seed << ": logit " << logits[i];
    }
    EXPECT_GT(mask[400], 0.0f) << "the last finite exponential gives a subnormal mask";
    EXPECT_EQ(bits_of(mask[500]), 0u);
}

// Planes 3..5 of both signals are the tanh of planes 0..2, every bin and
// frame, for spans of ordinary and of full-scale samples.
TEST(AecKernels, FeaturePlanesAreTheTanhOfEveryValue) {
    for (double amplitude : {0.3, 1.0}) {
        vox_test::Lcg rng(amplitude > 0.5 ? 11u : 12u);
        std::vector<float> mic(kSpanSamples), ref(kSpanSamples);
        for (int n = 0; n < kSpanSamples; ++n) {
            mic[n] = static_cast<float>(amplitude * rng.uniform());
            ref[n] = static_cast<float>(std::floor(32768.0 * amplitude * rng.uniform()) / 32768.0);
        }
        auto aec = std::make_unique<AEC>();
        aec->preprocess(mic.data(), ref.data());
        for (const auto* planes : {aec->mic_feat, aec->lpb_feat})
            for (int p = 0; p < 3; ++p)
                for (int k = 0; k < kBins; ++k)
                    for (int t = 0; t < kFramesPerBlock; ++t)
                        ASSERT_EQ(bits_of(planes[3 + p][k][t]), bits_of(vox::quandel_tanh(planes[p][k][t])))
                            << "plane " << p << " bin " << k << " frame " << t;
    }
}

// postprocess against the steps written out one bin and one frame at a time,
// on seeded spectra with zeros of both signs and subnormals among the values
// and masks in [0, 1] (exact 0 and 1 included).
TEST(AecKernels, ResynthesisIsThePlainOneBinAtATime) {
    const uint32_t seed = test_seed();
    std::mt19937 rng(seed);
    std::normal_distribution<float> normal(0.0f, 20.0f);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float special[] = {0.0f, -0.0f, 1e-40f, -1e-40f, std::numeric_limits<float>::min(), 1.0f, -1.0f};
    auto aec = std::make_unique<AEC>();
    auto plain = std::make_unique<AEC>();
    for (int i = 0; i < kPlaneFloats; ++i) {
        const int k = i / 8, t = i % 8;
        const float re = i % 9 == 4 ? special[(i / 9) % 7] : normal(rng);
        const float im = i % 11 == 5 ? special[(i / 11) % 7] : normal(rng);
        aec->mic_feat[0][k][t] = re;
        aec->mic_feat[1][k][t] = im;
        aec->mic_feat[2][k][t] = std::sqrt(re * re + im * im);
        for (int p = 3; p < 6; ++p) {
            const int pick = (i + p) % 17;
            aec->mic_feat[p][k][t] = pick == 0 ? 0.0f : pick == 1 ? 1.0f : unit(rng);
        }
    }
    std::memcpy(plain->mic_feat, aec->mic_feat, sizeof aec->mic_feat);
    std::vector<float> acc(kSpanSamples), weight(kSpanSamples);
    for (int n = 0; n < kSpanSamples; ++n) {
        acc[n] = 0.01f * static_cast<float>(n % 23);
        weight[n] = 0.001f * static_cast<float>(n % 29);
    }
    std::vector<float> expected_acc = acc, expected_weight = weight;

    aec->postprocess(acc.data(), weight.data());

    for (int t = 0; t < kFramesPerBlock; ++t) {
        for (int k = 0; k < kBins; ++k) {
            const auto& f = plain->mic_feat;
            const float phi = vox::quandel_atan2f(f[1][k][t], f[0][k][t]);
            const float rebuilt = f[5][k][t] * f[2][k][t];
            plain->re_buf[k] = std::fmaf(rebuilt, std::cos(phi), f[3][k][t] * f[0][k][t]);
            plain->im_buf[k] = std::fmaf(rebuilt, std::sin(phi), f[4][k][t] * f[1][k][t]);
        }
        plain->fft.ifft(plain->frame_buf.data(), plain->re_buf.data(), plain->im_buf.data());
        vox::overlap_add_frame(expected_acc.data(), plain->frame_buf.data(), vox::hannwin);
        for (int i = 0; i < 896; ++i) expected_weight[i] = expected_weight[i + 128];
        for (int i = 896; i < kSpanSamples; ++i) {
            const float w = vox::hannwin[i - 896];
            expected_weight[i] = i < 1280 ? expected_weight[i + 128] + w * w : w * w;
        }
    }
    // In the fast build each frame's bins carry sincosf's few-ulp
    // differences into the inverse transform: held against the largest value
    // of the accumulator.
    float largest = 0.0f;
    for (float v : expected_acc) largest = std::fmax(largest, std::fabs(v));
    for (int n = 0; n < kSpanSamples; ++n) {
        if (vox_test::kFastMath)
            ASSERT_NEAR(acc[n], expected_acc[n], 1e-6f * largest) << "seed " << seed << ", place " << n;
        else ASSERT_EQ(bits_of(acc[n]), bits_of(expected_acc[n])) << "seed " << seed << ", place " << n;
        ASSERT_EQ(bits_of(weight[n]), bits_of(expected_weight[n])) << "place " << n;
    }
}

}  // namespace
