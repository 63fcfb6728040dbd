// The echo oracle's closed-form masks: known bins, and the best of a fine
// grid over M0, M1, M2 in [0, 1] never beats them.
#include <gtest/gtest.h>

#include <cstdint>

#include "oracle_engines.h"

namespace {

using vox_eval::best_echo_masks;
using vox_eval::EchoMasks;

// Squared distance of the resynthesised bin (M0 + M2) re + j (M1 + M2) im from the target.
double miss(const EchoMasks& m, double re, double im, double s_re, double s_im) {
    const double dr = (m.m0 + m.m2) * re - s_re, di = (m.m1 + m.m2) * im - s_im;
    return dr * dr + di * di;
}

struct Case {
    const char* what;
    double re, im, s_re, s_im;
    double m0, m1, m2;
};

TEST(OracleMasks, KnownBins) {
    const Case cases[] = {
        {"target is the microphone", 0.3, -0.2, 0.3, -0.2, 1, 1, 0},
        {"target silent", 0.3, -0.2, 0, 0, 0, 0, 0},
        {"target twice the microphone", 0.3, -0.2, 0.6, -0.4, 1, 1, 1},
        {"target opposite", 0.3, -0.2, -0.3, 0.2, 0, 0, 0},
        {"real part only, half", 0.5, 0.5, 0.25, 0, 0.5, 0, 0},
        // a = 2, b = 0 is out of reach (|a - b| <= 1); equal weights meet at (1.5, 0.5).
        {"real part doubled, imaginary removed", 1, 1, 2, 0, 1, 0, 0.5},
        {"silent microphone bin", 0, 0, 0.4, 0.1, 0, 0, 0},
        {"imaginary part zero: only the real gain matters", 0.4, 0, 0.2, 0, 0.5, 0, 0},
    };
    for (const Case& c : cases) {
        const EchoMasks m = best_echo_masks(c.re, c.im, c.s_re, c.s_im);
        EXPECT_NEAR(m.m0 + m.m2, c.m0 + c.m2, 1e-12) << c.what;
        EXPECT_NEAR(m.m1 + m.m2, c.m1 + c.m2, 1e-12) << c.what;
        EXPECT_NEAR(miss(m, c.re, c.im, c.s_re, c.s_im), miss({c.m0, c.m1, c.m2}, c.re, c.im, c.s_re, c.s_im), 1e-12)
            << c.what;
    }
}

TEST(OracleMasks, NoMasksOnAGridDoBetter) {
    uint32_t seed = 12345;
    auto uniform = [&seed] {  // in [-1, 1)
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
    };
    constexpr int kSteps = 40;
    for (int trial = 0; trial < 200; ++trial) {
        const double re = uniform(), im = uniform();
        const double s_re = 2.5 * uniform(), s_im = 2.5 * uniform();  // often out of reach
        const EchoMasks m = best_echo_masks(re, im, s_re, s_im);
        for (double v : {m.m0, m.m1, m.m2}) {
            ASSERT_GE(v, 0.0);
            ASSERT_LE(v, 1.0);
        }
        const double found = miss(m, re, im, s_re, s_im);
        double grid_best = 1e300;
        for (int i = 0; i <= kSteps; ++i)
            for (int j = 0; j <= kSteps; ++j)
                for (int k = 0; k <= kSteps; ++k) {
                    const EchoMasks g{double(i) / kSteps, double(j) / kSteps, double(k) / kSteps};
                    grid_best = std::min(grid_best, miss(g, re, im, s_re, s_im));
                }
        EXPECT_LE(found, grid_best + 1e-12)
            << "trial " << trial << ": bin " << re << ", " << im << " target " << s_re << ", " << s_im;
    }
}

}  // namespace
