// Branch-free selection for loops the compiler should vectorise across bins
// or samples. `condition ? a : b` over floating-point values stays a branch in
// GCC's vectoriser (it will not evaluate a possibly trapping operation
// unconditionally); selecting on the bits of two values that are both
// computed anyway is taken as it stands. The result is exactly `a` or `b`.
#pragma once

#include <cstdint>

namespace vox {

#define VOX_LANE_INLINE inline __attribute__((always_inline))

// For loops that read or write across the [bin][frame] layout of a spectrum
// block one value at a time: GCC's vectoriser turns them into shuffles of
// whole planes, which cost more than they save.
#if defined(__GNUC__) && !defined(__clang__)
#define VOX_SCALAR_LOOPS __attribute__((noinline, optimize("no-tree-vectorize")))
#else
#define VOX_SCALAR_LOOPS __attribute__((noinline))
#endif

VOX_LANE_INLINE float lane_select(bool condition, float if_true, float if_false) {
    const uint32_t mask = 0u - static_cast<uint32_t>(condition);
    return __builtin_bit_cast(float, (__builtin_bit_cast(uint32_t, if_true) & mask) |
                                         (__builtin_bit_cast(uint32_t, if_false) & ~mask));
}

VOX_LANE_INLINE double lane_select(bool condition, double if_true, double if_false) {
    const uint64_t mask = 0u - static_cast<uint64_t>(condition);
    return __builtin_bit_cast(double, (__builtin_bit_cast(uint64_t, if_true) & mask) |
                                          (__builtin_bit_cast(uint64_t, if_false) & ~mask));
}

}  // namespace vox
