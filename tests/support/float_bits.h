// Bit-level views of floats, for tests that compare results bit for bit.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vox_test {

inline uint32_t bits_of(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

inline float from_bits(uint32_t b) {
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

// The same bits, or both NaN (whose payloads may differ between paths).
inline bool same_value(float a, float b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

}  // namespace vox_test
