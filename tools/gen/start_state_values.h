// The recurrent network's starting state tables, made deterministically.
//
// The trained network that produced the real starting state is not part of
// this system; what the libraries rely on is a fixed, plausible state with a
// few pinned properties: each table's minimum and maximum, its first and last
// four entries and, for the 16-bit cell state, exactly ten zeros. Everything
// else is drawn here from a seeded 64-bit generator and shaped like an LSTM
// state: the hidden state is a soft-saturated value in (-1, 1), the cell state
// a bell-shaped value skewed slightly positive.
//
// Only integer arithmetic is used (the float tables are made in millionths and
// printed with six decimals), so the tables come out the same on every
// machine. tools/gen/gen_start_state.cpp prints them as C++ sources; the test
// StartState.TablesMatchTheirGenerator checks the checked-in tables against
// this header.
#pragma once

#include <array>
#include <cstdint>

namespace vox_gen {

constexpr int kStateEntries = 384;

struct StateTables {
    std::array<int32_t, kStateEntries> h0;        // Q15 integers
    std::array<int32_t, kStateEntries> c0;        // Q5 integers
    std::array<int32_t, kStateEntries> h0_float;  // millionths
    std::array<int32_t, kStateEntries> c0_float;  // millionths
};

// What the tables must show; also what the tests check.
struct TableSpec {
    int32_t min, max;
    int32_t first[4], last[4];
};
constexpr TableSpec kH0Spec{-32616, 32717, {28644, 27775, -8211, -14217}, {-5702, 18157, -5952, -7683}};
constexpr TableSpec kC0Spec{-50, 66, {5, 13, 20, 15}, {-12, 26, 8, -4}};
constexpr int kC0Zeros = 10;
constexpr TableSpec kH0FloatSpec{-995316,
                                 995978,
                                 {847996, 615594, -159187, -105850},
                                 {514554, 668427, 271549, -105013}};
constexpr TableSpec kC0FloatSpec{-999349,
                                 995567,
                                 {-302298, 366721, -477022, 448962},
                                 {-200293, 216817, -477322, 392212}};

namespace detail {

struct SplitMix64 {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform integer in [-range, range].
    int64_t symmetric(int64_t range) {
        return static_cast<int64_t>(next() % static_cast<uint64_t>(2 * range + 1)) - range;
    }
    // Uniform index in [lo, hi).
    int index(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo)); }
};

// Sum of three uniforms on [-scale, scale]: bell-shaped, bounded by 3 * scale.
inline int64_t bell(SplitMix64& rng, int64_t scale) {
    return rng.symmetric(scale) + rng.symmetric(scale) + rng.symmetric(scale);
}

// Soft saturation x / (1 + |x|) of a fixed-point value with `one` as 1.0,
// rounded to the nearest integer, halves away from zero.
inline int64_t soft_saturate(int64_t x, int64_t one) {
    const int64_t magnitude = x < 0 ? -x : x;
    const int64_t numerator = 2 * x * one;
    const int64_t denominator = 2 * (one + magnitude);
    const int64_t q = (numerator + (x < 0 ? -(denominator / 2) : denominator / 2)) / denominator;
    return q;
}

inline int64_t clamp_open(int64_t v, const TableSpec& spec) {
    if (v <= spec.min) return spec.min + 1;
    if (v >= spec.max) return spec.max - 1;
    return v;
}

// Places the minimum and the maximum once each at free positions (not among
// the pinned first and last four), then writes the pinned entries.
inline void pin(std::array<int32_t, kStateEntries>& table, const TableSpec& spec, SplitMix64& rng) {
    const int at_min = rng.index(4, kStateEntries - 4);
    int at_max = rng.index(4, kStateEntries - 4);
    while (at_max == at_min) at_max = rng.index(4, kStateEntries - 4);
    table[at_min] = spec.min;
    table[at_max] = spec.max;
    for (int i = 0; i < 4; ++i) {
        table[i] = spec.first[i];
        table[kStateEntries - 4 + i] = spec.last[i];
    }
}

// Hidden state: soft-saturated bell values in (-one, one).
inline void make_hidden(std::array<int32_t, kStateEntries>& table, const TableSpec& spec, int64_t one, uint64_t seed) {
    SplitMix64 rng{seed};
    for (auto& v : table) v = static_cast<int32_t>(clamp_open(soft_saturate(bell(rng, 2 * one), one), spec));
    pin(table, spec, rng);
}

// Cell state: bell values with a small positive offset, kept inside the range.
inline void make_cell(std::array<int32_t, kStateEntries>& table, const TableSpec& spec, int64_t scale, int64_t offset,
                      uint64_t seed) {
    SplitMix64 rng{seed};
    for (auto& v : table) v = static_cast<int32_t>(clamp_open(bell(rng, scale) + offset, spec));
    pin(table, spec, rng);
}

}  // namespace detail

inline StateTables make_start_state() {
    using namespace detail;
    StateTables t{};
    make_hidden(t.h0, kH0Spec, 32768, 0x6830'5131'3568'3001ull);
    make_hidden(t.h0_float, kH0FloatSpec, 1000000, 0x6830'666c'6f61'7401ull);
    make_cell(t.c0_float, kC0FloatSpec, 330000, 0, 0x6330'666c'6f61'7401ull);

    // The 16-bit cell state has exactly kC0Zeros zeros: drawn zeros are moved
    // to +-1, then kC0Zeros free positions are set to zero.
    make_cell(t.c0, kC0Spec, 20, 3, 0x6330'5135'0000'0001ull);
    SplitMix64 rng{0x7a65'726f'7330'0001ull};
    for (int i = 4; i < kStateEntries - 4; ++i)
        if (t.c0[i] == 0) t.c0[i] = (rng.next() & 1) ? 1 : -1;
    int zeros = 0;
    while (zeros < kC0Zeros) {
        const int i = rng.index(4, kStateEntries - 4);
        if (t.c0[i] == 0 || t.c0[i] == kC0Spec.min || t.c0[i] == kC0Spec.max) continue;
        t.c0[i] = 0;
        ++zeros;
    }
    return t;
}

}  // namespace vox_gen
