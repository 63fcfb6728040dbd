#include "quandel_func.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace vox {
namespace {

float from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// atan(u) ~ u + u z (g0 + z (g1 + z (g2 + z g3))), z = u^2, |u| <= tan(pi/8):
// the Cephes single-precision arctangent coefficients.
const float kTanPi8 = from_bits(0x3ED413CD);
const float kG3 = from_bits(0x3DA4F0D1);
const float kG2 = from_bits(0xBE0E1B85);
const float kG1 = from_bits(0x3E4C925F);
const float kG0 = from_bits(0xBEAAAA2A);
const float kPi4 = from_bits(0x3F490FDB);
const float kPi2 = from_bits(0x3FC90FDB);
const float kPi = from_bits(0x40490FDB);

// tanh through e^(2x) = 2^(2k) (b + P) / (b - P), a rational approximation of
// 2^f on (-1, 1) with k the integer part of x log2(e).
const float kLog2e = from_bits(0x3FB8AA3B);
const float kA1 = from_bits(0x3D009076);
const float kB1 = from_bits(0x3E8D74BD);
constexpr float kTanhSaturation = 22.0f;

float atan_poly(float z) {
    float p = std::fmaf(z, kG3, kG2);
    p = std::fmaf(z, p, kG1);
    return std::fmaf(z, p, kG0);
}

}  // namespace

float quandel_atan2f(float y, float x) {
    const float ay = std::fabs(y);
    const float ax = std::fabs(x);
    const bool swap = ax < ay;  // false when either is NaN
    const float num = swap ? ax : ay;
    const float den = swap ? ay : ax;
    const float t = num / den;  // 0/0 gives NaN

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

float quandel_tanh(float x) {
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
    uint32_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    bits += static_cast<uint32_t>(k) * (1u << 24);
    float big_s;
    std::memcpy(&big_s, &bits, sizeof big_s);
    return (big_s + d) / (big_s - d);
}

}  // namespace vox
