// The window tables: their generating formulas, the values hosts and vectors
// rely on, and the overlap-add sums at hop 128.
#include <gtest/gtest.h>

#include <cmath>

#include "hannwin.h"
#include "quandel_vc_lib.h"

namespace {

// The tests compare bit for bit, so the order matters: multiply by n, then divide, all in single
// precision. Dividing by length, not length - 1, makes the window periodic, with its 1 at length /
// 2.
float periodic_hann_float(int n, int length) {
    const float two_pi_f = 6.28318530717958647692f;
    float phase = two_pi_f * static_cast<float>(n);
    phase = phase / static_cast<float>(length);
    return 0.5f - 0.5f * cosf(phase);
}

TEST(WindowTables, AnalysisWindowIsTheSinglePrecisionFormula) {
    for (int n = 0; n < 512; ++n) EXPECT_EQ(vox::hannwin[n], periodic_hann_float(n, 512)) << n;
}

TEST(WindowTables, SegmentWindowIsTheFormulaAtSixDecimals) {
    for (int n = 0; n < 1024; ++n) {
        char text[32];
        // Printing and parsing back reproduces the decimal rounding: n = 1 gives about 0.0000094,
        // which becomes 0.000009.
        std::snprintf(text, sizeof text, "%.6f", static_cast<double>(periodic_hann_float(n, 1024)));
        EXPECT_EQ(vox::hann_win[n], std::strtof(text, nullptr)) << n;
    }
}

TEST(WindowTables, StatedValues) {
    EXPECT_EQ(vox::hannwin[0], 0.0f);
    EXPECT_EQ(vox::hannwin[128], 0.5f);
    EXPECT_EQ(vox::hannwin[384], 0.5f);
    EXPECT_EQ(vox::hannwin[256], 1.0f);
    EXPECT_FLOAT_EQ(vox::hannwin[1], 3.764033e-5f);
    EXPECT_EQ(vox::hannwin[511], vox::hannwin[1]);
    EXPECT_EQ(vox::hann_win[0], 0.0f);
    EXPECT_EQ(vox::hann_win[256], 0.5f);
    EXPECT_EQ(vox::hann_win[512], 1.0f);
    EXPECT_EQ(vox::hann_win[768], 0.5f);
    int off_by_one_unit = 0;
    for (int n = 0; n < 1024; ++n) {
        const long double exact = 0.5L - 0.5L * cosl(2.0L * M_PIl * n / 1024);
        EXPECT_NEAR(vox::hann_win[n], static_cast<double>(exact), 7e-7) << n;
        // Counts entries that differ from the exact value rounded to six decimals, where
        // single-precision error tipped the last digit. The count is pinned.
        if (vox::hann_win[n] != static_cast<float>(roundl(exact * 1e6L) / 1e6L)) ++off_by_one_unit;
    }
    EXPECT_EQ(off_by_one_unit, 36);
}

TEST(WindowTables, AnalysisWindowIsNearlyExactAndNearlySymmetric) {
    for (int n = 0; n < 512; ++n) {
        const long double exact = 0.5L - 0.5L * cosl(2.0L * M_PIl * n / 512);
        EXPECT_NEAR(vox::hannwin[n], static_cast<double>(exact), 2e-7) << n;
        // Entry n mirrors 512 - n; for n = 0 that would lie past the table.
        if (n > 0) {
            EXPECT_NEAR(vox::hannwin[n], vox::hannwin[512 - n], 2.4e-7) << n;
        }
    }
}

// Windows a quarter period apart cancel their cosines. At m = 0 they are 0, 0.5, 1, 0.5: the sum
// is 2, the squares 0.25 + 1 + 0.25 = 1.5.
TEST(WindowTables, FourWindowsAtHop128SumToTwoAndTheirSquaresToOneAndAHalf) {
    for (int m = 0; m < 128; ++m) {
        float sum = 0.0f, squares = 0.0f;
        for (int k = 0; k < 4; ++k) {
            const float w = vox::hannwin[m + 128 * k];
            sum = sum + w;
            squares = squares + w * w;
        }
        EXPECT_NEAR(sum, 2.0f, 3e-7) << m;
        EXPECT_NEAR(squares, 1.5f, 3e-7) << m;
    }
}

}  // namespace
