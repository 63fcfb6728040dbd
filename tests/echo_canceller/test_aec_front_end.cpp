// The AEC spectral front end on its own: analysis of both spans, the three
// masks in the resynthesis and the window-sum buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

#include "hannwin.h"
#include "quandel_AEC_lib.h"
#include "quandel_func.h"
#include "test_signal.h"

namespace {

using vox::AEC;
using vox::hannwin;
using vox::kBins;
using vox::kBlockSamples;
using vox::kFramesPerBlock;
using vox::kHistorySamples;
using vox::kHopSamples;
using vox::kSpanSamples;
using Span = std::vector<float>;

// A span of deterministic noise in [-amplitude, amplitude).
Span noise_span(uint32_t seed, double amplitude = 0.5) {
    vox_test::Lcg rng(seed);
    Span span(kSpanSamples);
    for (float& x : span) x = static_cast<float>(amplitude * rng.uniform());
    return span;
}

void set_masks(AEC& aec, float m0, float m1, float m2) {
    const float masks[3] = {m0, m1, m2};
    for (int p = 0; p < 3; ++p)
        for (int k = 0; k < kBins; ++k)
            for (int t = 0; t < kFramesPerBlock; ++t) aec.mic_feat[vox::kPlaneFeatRe + p][k][t] = masks[p];
}

bool all_zero(const vox::SpectrumBlock* planes, int count) {
    const float* v = &planes[0][0][0];
    for (int i = 0; i < count * vox::kPlaneFloats; ++i)
        if (v[i] != 0.0f) return false;
    return true;
}

// The stream side of the front end: history spans, accumulator and weights,
// driven call by call with masks chosen by the test.
struct FrontEndStream {
    Span mic_span = Span(kSpanSamples, 0.0f);
    Span ref_span = Span(kSpanSamples, 0.0f);
    float outbuffer[kSpanSamples] = {};
    float weight[kSpanSamples] = {};
    std::unique_ptr<AEC> aec = std::make_unique<AEC>();

    // One call with new blocks (1024 samples each) and constant masks.
    void call(const float* mic_block, const float* ref_block, float m0, float m1, float m2) {
        advance(mic_span, mic_block);
        advance(ref_span, ref_block);
        aec->reset();
        aec->preprocess(mic_span.data(), ref_span.data());
        set_masks(*aec, m0, m1, m2);
        aec->postprocess(outbuffer, weight);
    }
    static void advance(Span& span, const float* block) {
        std::memmove(span.data(), span.data() + kBlockSamples, kHistorySamples * sizeof(float));
        std::memcpy(span.data() + kHistorySamples, block, kBlockSamples * sizeof(float));
    }
};

// ------------------------------------------------------------------ analysis

TEST(AecAnalysis, ZeroSpansGiveZeroPlanesAndZeroFrames) {
    auto aec = std::make_unique<AEC>();
    const Span zeros(kSpanSamples, 0.0f);
    aec->preprocess(zeros.data(), zeros.data());
    EXPECT_TRUE(all_zero(aec->mic_feat, 6));
    EXPECT_TRUE(all_zero(aec->lpb_feat, 6));

    // A zero microphone spectrum stays zero whatever the masks; the weights
    // still grow.
    set_masks(*aec, 1.0f, 0.5f, 1.0f);
    float outbuffer[kSpanSamples] = {};
    float weight[kSpanSamples] = {};
    aec->postprocess(outbuffer, weight);
    for (int i = 0; i < kSpanSamples; ++i) ASSERT_EQ(outbuffer[i], 0.0f) << i;
    EXPECT_EQ(weight[kSpanSamples - 1], hannwin[511] * hannwin[511]);
    EXPECT_GT(weight[kBlockSamples - 1], 1.0f);
}

TEST(AecAnalysis, EachSpanFillsItsOwnPlanes) {
    const Span x = noise_span(1);
    const Span y = noise_span(2, 0.9);
    auto a = std::make_unique<AEC>();
    auto b = std::make_unique<AEC>();
    a->preprocess(x.data(), y.data());
    b->preprocess(y.data(), x.data());
    EXPECT_EQ(std::memcmp(a->mic_feat, b->lpb_feat, sizeof a->mic_feat), 0);
    EXPECT_EQ(std::memcmp(a->lpb_feat, b->mic_feat, sizeof a->lpb_feat), 0);
    EXPECT_NE(std::memcmp(a->mic_feat, a->lpb_feat, sizeof a->mic_feat), 0);
}

TEST(AecAnalysis, PlanesHoldPartsMagnitudeAndTheirTanh) {
    const Span x = noise_span(3);
    auto aec = std::make_unique<AEC>();
    aec->preprocess(x.data(), x.data());
    // Frame 2 by an independent path: its windowed samples and a fresh transform.
    float frame[512], re[kBins], im[kBins];
    for (int n = 0; n < 512; ++n) frame[n] = x[2 * kHopSamples + n] * hannwin[n];
    audiofft::AudioFFT fft;
    fft.init(512);
    fft.fft(frame, re, im);
    for (int k = 0; k < kBins; ++k) {
        const auto& f = aec->mic_feat;
        ASSERT_EQ(f[0][k][2], re[k]) << k;
        ASSERT_EQ(f[1][k][2], im[k]) << k;
        ASSERT_FLOAT_EQ(f[2][k][2], std::hypot(re[k], im[k])) << k;
        for (int p = 0; p < 3; ++p) ASSERT_EQ(f[3 + p][k][2], vox::quandel_tanh(f[p][k][2])) << p << " " << k;
    }
}

TEST(AecAnalysis, Complex2featIgnoresEmptyCounts) {
    float re[kBins], im[kBins];
    for (int k = 0; k < kBins; ++k) re[k] = im[k] = 1.0f;
    auto aec = std::make_unique<AEC>();
    for (int count : {0, -1, -257}) {
        AEC::complex2feat(re, im, aec->mic_feat, 0, count);
        EXPECT_TRUE(all_zero(aec->mic_feat, 6)) << count;
    }
    AEC::complex2feat(re, im, aec->mic_feat, 7, 1);
    EXPECT_EQ(aec->mic_feat[2][0][7], std::sqrt(2.0f));
    EXPECT_EQ(aec->mic_feat[0][1][7], 0.0f);
}

// ------------------------------------------------------------ resynthesis

struct MaskCase {
    const char* name;
    float m0, m1, m2;
    float gain;       // output relative to the delayed microphone
    float tolerance;  // absolute, on outbuffer / weight
};
void PrintTo(const MaskCase& c, std::ostream* os) { *os << c.name; }

class AecMasks : public ::testing::TestWithParam<MaskCase> {};

// Three calls of noise; the final positions of calls 2 and 3 (weight 1.5)
// must hold the microphone span, times the case's gain.
TEST_P(AecMasks, FinalPositionsFollowTheMicrophone) {
    const MaskCase& c = GetParam();
    const uint32_t seed = 77;
    std::vector<float> mic_blocks(3 * kBlockSamples), ref_blocks(3 * kBlockSamples);
    vox_test::Lcg rng(seed);
    for (float& x : mic_blocks) x = static_cast<float>(0.9 * rng.uniform());
    for (float& x : ref_blocks) x = static_cast<float>(0.5 * rng.uniform());
    FrontEndStream stream;
    for (int call = 0; call < 3; ++call) {
        stream.call(&mic_blocks[call * kBlockSamples], &ref_blocks[call * kBlockSamples], c.m0, c.m1, c.m2);
        if (call == 0) continue;
        float worst = 0.0f;
        for (int i = 0; i < kBlockSamples; ++i) {
            const float v = stream.outbuffer[i] / stream.weight[i];
            const float expected = c.gain * stream.mic_span[i];
            worst = std::max(worst, std::fabs(v - expected));
            if (c.gain == 0.0f) {
                ASSERT_EQ(stream.outbuffer[i], 0.0f) << i;
            }
        }
        EXPECT_LE(worst, c.tolerance) << "call " << call << ", seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Combinations, AecMasks,
                         ::testing::Values(MaskCase{"PartsPassed", 1.0f, 1.0f, 0.0f, 1.0f, 5e-7f},
                                           MaskCase{"RebuiltFromMagnitudeAndPhase", 0.0f, 0.0f, 1.0f, 1.0f, 1e-6f},
                                           MaskCase{"AllMasksZeroGiveSilence", 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                                           MaskCase{"HalfPartsHalfRebuilt", 0.5f, 0.5f, 0.5f, 1.0f, 1e-6f}),
                         [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

TEST(AecMasksSeparately, RealAndImaginaryMasksActOnTheirPartOnly) {
    const Span x = noise_span(5);
    auto aec = std::make_unique<AEC>();
    aec->preprocess(x.data(), x.data());
    set_masks(*aec, 1.0f, 0.0f, 0.0f);
    float outbuffer[kSpanSamples] = {}, weight[kSpanSamples] = {};
    // Keeping only the real parts keeps the even part of every frame: its
    // spectrum has no imaginary part. Check through the frame handed back.
    aec->postprocess(outbuffer, weight);
    float re[kBins], im[kBins];
    aec->fft.fft(aec->frame_buf.data(), re, im);
    for (int k = 0; k < kBins; ++k) {
        ASSERT_NEAR(im[k], 0.0f, 1e-4f) << k;
        ASSERT_NEAR(re[k], aec->mic_feat[0][k][7], 1e-4f) << k;
    }
}

// ------------------------------------------------------------ window sums

// Sum of squared windows over the frames of the first call that cover span
// position i, in double.
double first_call_weight(int i) {
    double sum = 0.0;
    for (int t = 0; t < kFramesPerBlock; ++t) {
        const int n = i - kHopSamples * t;
        if (n >= 0 && n < 512) sum += static_cast<double>(hannwin[n]) * hannwin[n];
    }
    return sum;
}

// A position's weight in steady state, summed in the order the frames reach
// it, each product and sum rounded to float on its own.
float steady_weight_bits(int i) {
    const int m = i % kHopSamples;
    float sum = hannwin[384 + m] * hannwin[384 + m];
    for (int k = 2; k >= 0; --k) {
        const float w = hannwin[kHopSamples * k + m];
        const float square = w * w;
        sum = sum + square;
    }
    return sum;
}

TEST(AecWeights, FirstCallStartsFromZeroAndLaterCallsReachOnePointFive) {
    const Span zeros(kBlockSamples, 0.0f);
    std::vector<float> block(kBlockSamples);
    vox_test::Lcg rng(9);
    for (float& x : block) x = static_cast<float>(0.5 * rng.uniform());
    FrontEndStream stream;
    stream.call(block.data(), zeros.data(), 1.0f, 1.0f, 0.0f);

    EXPECT_EQ(stream.weight[0], 0.0f);  // hannwin[0]^2: taken undivided by the block call
    for (int i = 0; i < kSpanSamples; ++i) ASSERT_NEAR(stream.weight[i], first_call_weight(i), 4e-7) << i;
    for (int i = kHistorySamples; i < kBlockSamples; ++i) ASSERT_EQ(stream.weight[i], steady_weight_bits(i)) << i;

    stream.call(block.data(), zeros.data(), 1.0f, 1.0f, 0.0f);
    for (int i = 0; i < kBlockSamples; ++i) {
        ASSERT_NEAR(stream.weight[i], 1.5f, 4e-7f) << i;
        // A plain product and sum: a fused one changes some last bits.
        ASSERT_EQ(stream.weight[i], steady_weight_bits(i)) << i;
    }
}

}  // namespace
