// The fast atan2 and tanh: their special values, their accuracy against the C
// library over dense sweeps, and their symmetries.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "float_bits.h"
#include "quandel_func.h"

namespace {

using vox_test::bits_of;
using vox_test::from_bits;
using vox_test::same_value;

using vox::quandel_atan2f;
using vox::quandel_tanh;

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
        {0.0f, 0.0f, 0.0f},  {-0.0f, 0.0f, 0.0f},   {0.0f, -0.0f, 0.0f}, {-0.0f, -0.0f, 0.0f}, {0.0f, 1.0f, 0.0f},
        {-0.0f, 1.0f, 0.0f}, {0.0f, -1.0f, kPi},    {-0.0f, -1.0f, kPi}, {1.0f, 0.0f, kPi2},   {-1.0f, 0.0f, -kPi2},
        {1.0f, -0.0f, kPi2}, {-1.0f, -0.0f, -kPi2}, {0.0f, kNaN, 0.0f},  {-0.0f, kNaN, 0.0f},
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
    const float pairs[][2] = {{kNaN, 1.0f},  {kNaN, -1.0f}, {kNaN, 0.0f}, {1.0f, kNaN},
                              {-1.0f, kNaN}, {kNaN, kNaN},  {kInf, kNaN}};
    for (const auto& p : pairs) EXPECT_TRUE(std::isnan(quandel_atan2f(p[0], p[1]))) << p[0] << ", " << p[1];
}

// Largest absolute difference from the exact angle over a sweep; the bound
// holds for every direction, so the sweep covers all four quadrants at many
// radii plus seeded random points of widely varied magnitude.
TEST(QuandelAtan2, AccuracyOverDenseSweep) {
    // "About 2.7e-7": where x < 0 the angle pi - r is rounded once more, and
    // the largest error seen over 1e8 random points is 2.77e-7.
    constexpr double kBound = 2.8e-7;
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

// ----------------------------------------------------------- batch forms ----
//
// quandel_atan2f_n and quandel_tanh_n are the forms the libraries call: built
// for baseline and FMA-capable CPUs and vectorised without branches on x86-64.
// Each value must be the scalar function's, bit for bit (NaN for NaN: the
// payload of a NaN is not part of the contract and never reaches a sample).

namespace batch {

// Values at every boundary the steps have: zeros, subnormals, the reduction
// threshold tan(pi/8) and its neighbours, the tanh saturation and exactness
// bounds, the first tanh step, integers of x log2(e), infinities and NaNs.
std::vector<float> special_values() {
    const float t8 = from_bits(0x3ED413CD);
    const float base[] = {0.0f,
                          std::numeric_limits<float>::denorm_min(),
                          1e-40f,
                          std::numeric_limits<float>::min(),
                          4.1314792e-8f,
                          1e-6f,
                          t8,
                          std::nextafter(t8, 0.0f),
                          std::nextafter(t8, 1.0f),
                          0.5f,
                          1.0f,
                          std::nextafter(1.0f, 0.0f),
                          1.0f / 1.4426950f,
                          2.0f / 1.4426950f,
                          3.0f,
                          8.6559486f,
                          21.0f / 1.4426950f,
                          22.0f,
                          std::nextafter(22.0f, 0.0f),
                          std::nextafter(22.0f, 100.0f),
                          512.0f,
                          1e30f,
                          std::numeric_limits<float>::max(),
                          kInf,
                          kNaN,
                          from_bits(0x7FA00001) /* signalling */,
                          from_bits(0x7FC12345)};
    std::vector<float> values;
    for (float v : base) {
        values.push_back(v);
        values.push_back(-v);
    }
    return values;
}

// Random values of every magnitude, subnormals included, and of the sizes a
// spectrum has; seeded from the test run's seed, which a failure prints.
std::vector<float> random_values(std::mt19937& rng, int n) {
    std::uniform_int_distribution<uint32_t> any_bits(0, 0xFFFFFFFFu);
    std::normal_distribution<float> spectral(0.0f, 20.0f);
    std::vector<float> values(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values[static_cast<size_t>(i)] = i % 2 ? from_bits(any_bits(rng)) : spectral(rng);
    return values;
}

}  // namespace batch

TEST(QuandelBatch, Atan2OfEveryPairOfSpecialValues) {
    const std::vector<float> special = batch::special_values();
    std::vector<float> y, x;
    for (float a : special)
        for (float b : special) {
            y.push_back(a);
            x.push_back(b);
        }
    std::vector<float> out(y.size());
    vox::quandel_atan2f_n(y.data(), x.data(), out.data(), static_cast<int>(y.size()));
    for (size_t i = 0; i < y.size(); ++i)
        ASSERT_TRUE(same_value(out[i], quandel_atan2f(y[i], x[i])))
            << "y=" << y[i] << " x=" << x[i] << ": " << out[i] << " against " << quandel_atan2f(y[i], x[i]);
}

TEST(QuandelBatch, TanhOfSpecialValues) {
    const std::vector<float> special = batch::special_values();
    std::vector<float> out(special.size());
    vox::quandel_tanh_n(special.data(), out.data(), static_cast<int>(special.size()));
    for (size_t i = 0; i < special.size(); ++i) ASSERT_TRUE(same_value(out[i], quandel_tanh(special[i]))) << special[i];
}

// Lengths around the vector widths, so every loop body and remainder runs.
TEST(QuandelBatch, RandomValuesAtEveryLength) {
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 rng(seed);
    for (int n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 257, 6168, 100000}) {
        const std::vector<float> y = batch::random_values(rng, n), x = batch::random_values(rng, n);
        std::vector<float> angle(static_cast<size_t>(n) + 1, 7.0f), compressed(static_cast<size_t>(n) + 1, 7.0f);
        vox::quandel_atan2f_n(y.data(), x.data(), angle.data(), n);
        vox::quandel_tanh_n(x.data(), compressed.data(), n);
        for (size_t i = 0; i < y.size(); ++i) {
            ASSERT_TRUE(same_value(angle[i], quandel_atan2f(y[i], x[i])))
                << "seed " << seed << ", n " << n << ": y=" << y[i] << " x=" << x[i];
            ASSERT_TRUE(same_value(compressed[i], quandel_tanh(x[i])))
                << "seed " << seed << ", n " << n << ": x=" << x[i];
        }
        EXPECT_EQ(angle[static_cast<size_t>(n)], 7.0f) << "wrote past n = " << n;
        EXPECT_EQ(compressed[static_cast<size_t>(n)], 7.0f) << "wrote past n = " << n;
    }
}
