// The voice changer's fast kernels against their plain forms, bit for bit:
// each plain form below follows the steps as written (one pass per step, one
// candidate at a time), the library computes them merged or vectorised. The
// inputs mix ordinary values with zeros of both signs, subnormals, huge and
// non-finite values. A NaN may come out with another payload, so values
// compare equal when their bits are equal or both are NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "float_bits.h"
#include "audio_vc.h"
#include "frame_geometry.h"
#include "hannwin.h"
#include "quandel_vc_lib.h"
#include "sample_convert.h"

namespace {

using vox::kBins;
using vox::kFramesPerBlock;
using vox::kPlaneFloats;
using vox::SpectrumBlock;

// Index of the first differing value, or -1.
int first_difference(const float* a, const float* b, int count) {
    for (int i = 0; i < count; ++i)
        if (!vox_test::same_value(a[i], b[i])) return i;
    return -1;
}

// Values of one scale with, when `special`, a sprinkling of the awkward ones.
struct Values {
    std::mt19937 rng;
    std::normal_distribution<float> normal{0.0f, 1.0f};
    explicit Values(uint32_t seed) : rng(seed) {}
    // A special draw takes one generator value for the 1-in-64 decision and, on a hit, a second to
    // pick the entry, so a sequence is repeatable from its seed and its order of calls.
    float next(float scale, bool special) {
        if (special) {
            static const float kSpecial[] = {0.0f,
                                             -0.0f,
                                             1e-40f,
                                             -1e-42f,
                                             3e37f,
                                             -3e37f,
                                             std::numeric_limits<float>::infinity(),
                                             std::numeric_limits<float>::quiet_NaN()};
            if (rng() % 64 == 0) return kSpecial[rng() % (sizeof kSpecial / sizeof kSpecial[0])];
        }
        return scale * normal(rng);
    }
};

struct SpectrumPair {
    // The two planes lie one after the other, so values() can be walked as one flat run of 2 *
    // kPlaneFloats floats.
    SpectrumBlock planes[2] = {};
    float* values() { return &planes[0][0][0]; }
};

// ---------------------------------------------------------------- overlap-add

// overlap_add_begin + overlap_add_at per frame against overlap_add_frame
// per frame (shift by a hop, add the frame over the last 512 places).
TEST(FastKernels, OverlapAddAtFinalPlacesEqualsShiftAndAdd) {
    for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
        Values v(seed);
        const bool special = seed % 2 == 0;
        std::vector<float> acc(vox::kSpanSamples), frames(kFramesPerBlock * vox::kFrameSamples);
        for (float& x : acc) x = v.next(1.0f, special);
        for (float& x : frames) x = v.next(0.5f, special);
        std::vector<float> plain = acc, fast = acc;
        // Three calls in a row on the same accumulators let the overlap left by one block feed the
        // next, so an error in what is carried over shows up too.
        for (int call = 0; call < 3; ++call) {
            for (int f = 0; f < kFramesPerBlock; ++f)
                vox::overlap_add_frame(plain.data(), &frames[f * vox::kFrameSamples], vox::hannwin);
            // Called once per block, before its frames: the accumulator moves in one go and frame
            // f is then added at its own place, where the plain form shifts for each frame.
            vox::overlap_add_begin(fast.data());
            for (int f = 0; f < kFramesPerBlock; ++f)
                vox::overlap_add_at(fast.data(), f, &frames[f * vox::kFrameSamples], vox::hannwin);
            ASSERT_EQ(first_difference(plain.data(), fast.data(), vox::kSpanSamples), -1)
                << "seed " << seed << " call " << call;
        }
    }
}

TEST(FastKernels, ResynthesisEqualsAnalysisThenSynthesis) {
    for (const uint32_t seed : {5u, 6u}) {
        Values v(seed);
        std::vector<float> span(vox::kSpanSamples), acc(vox::kSpanSamples);
        for (float& x : span) x = v.next(0.3f, false);
        for (float& x : acc) x = v.next(0.3f, false);
        // Both paths start from copies of the same accumulator, and reset() separates them because
        // one Convertor serves both.
        std::vector<float> plain = acc, fast = acc;
        auto convertor = std::make_unique<vox::Convertor>();
        convertor->preprocess(span.data());
        convertor->postprocess(plain.data());
        convertor->reset();
        convertor->resynthesise(span.data(), fast.data());
        ASSERT_EQ(first_difference(plain.data(), fast.data(), vox::kSpanSamples), -1) << "seed " << seed;
    }
}

// ---------------------------------------------------------------- robot and joker

float plain_gain(float before, float after) {
    // Worked in double and rounded to float once. The 1e-7 keeps the divisor from zero when the
    // effect left no energy: 0 before and 0 after give 0 instead of NaN.
    return static_cast<float>(static_cast<double>(before) / (static_cast<double>(after) + 1e-7));
}

void plain_scale(SpectrumBlock* s, float gain) {
    float* values = &s[0][0][0];
    for (int n = 0; n < 2 * kPlaneFloats; ++n) values[n] = values[n] * gain;
}

// Keeps bins 5..149 and moves them up by four to 9..153, then restores the energy measured before
// the cut. Bins 0..3 are not targets of the move and stay at the zero set first.
void plain_robot(SpectrumBlock* s) {
    const float before = vox::calculate_energy(s);
    for (int f = 0; f < kFramesPerBlock; ++f)
        for (int p = 0; p < 2; ++p) {
            for (int b = 0; b <= 4; ++b) s[p][b][f] = 0.0f;
            for (int b = 150; b < kBins; ++b) s[p][b][f] = 0.0f;
            // Runs from the top down because source and target overlap: upwards, bin 4 would be
            // overwritten from bin 0 before it was copied to bin 8.
            for (int b = 149; b >= 0; --b) s[p][b + 4][f] = s[p][b][f];
        }
    plain_scale(s, plain_gain(before, vox::calculate_energy(s)));
}

void plain_joker(SpectrumBlock* s) {
    const float before = vox::calculate_energy(s);
    vox::interpolate(s, 1.6f);
    for (int f = 0; f < kFramesPerBlock; ++f)
        for (int p = 0; p < 2; ++p)
            for (int b = 0; b < kBins; ++b) {
                if (b < 10) s[p][b][f] = 0.0f;
                else if (b >= 100) s[p][b][f] = s[p][b][f] * 8.0f;
                else if (b >= 70) s[p][b][f] = s[p][b][f] * 5.0f;
                else if (b >= 30) s[p][b][f] = s[p][b][f] * 3.0f;
            }
    plain_scale(s, plain_gain(before, vox::calculate_energy(s)));
}

TEST(FastKernels, SpectralVoicesEqualTheirStepByStepForm) {
    struct Case {
        const char* what;
        float scale;
        bool special;
        int silent_first, silent_last;  // bins set to zero first (-1: none)
    };
    // Values near 1e-21 have squares near 1e-42, below float's smallest normal number; those near
    // 1e19 have squares near 1e38, so a float sum of a few overflows. With bins 5..149 silent the
    // robot drops all it is given and its gain becomes before / 1e-7, while the joker still has
    // source bins from 150 up, which land on targets from 240.
    const Case cases[] = {
        {"speech-like spectrum", 20.0f, false, -1, -1},
        {"tiny values (subnormal products)", 1e-21f, false, -1, -1},
        {"huge values (overflowing energy)", 1e19f, false, -1, -1},
        {"awkward values sprinkled in", 5.0f, true, -1, -1},
        {"energy only outside the kept bins", 5.0f, false, 5, 149},
        {"silence", 0.0f, false, -1, -1},
    };
    const uint32_t seed = 77;
    Values v(seed);
    const std::pair<const char*, vox::EffectFn> voices[] = {{"robot", vox::VC_robot}, {"joker", vox::VC_joker}};
    for (const Case& c : cases) {
        SpectrumPair input;
        for (int n = 0; n < 2 * kPlaneFloats; ++n) input.values()[n] = v.next(c.scale, c.special);
        if (c.silent_first >= 0)
            for (int p = 0; p < 2; ++p)
                for (int b = c.silent_first; b <= c.silent_last; ++b)
                    for (int f = 0; f < kFramesPerBlock; ++f) input.planes[p][b][f] = 0.0f;
        for (const auto& [name, fn] : voices) {
            SpectrumPair plain = input, fast = input;
            if (fn == vox::VC_robot) plain_robot(plain.planes);
            else plain_joker(plain.planes);
            // The effect works in place, hence the separate copies. The temporary shifter lives
            // until the end of this full expression, long enough for the reference passed to the
            // call.
            fn(fast.planes, nullptr, *std::make_unique<vox::PitchShifter>());
            const int at = first_difference(plain.values(), fast.values(), 2 * kPlaneFloats);
            EXPECT_EQ(at, -1) << name << ", " << c.what << " (seed " << seed << "): value " << at;
        }
    }
}

// ---------------------------------------------------------------- pitch shifter

TEST(FastKernels, CandidateErrorsEqualCalculateAreaOneByOne) {
    const uint32_t seed = 91;
    Values v(seed);
    auto shifter = std::make_unique<vox::PitchShifter>();
    for (int trial = 0; trial < 6; ++trial) {
        // Trials 4 and 5 draw from the awkward values as well; the four before them use ordinary
        // ones.
        const bool special = trial >= 4;
        for (float& x : shifter->in_buffer) x = v.next(0.4f, special);
        for (float& x : shifter->ideal_overlap) x = v.next(0.4f, special);
        // Both segments are searched, the second starting kSegmentInHop samples later in
        // in_buffer. segment_errors fills the errors of the whole search in one call, and each
        // must match its own calculate_area.
        for (const int base : {0, vox::kSegmentInHop}) {
            float fast[vox::kSearchOffsets];
            vox::segment_errors(*shifter, base, fast);
            for (int j = 0; j < vox::kSearchOffsets; ++j) {
                const float plain = vox::calculate_area(shifter->ideal_overlap, shifter->in_buffer + base + j);
                ASSERT_TRUE(vox_test::same_value(plain, fast[j]))
                    << "seed " << seed << " trial " << trial << " base " << base << " offset " << j << ": " << plain
                    << " vs " << fast[j];
            }
        }
    }
}

TEST(FastKernels, SearchLeavesTheLastCandidateInCalculateOverlap) {
    auto shifter = std::make_unique<vox::PitchShifter>();
    // Each sample holds its own index, so the contents of calculate_overlap tell which candidate
    // was copied last: at offset 59 and base 0 its first value is 59 and its second 60. These
    // integers are exact in float.
    for (int i = 0; i < vox::kInBufferSamples; ++i) shifter->in_buffer[i] = static_cast<float>(i);
    for (const int base : {0, vox::kSegmentInHop}) {
        vox::best_segment_start(*shifter, base);
        for (int k = 0; k < vox::kSegmentOutHop; ++k)
            ASSERT_EQ(shifter->calculate_overlap[k], static_cast<float>(base + 59 + k)) << base;
    }
}

TEST(FastKernels, TabledResamplingEqualsTheWalk) {
    const uint32_t seed = 17;
    Values v(seed);
    auto shifter = std::make_unique<vox::PitchShifter>();
    ASSERT_EQ(vox::vc_lib_init(*shifter), 0);
    for (int trial = 0; trial < 3; ++trial) {
        std::vector<float> y(vox::kCompressedSamples);
        for (float& x : y) x = v.next(0.5f, trial == 2);
        vox::interpolate_signal(*shifter, y.data(), vox::kBlockSamples);
        // Both forms write to new_yp, so the plain result is copied out first. The -1 fill then
        // makes a place that resample left untouched stand out, instead of passing on the old
        // value.
        const std::vector<float> plain(shifter->new_yp, shifter->new_yp + vox::kBlockSamples);
        std::fill(std::begin(shifter->new_yp), std::end(shifter->new_yp), -1.0f);
        vox::resample(*shifter, y.data());
        ASSERT_EQ(first_difference(plain.data(), shifter->new_yp, vox::kBlockSamples), -1)
            << "seed " << seed << " trial " << trial;
    }
}

// ---------------------------------------------------------------- output conversion

TEST(FastKernels, BranchFreeOutputConversionEqualsTheClampedTruncation) {
    auto plain = [](float x) { return vox::trunc_to_int16(x * 32768.0f, -32768, 32767); };
    std::vector<float> xs = {0.0f,
                             -0.0f,
                             1.0f,
                             -1.0f,
                             0.5f,
                             -0.5f,
                             2.0f,
                             -2.0f,
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::denorm_min()};
    // Every float near the limits and near the steps of small outputs.
    for (const float centre :
         {1.0f, -1.0f, 32767.0f / 32768.0f, -32767.0f / 32768.0f, 1.0f / 32768.0f, -1.0f / 32768.0f, 0.5f / 32768.0f}) {
        // Steps through 4096 neighbouring floats on each side of a centre, where a slightly
        // different product can change the truncated integer: seven centres give 57344 values.
        float up = centre, down = centre;
        for (int i = 0; i < 4096; ++i) {
            xs.push_back(up = std::nextafter(up, 4.0f));
            xs.push_back(down = std::nextafter(down, -4.0f));
        }
    }
    const uint32_t seed = 5;
    std::mt19937 rng(seed);
    for (int i = 0; i < 200000; ++i) {
        // A random 32-bit pattern taken as a float can have any exponent and sign, NaN and the
        // infinities included; memcpy is the defined way to reinterpret the bits.
        const uint32_t b = rng();
        float x;
        std::memcpy(&x, &b, sizeof x);
        xs.push_back(x);
    }
    for (const float x : xs) ASSERT_EQ(vox::vc_output_sample(x), plain(x)) << x << " (seed " << seed << ")";
}

}  // namespace
