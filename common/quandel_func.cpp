#include "quandel_func.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "fma_clones.h"
#include "lane_select.h"

namespace vox {
namespace {

// atan(u) ~ u + u z (g0 + z (g1 + z (g2 + z g3))), z = u^2, |u| <= tan(pi/8):
// the Cephes single-precision arctangent coefficients.
constexpr float kTanPi8 = __builtin_bit_cast(float, 0x3ED413CDu);
constexpr float kG3 = __builtin_bit_cast(float, 0x3DA4F0D1u);
constexpr float kG2 = __builtin_bit_cast(float, 0xBE0E1B85u);
constexpr float kG1 = __builtin_bit_cast(float, 0x3E4C925Fu);
constexpr float kG0 = __builtin_bit_cast(float, 0xBEAAAA2Au);
constexpr float kPi4 = __builtin_bit_cast(float, 0x3F490FDBu);
constexpr float kPi2 = __builtin_bit_cast(float, 0x3FC90FDBu);
constexpr float kPi = __builtin_bit_cast(float, 0x40490FDBu);

// tanh through e^(2x) = 2^(2k) (b + P) / (b - P), a rational approximation of
// 2^f on (-1, 1) with k the integer part of x log2(e).
constexpr float kLog2e = __builtin_bit_cast(float, 0x3FB8AA3Bu);
constexpr float kA1 = __builtin_bit_cast(float, 0x3D009076u);
constexpr float kB1 = __builtin_bit_cast(float, 0x3E8D74BDu);
constexpr float kTanhSaturation = 22.0f;

#define QUANDEL_INLINE VOX_LANE_INLINE

QUANDEL_INLINE float atan_poly(float z) {
    float p = std::fmaf(z, kG3, kG2);
    p = std::fmaf(z, p, kG1);
    return std::fmaf(z, p, kG0);
}

// The steps exactly as stated, with a branch per case.
QUANDEL_INLINE float atan2_steps(float y, float x) {
    const float ay = std::fabs(y);
    const float ax = std::fabs(x);
    const bool swap = ax < ay;  // false when either is NaN
    const float num = swap ? ax : ay;
    const float den = swap ? ay : ax;
    // 0/0 would give NaN, and then y = 0 gives r = 0 whatever t is; dividing
    // by 1 instead gives the same result without raising the invalid
    // operation a host may trap.
    const float t = num / (den == 0.0f ? 1.0f : den);

    float r;
    if (t > kTanPi8) {
        const float u = (t - 1.0f) / (t + 1.0f);
        const float z = u * u;
        const float q = z * atan_poly(z);
        r = std::fmaf(u, q, u);
        r = r + kPi4;
    } else if (y == 0.0f) {
        r = 0.0f;
    } else {
        const float z = t * t;
        const float q = atan_poly(z) * z;
        r = std::fmaf(q, t, t);
    }
    if (swap) r = kPi2 - r;
    if (x < 0.0f) r = kPi - r;
    if (y < 0.0f) r = -r;
    return r;
}

QUANDEL_INLINE float tanh_steps(float x) {
    if (x < -kTanhSaturation) return -1.0f;
    if (x > kTanhSaturation) return 1.0f;
    const float v = x * kLog2e;
    // Truncation toward zero; a NaN gives k = 0 (converting NaN is undefined).
    const int32_t k = std::isnan(v) ? 0 : static_cast<int32_t>(v);
    const float f = v - static_cast<float>(k);
    const float f2 = f * f;
    const float a = f2 * kA1;
    const float b = std::fmaf(f2, kB1, kLog2e);
    const float p = std::fmaf(a, f, f);
    const float s = b + p;
    const float d = p - b;
    // s * 2^(2k): add 2k to the exponent field; |k| <= 31 keeps it normal.
    const uint32_t bits = __builtin_bit_cast(uint32_t, s) + static_cast<uint32_t>(k) * (1u << 24);
    const float big_s = __builtin_bit_cast(float, bits);
    return (big_s + d) / (big_s - d);
}

#if defined(__x86_64__) || defined(__i386__)
// The same steps without branches, for loops the compiler vectorises: every
// case is computed and the one the steps take is selected, so each selected
// value has gone through exactly the operations above. The cases not taken
// are computed on values that neither overflow nor divide by zero, so a host
// that traps floating-point exceptions sees no more of them than the steps
// raise.
// The selection is on the bits (lane_select.h).
QUANDEL_INLINE float atan2_lane(float y, float x) {
    const float ay = std::fabs(y);
    const float ax = std::fabs(x);
    const bool swap = ax < ay;
    const float num = lane_select(swap, ax, ay);
    const float den = lane_select(swap, ay, ax);
    const float t = num / lane_select(den == 0.0f, 1.0f, den);

    const float u = (t - 1.0f) / (t + 1.0f);
    const float zu = u * u;
    const float reduced = std::fmaf(u, zu * atan_poly(zu), u) + kPi4;
    const float zt = t * t;
    const float series = std::fmaf(atan_poly(zt) * zt, t, t);
    float r = lane_select(t > kTanPi8, reduced, lane_select(y == 0.0f, 0.0f, series));
    r = lane_select(swap, kPi2 - r, r);
    r = lane_select(x < 0.0f, kPi - r, r);
    return lane_select(y < 0.0f, -r, r);
}

QUANDEL_INLINE float tanh_lane(float x) {
    // Saturated lanes are computed at the bound (and then replaced by +-1),
    // so that no lane overflows; NaN stays NaN and takes k = 0.
    float bounded = lane_select(x > kTanhSaturation, kTanhSaturation, x);
    bounded = lane_select(bounded < -kTanhSaturation, -kTanhSaturation, bounded);
    const float v = bounded * kLog2e;
    const int32_t k = static_cast<int32_t>(lane_select(v == v, v, 0.0f));
    const float f = v - static_cast<float>(k);
    const float f2 = f * f;
    const float a = f2 * kA1;
    const float b = std::fmaf(f2, kB1, kLog2e);
    const float p = std::fmaf(a, f, f);
    const float s = b + p;
    const float d = p - b;
    const uint32_t bits = __builtin_bit_cast(uint32_t, s) + static_cast<uint32_t>(k) * (1u << 24);
    const float big_s = __builtin_bit_cast(float, bits);
    const float r = (big_s + d) / (big_s - d);
    return lane_select(x < -kTanhSaturation, -1.0f, lane_select(x > kTanhSaturation, 1.0f, r));
}
#else
// Without vector units for these loops the branches are cheaper.
QUANDEL_INLINE float atan2_lane(float y, float x) { return atan2_steps(y, x); }
QUANDEL_INLINE float tanh_lane(float x) { return tanh_steps(x); }
#endif

}  // namespace

float quandel_atan2f(float y, float x) { return atan2_steps(y, x); }

float quandel_tanh(float x) { return tanh_steps(x); }

VOX_FMA_CLONES void quandel_atan2f_n(const float* __restrict y, const float* __restrict x, float* __restrict out,
                                     int n) {
    for (int i = 0; i < n; ++i) out[i] = atan2_lane(y[i], x[i]);
}

VOX_FMA_CLONES void quandel_tanh_n(const float* __restrict x, float* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = tanh_lane(x[i]);
}

}  // namespace vox
