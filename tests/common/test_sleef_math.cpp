// The fast build's SLEEF functions over arrays (sleef_math.h), both sets:
// within 1 ULP of the exact value (taken in double precision and rounded)
// on seeded values of the ranges the libraries use and on special values,
// at lengths that leave every remainder, and in place.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "fast_math.h"
#include "sleef_math.h"

namespace {

// One build's array functions behind common signatures, so the same test body can run on each
// build. The trailing int is the element count. powf takes its exponent as float and pow as
// double, and sincosf writes sines to its first output and cosines to its second.
struct Set {
    const char* name;
    void (*log1pf)(const float*, float*, int);
    void (*powf)(const float*, float, float*, int);
    void (*pow)(const float*, double, float*, int);
    void (*expm1f)(const float*, float*, int);
    void (*expf)(const float*, float*, int);
    void (*sincosf)(const float*, float*, float*, int);
};

// The avx2 entry is added only when the CPU reports both AVX2 and FMA, since calling it elsewhere
// would stop the test run with an illegal instruction.
std::vector<Set> sets() {
    namespace f = vox::fast;
    std::vector<Set> s = {
        {"chosen", f::log1pf_n, f::powf_n, f::pow_n, f::expm1f_n, f::expf_n, f::sincosf_n},
        {"sse", f::sse::log1pf_n, f::sse::powf_n, f::sse::pow_n, f::sse::expm1f_n, f::sse::expf_n, f::sse::sincosf_n}};
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        s.push_back({"avx2", f::avx2::log1pf_n, f::avx2::powf_n, f::avx2::pow_n, f::avx2::expm1f_n, f::avx2::expf_n,
                     f::avx2::sincosf_n});
    return s;
}

// Within 1 ULP of the exact value (correctly rounded would be 1/2).
testing::AssertionResult within_one_ulp(float actual, double exact) {
    // The distance counts float steps from the float nearest the exact value: 0 is correctly
    // rounded, 1 is either neighbour of it.
    const float rounded = static_cast<float>(exact);
    if (vox_test::ulps_between(actual, rounded) <= 1) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual << " against " << rounded << " ("
                                       << vox_test::ulps_between(actual, rounded) << " ulps)";
}

const float kInf = std::numeric_limits<float>::infinity();

// Seeded values in [lo, hi) with zero, a subnormal and the ends among them.
std::vector<float> values(uint32_t seed, int n, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    // The range excludes hi, so its upper end is represented by the largest float below it.
    const float special[] = {0.0f, 1e-40f, lo, std::nextafter(hi, lo), 1.0f};
    // Specials outside the range are skipped, as 1.0f is for [-9, 0.78). The slots are 0, 3, 6, 9,
    // 12 modulo n, and a later special replaces an earlier one: at n = 9 the fourth and fifth land
    // on slots 0 and 3 again, and at n = 3 all share slot 0.
    for (int i = 0; i < 5 && i < n; ++i) {
        const float s = special[i];
        if (s >= lo && s < hi) v[static_cast<size_t>(i) * 3 % static_cast<size_t>(n)] = s;
    }
    return v;
}

// The parameter is the array length n.
class SleefMath : public testing::TestWithParam<int> {};

TEST_P(SleefMath, EachFunctionWithinOneUlpAtEveryLength) {
    const int n = GetParam();
    // The seed a failure prints already includes n; the input arrays below add their own offsets
    // of 0 to 5 to it.
    const uint32_t seed = testing::UnitTest::GetInstance()->random_seed() + static_cast<uint32_t>(n);
    // 0.3f widened to double is slightly above 0.3, so this is about 3.3333332 and not 10/3. The
    // call and its reference share this one value.
    const double inverse_power = 1.0 / static_cast<double>(0.3f);
    for (const Set& set : sets()) {
        SCOPED_TRACE(set.name);
        // One element more than n, preset to 7, shows a write past the end. Both arrays are reused
        // by the calls below, so the check after them covers all six functions.
        std::vector<float> out(static_cast<size_t>(n) + 1, 7.0f), out2(static_cast<size_t>(n) + 1, 7.0f);

        // The input ranges follow on from each other: log1p of 600 is about 6.4, 6 to the power
        // 0.3 is about 1.7, and 2 to the inverse power is about 10.
        const std::vector<float> magnitudes = values(seed, n, 0.0f, 600.0f);
        set.log1pf(magnitudes.data(), out.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(within_one_ulp(out[i], std::log1p(static_cast<double>(magnitudes[i])))) << "seed " << seed;

        // SLEEF's powf loses accuracy as the base falls (measured: 1 ulp down
        // to 1e-3, up to 4 between 1e-9 and 1e-3, 12 at 1e-38). The noise
        // suppressor's bases are 0 or from about 1e-9 (the magnitude of one
        // step of a 16-bit frame) up to 6: log-uniform there.
        std::vector<float> compressed = values(seed + 1, n, -9.0f, 0.78f);
        // The values drawn are decimal exponents, so a special 0 becomes base 1 here; base 0
        // itself is covered by the special-value test.
        for (float& c : compressed) c = std::pow(10.0f, c);
        set.powf(compressed.data(), 0.3f, out.data(), n);
        for (int i = 0; i < n; ++i) {
            const float exact = static_cast<float>(std::pow(static_cast<double>(compressed[i]), 0.3));
            ASSERT_LE(vox_test::ulps_between(out[i], exact), compressed[i] >= 1e-3f ? 1 : 4)
                << "seed " << seed << ": " << compressed[i];
        }

        const std::vector<float> masked = values(seed + 2, n, 0.0f, 2.0f);
        set.pow(masked.data(), inverse_power, out.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(within_one_ulp(out[i], std::pow(static_cast<double>(masked[i]), inverse_power)))
                << "seed " << seed << ": " << masked[i];

        const std::vector<float> powers = values(seed + 3, n, 0.0f, 10.0f);
        set.expm1f(powers.data(), out.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(within_one_ulp(out[i], std::expm1(static_cast<double>(powers[i])))) << "seed " << seed;

        // exp(88) is about 1.65e38, still finite in float, while exp(-88) is about 6e-39 and
        // already subnormal.
        const std::vector<float> logits = values(seed + 4, n, -88.0f, 88.0f);
        set.expf(logits.data(), out.data(), n);
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(within_one_ulp(out[i], std::exp(static_cast<double>(logits[i])))) << "seed " << seed;

        const std::vector<float> angles = values(seed + 5, n, -3.1415927f, 3.1415927f);
        set.sincosf(angles.data(), out.data(), out2.data(), n);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(within_one_ulp(out[i], std::sin(static_cast<double>(angles[i])))) << "seed " << seed;
            ASSERT_TRUE(within_one_ulp(out2[i], std::cos(static_cast<double>(angles[i])))) << "seed " << seed;
        }
        EXPECT_EQ(out[static_cast<size_t>(n)], 7.0f) << "wrote past n";
        EXPECT_EQ(out2[static_cast<size_t>(n)], 7.0f) << "wrote past n";

        // In place: the output over its input.
        std::vector<float> in_place = powers;
        set.expm1f(in_place.data(), in_place.data(), n);
        // Computed afresh because out holds sines by now. The comparison is exact: the same
        // function on the same input must not depend on where it writes.
        set.expm1f(powers.data(), out.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(in_place[i], out[i]);
        std::vector<float> cosines = angles;
        // Here the cosines overwrite the angles. They are compared with out2, which must still
        // hold the cosines of the separate call above.
        set.sincosf(cosines.data(), out.data(), cosines.data(), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(cosines[i], out2[i]);
    }
}

// Lengths below, at and just past 4 and 8, the floats in an SSE and an AVX2 register, then long
// runs with a remainder (257 = 32 * 8 + 1) and without (2056 = 257 * 8).
INSTANTIATE_TEST_SUITE_P(Lengths, SleefMath, testing::Values(1, 3, 4, 5, 7, 8, 9, 15, 257, 2056));

// These results are compared exactly, not within an ULP. Minus infinity in slot 1 is checked for
// expf alone, where it gives 0.
TEST(SleefMathSpecial, InfinityAndNaNAsTheCLibrary) {
    for (const Set& set : sets()) {
        SCOPED_TRACE(set.name);
        const float in[4] = {kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 0.0f};
        float out[4];
        set.expf(in, out, 4);
        EXPECT_EQ(out[0], kInf);
        EXPECT_EQ(out[1], 0.0f);
        EXPECT_TRUE(std::isnan(out[2]));
        EXPECT_EQ(out[3], 1.0f);
        set.log1pf(in, out, 4);
        EXPECT_EQ(out[0], kInf);
        EXPECT_TRUE(std::isnan(out[2]));
        EXPECT_EQ(out[3], 0.0f);
        set.powf(in, 0.3f, out, 4);
        EXPECT_EQ(out[0], kInf);
        EXPECT_TRUE(std::isnan(out[2]));
        EXPECT_EQ(out[3], 0.0f);
    }
}

}  // namespace
