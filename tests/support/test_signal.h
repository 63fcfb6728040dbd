// A deterministic, varied test signal: a voiced tone with moving pitch and
// harmonics, noise bursts, silence and full-scale clipping, so recorded
// vectors exercise every path (quiet, loud, saturated, switching).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace vox_test {

// 32-bit linear congruential generator: the same numbers on every platform.
struct Lcg {
    uint32_t state;
    explicit Lcg(uint32_t seed) : state(seed) {}
    uint32_t next() { return state = state * 1664525u + 1013904223u; }
    // Uniform in [-1, 1).
    double uniform() { return static_cast<double>(next() >> 8) / 8388608.0 - 1.0; }
};

// `blocks` blocks of 1024 samples at a nominal 16 kHz, seeded. The sections
// cycle every 32 blocks: voiced tone, tone plus noise, silence, noise alone,
// clipped loud tone.
inline std::vector<int16_t> varied_signal(int blocks, uint32_t seed) {
    constexpr int kBlock = 1024;
    std::vector<int16_t> out(static_cast<size_t>(blocks) * kBlock);
    Lcg rng(seed);
    double phase = 0.0;
    for (size_t n = 0; n < out.size(); ++n) {
        const int block = static_cast<int>(n / kBlock) % 32;
        const double t = static_cast<double>(n) / 16000.0;
        const double pitch = 140.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t);
        phase += 2.0 * M_PI * pitch / 16000.0;
        double voiced = 0.0;
        for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
        double x;
        if (block < 10) x = 0.25 * voiced;
        else if (block < 18) x = 0.2 * voiced + 0.05 * rng.uniform();
        else if (block < 21) x = 0.0;
        else if (block < 27) x = 0.1 * rng.uniform();
        else x = 1.5 * voiced;
        const double scaled = std::floor(x * 32768.0);
        out[n] = static_cast<int16_t>(scaled > 32767 ? 32767 : (scaled < -32768 ? -32768 : scaled));
    }
    return out;
}

// Voiced syllables from the first sample on, `seconds` long at 16 kHz: a
// gliding pitch whose harmonics are shaped by three formants, four
// syllables a second, peak 0.25 of full scale.
inline std::vector<int16_t> speech_like(double seconds) {
    constexpr double kRate = 16000.0;
    std::vector<double> x(static_cast<size_t>(seconds * kRate));
    double phase = 0.0, peak = 0.0;
    for (size_t n = 0; n < x.size(); ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double pitch = 140.0 + 40.0 * std::sin(2.0 * M_PI * 0.7 * t) + 15.0 * std::sin(2.0 * M_PI * 3.1 * t);
        phase += 2.0 * M_PI * pitch / kRate;
        double voiced = 0.0;
        for (int h = 1; h < 40; ++h) {
            const double f = h * pitch;
            const double formants = std::exp(-std::pow((f - 600.0) / 300.0, 2)) +
                                    0.6 * std::exp(-std::pow((f - 1500.0) / 400.0, 2)) +
                                    0.3 * std::exp(-std::pow((f - 2600.0) / 500.0, 2)) + 0.02;
            voiced += formants * std::sin(h * phase) / std::sqrt(static_cast<double>(h));
        }
        x[n] = voiced * 0.5 * (1.0 - std::cos(2.0 * M_PI * 4.0 * t));
        peak = std::max(peak, std::fabs(x[n]));
    }
    std::vector<int16_t> out(x.size());
    for (size_t n = 0; n < x.size(); ++n) out[n] = static_cast<int16_t>(std::lround(0.25 * 32768.0 * x[n] / peak));
    return out;
}

// 64-bit FNV-1a of a byte range, for recording tensors compactly.
inline uint64_t fnv1a(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

}  // namespace vox_test
