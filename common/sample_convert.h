// Float-to-integer conversions that are defined for every input. Converting a
// NaN or an out-of-range value to an integer type is undefined behaviour in
// C++; these give NaN -> 0 and saturate everything else at the stated limits.
#pragma once

#include <cmath>
#include <cstdint>

namespace vox {

// Nearest integer to x (halves away from zero, as lroundf), saturated to int16.
inline int16_t round_to_int16(float x) {
    if (std::isnan(x)) return 0;
    if (x >= 32767.5f) return 32767;
    if (x <= -32768.5f) return -32768;
    return static_cast<int16_t>(std::lroundf(x));
}

// x truncated toward zero, saturated to [lo, hi]; NaN gives 0. The bounds are
// checked on x itself, so the cast only ever sees an in-range value.
template <typename Real>
inline int16_t trunc_to_int16(Real x, int lo, int hi) {
    if (std::isnan(x)) return 0;
    if (x >= static_cast<Real>(hi)) return static_cast<int16_t>(hi);
    if (x <= static_cast<Real>(lo)) return static_cast<int16_t>(lo);
    return static_cast<int16_t>(static_cast<int32_t>(x));
}

}  // namespace vox
