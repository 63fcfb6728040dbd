// The tensor contract between the two network libraries and any engine: the
// descriptors each library opens its network with, the fixed-point scales of
// its 16-bit tensors, when it rescales the cell state, the byte sizes of its
// tensors, and what the noise suppressor's magnitude feature is made of. The
// libraries, the engines, the bench and the evaluation include this header;
// train/libtables.py reads it. For that reader every value below is a literal
// or an expression of the names above it (with scale_of), one per line.
#pragma once

#include <cstdint>

#include "frame_geometry.h"
#include "nn_engine.h"

namespace vox::contract {

// 2^bits: the scale of a fixed-point value with `bits` fractional bits.
constexpr float scale_of(int bits) { return static_cast<float>(1 << bits); }

// The recurrent state of both networks: 2 layers of 192 units.
constexpr int kLayers = 2;
constexpr int kHidden = 192;
constexpr int kStateValues = kLayers * kHidden;  // 384
constexpr int kInt16Bytes = 2;
constexpr int kFloat32Bytes = 4;
static_assert(sizeof(float) == kFloat32Bytes && sizeof(int16_t) == kInt16Bytes, "tensor element sizes");

// Noise suppressor: inputs "input" (magnitude and phase planes), "h0", "c0".
// The 16-bit path rescales the cell state it keeps (divides it by 1024) in
// the call after which its successful-call counter would reach the period,
// and then restarts the counter at 0: calls 125, 249, 373, ... The float path
// keeps its states as floats and never rescales.
constexpr int kNsFeaturePlanes = 2;
constexpr int kNsFeatureFracBits = 13;
constexpr int kNsHiddenFracBits = 15;
constexpr int kNsCellFracBits = 5;
constexpr float kNsFeatureScale = scale_of(kNsFeatureFracBits);  // 8192
constexpr float kNsHiddenScale = scale_of(kNsHiddenFracBits);    // 32768
constexpr float kNsCellScale = scale_of(kNsCellFracBits);        // 32
constexpr int kNsCellRescaleDivisor = 1024;
constexpr float kNsCellRescale = kNsCellScale / kNsCellRescaleDivisor;  // 1/32
constexpr int32_t kNsRescalePeriod = 125;
constexpr int kNsFeatureValues = kNsFeaturePlanes * kPlaneFloats;             // 4112
constexpr int32_t kNsFeatureBytesInt16 = kNsFeatureValues * kInt16Bytes;      // 8224
constexpr int32_t kNsFeatureBytesFloat32 = kNsFeatureValues * kFloat32Bytes;  // 16448

// The magnitude feature: (gain[b] * log1p(|X|) / kNsMagNorm)^kNsMagPower, the
// gain by band of bins (both ends included). Written in double; the library
// computes in float (each value rounds to the float of the same decimal).
struct GainBand {
    int first_bin, last_bin;
    double gain;
};
constexpr double kNsMagNorm = 1.35;
constexpr double kNsMagPower = 0.3;
constexpr GainBand kNsGainBands[] = {
    {0, 2, 1.0},           {3, 5, 1.0701754},     {6, 8, 1.1824561},     {9, 11, 1.2877192},   {12, 137, 1.4},
    {138, 165, 1.3228071}, {166, 199, 1.2385964}, {200, 240, 1.1614035}, {241, 256, 1.077193},
};

// Echo canceller: inputs "mic" and "lpb" (three feature planes each), "h0",
// "c0". Its hidden state is scaled by 32767, not by the 2^15 its descriptor
// names; the cell state is divided by 2048 in every call whose number
// (counted from 1, never restarted) is a multiple of the period.
constexpr int kAecFeaturePlanes = 3;
constexpr int kAecFeatureFracBits = 14;
constexpr int kAecHiddenFracBits = 15;
constexpr int kAecCellFracBits = 4;
constexpr float kAecFeatureScale = scale_of(kAecFeatureFracBits);  // 16384
constexpr float kAecHiddenScale = 32767.0f;
constexpr float kAecCellScale = scale_of(kAecCellFracBits);  // 16
constexpr int kAecCellRescaleDivisor = 2048;
constexpr float kAecCellRescale = kAecCellScale / kAecCellRescaleDivisor;  // 1/128
constexpr int32_t kAecRescalePeriod = 250;
constexpr int kAecFeatureValues = kAecFeaturePlanes * kPlaneFloats;    // 6168 per signal
constexpr int32_t kAecFeatureBytes = kAecFeatureValues * kInt16Bytes;  // 12336
constexpr int32_t kStateBytesInt16 = kStateValues * kInt16Bytes;       // 768
constexpr int32_t kStateBytesFloat32 = kStateValues * kFloat32Bytes;   // 1536

// Descriptor of a spectral input: dims 8, 257, planes, 1 (frames fastest).
constexpr NnInputConfig spectrum_input(const char* name, int32_t planes, int32_t frac_bits) {
    NnInputConfig config{};  // the name zero-filled behind its terminator
    for (int i = 0; name[i] != '\0'; ++i) config.name[i] = name[i];
    config.dims[0] = kFramesPerBlock;
    config.dims[1] = kBins;
    config.dims[2] = planes;
    config.dims[3] = 1;
    config.param_a = 16;
    config.param_b = 16;
    config.frac_bits = frac_bits;
    config.param_c = 1;
    return config;
}

// Descriptor of a recurrent state: dims 1, 192, 1, 2.
constexpr NnInputConfig state_input(const char* name, int32_t frac_bits) {
    NnInputConfig config{};
    for (int i = 0; name[i] != '\0'; ++i) config.name[i] = name[i];
    config.dims[0] = 1;
    config.dims[1] = kHidden;
    config.dims[2] = 1;
    config.dims[3] = kLayers;
    config.param_a = 16;
    config.param_b = 2;
    config.frac_bits = frac_bits;
    config.param_c = 1;
    return config;
}

// What each library hands to nn_open_raw, in this order.
constexpr int kNsInputCount = 3;
constexpr int kAecInputCount = 4;
inline constexpr NnInputConfig kNsInputs[kNsInputCount] = {
    spectrum_input("input", kNsFeaturePlanes, kNsFeatureFracBits),
    state_input("h0", kNsHiddenFracBits),
    state_input("c0", kNsCellFracBits),
};
inline constexpr NnInputConfig kAecInputs[kAecInputCount] = {
    spectrum_input("mic", kAecFeaturePlanes, kAecFeatureFracBits),
    spectrum_input("lpb", kAecFeaturePlanes, kAecFeatureFracBits),
    state_input("h0", kAecHiddenFracBits),
    state_input("c0", kAecCellFracBits),
};

}  // namespace vox::contract
