// The fast build (VOX_FAST_MATH_SLEEF, compile definition VOX_FAST_MATH)
// takes the network libraries' C-library functions from SLEEF, within 1 ULP
// of the exact values: checks of values that come through those functions
// compare bits in the exact build and allow a few units in the last place in
// the fast build.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vox_test {

#ifdef VOX_FAST_MATH
constexpr bool kFastMath = true;
#else
constexpr bool kFastMath = false;
#endif

// Distance in units in the last place between two floats of the same sign
// (across zero, the sum of both distances from it); NaN is 0 from NaN only.
inline int64_t ulps_between(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 0 : INT64_MAX;
    auto ordered = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, sizeof i);
        return i < 0 ? static_cast<int64_t>(INT32_MIN) - i : static_cast<int64_t>(i);
    };
    return std::llabs(ordered(a) - ordered(b));
}

// Bit for bit (NaN for NaN) in the exact build; within `fast_ulps` units in
// the last place in the fast build.
inline testing::AssertionResult same_or_within_ulps(float actual, float expected, int64_t fast_ulps) {
    const int64_t apart = ulps_between(actual, expected);
    const bool same_bits =
        std::memcmp(&actual, &expected, sizeof actual) == 0 || (std::isnan(actual) && std::isnan(expected));
    if (kFastMath ? apart <= fast_ulps : same_bits) return testing::AssertionSuccess();
    return testing::AssertionFailure() << actual << " against " << expected << " (" << apart << " ulps apart"
                                       << (kFastMath ? "" : ", the exact build compares bits") << ")";
}

}  // namespace vox_test
