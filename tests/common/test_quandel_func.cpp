// The fast atan2 and tanh: their special values, their accuracy against the C
// library over dense sweeps, and their symmetries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "quandel_func.h"

namespace {

using vox::quandel_atan2f;
using vox::quandel_tanh;

uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

const float kPi = from_bits(0x40490FDB);
const float kPi2 = from_bits(0x3FC90FDB);
const float kPi4 = from_bits(0x3F490FDB);
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---------------------------------------------------------------- atan2 ----

struct Atan2Case {
    float y, x;
    float expected;  // compared bit for bit
};

TEST(QuandelAtan2, SpecialValues) {
    const Atan2Case cases[] = {
        {0.0f, 0.0f, 0.0f},   {-0.0f, 0.0f, 0.0f},  {0.0f, -0.0f, 0.0f}, {-0.0f, -0.0f, 0.0f},
        {0.0f, 1.0f, 0.0f},   {-0.0f, 1.0f, 0.0f},  {0.0f, -1.0f, kPi},  {-0.0f, -1.0f, kPi},
        {1.0f, 0.0f, kPi2},   {-1.0f, 0.0f, -kPi2}, {1.0f, -0.0f, kPi2}, {-1.0f, -0.0f, -kPi2},
        {0.0f, kNaN, 0.0f},   {-0.0f, kNaN, 0.0f},
    };
    for (const Atan2Case& c : cases)
        EXPECT_EQ(bits_of(quandel_atan2f(c.y, c.x)), bits_of(c.expected)) << "y=" << c.y << " x=" << c.x;
}

TEST(QuandelAtan2, Diagonals) {
    const float kMinus3Pi4 = -2.3561945f;
    for (float y : {1e-30f, 1e-6f, 0.5f, 1.0f, 3.0f, 12345.678f, 1e30f}) {
        EXPECT_EQ(bits_of(quandel_atan2f(y, y)), bits_of(kPi4)) << y;
        EXPECT_EQ(bits_of(quandel_atan2f(-y, -y)), bits_of(kMinus3Pi4)) << y;
    }
}

TEST(QuandelAtan2, NaNPropagates) {
    const float pairs[][2] = {{kNaN, 1.0f}, {kNaN, -1.0f}, {kNaN, 0.0f}, {1.0f, kNaN},
                              {-1.0f, kNaN}, {kNaN, kNaN}, {kInf, kNaN}};
    for (const auto& p : pairs) EXPECT_TRUE(std::isnan(quandel_atan2f(p[0], p[1]))) << p[0] << ", " << p[1];
}

// Largest absolute difference from the exact angle over a sweep; the bound
// holds for every direction, so the sweep covers all four quadrants at many
// radii plus seeded random points of widely varied magnitude.
TEST(QuandelAtan2, AccuracyOverDenseSweep) {
    constexpr double kBound = 2.7e-7;
    double worst = 0.0;
    auto check = [&](float y, float x) {
        const double error = std::fabs(static_cast<double>(quandel_atan2f(y, x)) -
                                       std::atan2(static_cast<double>(y), static_cast<double>(x)));
        if (error > worst) worst = error;
        return error <= kBound;
    };
    constexpr int kAngles = 1 << 18;
    for (double radius : {1e-20, 1e-3, 1.0, 700.0, 1e25}) {
        for (int i = 0; i < kAngles; ++i) {
            const double angle = 2.0 * M_PI * i / kAngles - M_PI;
            const float y = static_cast<float>(radius * std::sin(angle));
            const float x = static_cast<float>(radius * std::cos(angle));
            ASSERT_TRUE(check(y, x)) << "y=" << y << " x=" << x;
        }
    }
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-40, 40);
    for (int i = 0; i < 500000; ++i) {
        const float y = std::ldexp(mantissa(rng), exponent(rng));
        const float x = std::ldexp(mantissa(rng), exponent(rng));
        ASSERT_TRUE(check(y, x)) << "seed " << seed << ": y=" << y << " x=" << x;
    }
    RecordProperty("worst_error", std::to_string(worst));
}

TEST(QuandelAtan2, MirrorSymmetries) {
    // The angle is formed on |y|, |x| and then mirrored: these hold bit for bit.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> value(1e-6f, 1e6f);
    for (int i = 0; i < 200000; ++i) {
        const float y = value(rng), x = value(rng);
        const float r = quandel_atan2f(y, x);
        ASSERT_EQ(bits_of(quandel_atan2f(-y, x)), bits_of(-r)) << y << ", " << x;
        ASSERT_EQ(bits_of(quandel_atan2f(y, -x)), bits_of(kPi - r)) << y << ", " << x;
        ASSERT_EQ(bits_of(quandel_atan2f(-y, -x)), bits_of(-(kPi - r))) << y << ", " << x;
    }
}

// ----------------------------------------------------------------- tanh ----

TEST(QuandelTanh, SaturatesToExactlyOne) {
    const float threshold = 8.6559486f;
    EXPECT_EQ(quandel_tanh(threshold), 1.0f);
    EXPECT_LT(quandel_tanh(std::nextafter(threshold, 0.0f)), 1.0f);
    // Every float just above the threshold, then every 31st up to 22 (above
    // 22 the saturation branch answers).
    const uint32_t from = bits_of(threshold), dense_end = from + 100000, to = bits_of(22.0f);
    for (uint32_t b = from; b <= to; b += (b < dense_end ? 1 : 31)) {
        const float x = from_bits(b);
        ASSERT_EQ(quandel_tanh(x), 1.0f) << x;
        ASSERT_EQ(quandel_tanh(-x), -1.0f) << x;
    }
    for (float x : {22.0f, std::nextafter(22.0f, kInf), 1e10f, std::numeric_limits<float>::max(), kInf}) {
        EXPECT_EQ(quandel_tanh(x), 1.0f) << x;
        EXPECT_EQ(quandel_tanh(-x), -1.0f) << x;
    }
}

TEST(QuandelTanh, NaNAndZeros) {
    EXPECT_TRUE(std::isnan(quandel_tanh(kNaN)));
    EXPECT_TRUE(std::isnan(quandel_tanh(-kNaN)));
    EXPECT_EQ(bits_of(quandel_tanh(0.0f)), 0u);
    EXPECT_EQ(bits_of(quandel_tanh(-0.0f)), 0u);
}

TEST(QuandelTanh, StepsNearZero) {
    const float first_step = 4.1314792e-8f;
    EXPECT_EQ(quandel_tanh(first_step), 8.262958e-8f);
    EXPECT_EQ(quandel_tanh(-first_step), -8.262958e-8f);
    const float below = std::nextafter(first_step, 0.0f);
    for (float x : {below, 1e-8f, 1e-20f, std::numeric_limits<float>::denorm_min()}) {
        EXPECT_EQ(bits_of(quandel_tanh(x)), 0u) << x;
        EXPECT_EQ(bits_of(quandel_tanh(-x)), 0u) << -x;  // +0, not -0
    }
}

// Every 397th float from 0 to 30 (about 2.7 million values): odd, no result of
// -0, within the absolute error bound, and the error peaks where stated.
TEST(QuandelTanh, OddAndAccurateOverDenseSweep) {
    constexpr double kBound = 1.3e-6;
    double worst = 0.0;
    float worst_at = 0.0f;
    const uint32_t last = bits_of(30.0f);
    for (uint32_t b = 0; b <= last; b += 397) {
        const float x = from_bits(b);
        const float t = quandel_tanh(x);
        const float t_neg = quandel_tanh(-x);
        ASSERT_EQ(t_neg, -t) << x;
        if (t == 0.0f) {
            ASSERT_EQ(bits_of(t_neg), 0u) << x;
        }
        const double error = std::fabs(static_cast<double>(t) - std::tanh(static_cast<double>(x)));
        ASSERT_LE(error, kBound) << x;
        if (error > worst) {
            worst = error;
            worst_at = x;
        }
    }
    const bool near_a_peak = std::fabs(worst_at - 0.36f) < 0.05f || std::fabs(worst_at - 0.69f) < 0.05f;
    EXPECT_TRUE(near_a_peak) << "largest error " << worst << " at " << worst_at;
}

}  // namespace
