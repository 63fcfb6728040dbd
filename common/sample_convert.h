// Float-to-integer conversions that are defined for every input. Converting a
// NaN or an out-of-range value to an integer type is undefined behaviour in
// C++; these give NaN -> 0 and saturate everything else at the stated limits.
#pragma once

#include <cmath>
#include <cstdint>

#include "lane_select.h"

namespace vox {

// Nearest integer to x (halves away from zero, as lroundf), saturated to int16;
// NaN gives 0. Written without branches or a C-library call so that loops
// over a tensor vectorise: the clamped value has at most 16 integer bits, so
// its truncation and its fraction f are exact, and so is 2f, whose truncation
// is the step away from zero that a fraction of at least one half takes.
inline int16_t round_to_int16(float x) {
    float c = lane_select(x > 32767.0f, 32767.0f, x);
    c = lane_select(c < -32768.0f, -32768.0f, c);
    c = lane_select(c == c, c, 0.0f);
    const int32_t whole = static_cast<int32_t>(c);
    const float fraction = c - static_cast<float>(whole);
    return static_cast<int16_t>(whole + static_cast<int32_t>(fraction + fraction));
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
