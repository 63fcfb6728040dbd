// round_to_int16 is written without lroundf so that tensor loops vectorise;
// it must give what the C library's rounding gives, saturated, for every
// input that decides differently: each integer of the int16 range and the
// halves between them with their neighbours, the saturation bounds, seeded
// random values of every magnitude, and the non-finite values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "float_bits.h"
#include "sample_convert.h"

namespace {

using vox_test::from_bits;

// The conversion as stated: NaN to 0, lroundf (halves away from zero),
// saturated at the int16 limits.
int16_t reference(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 32767.5f) return 32767;
    if (x <= -32768.5f) return -32768;
    return static_cast<int16_t>(std::lroundf(x));
}

TEST(RoundToInt16, EveryIntegerAndHalfWithTheirNeighbours) {
    for (int n = -32770; n <= 32770; ++n) {
        for (float base : {static_cast<float>(n), static_cast<float>(n) + 0.5f, static_cast<float>(n) - 0.25f}) {
            for (float x : {base, std::nextafter(base, -1e9f), std::nextafter(base, 1e9f)}) {
                ASSERT_EQ(vox::round_to_int16(x), reference(x)) << x;
            }
        }
    }
}

TEST(RoundToInt16, NonFiniteAndExtremeValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float values[] = {0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -1e-40f,
                            0.49999997f,
                            -0.49999997f,
                            32767.5f,
                            -32768.5f,
                            1e9f,
                            -1e9f,
                            std::numeric_limits<float>::max(),
                            -std::numeric_limits<float>::max(),
                            inf,
                            -inf,
                            std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::quiet_NaN()};
    for (float x : values) EXPECT_EQ(vox::round_to_int16(x), reference(x)) << x;
}

TEST(RoundToInt16, RandomValuesOfEveryMagnitude) {
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> any_bits(0, 0xFFFFFFFFu);
    std::uniform_real_distribution<float> in_range(-33000.0f, 33000.0f);
    for (int i = 0; i < 1000000; ++i) {
        const float x = i % 2 ? from_bits(any_bits(rng)) : in_range(rng);
        ASSERT_EQ(vox::round_to_int16(x), reference(x)) << "seed " << seed << ": " << x;
    }
}

}  // namespace
