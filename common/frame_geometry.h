// Short-time Fourier geometry shared by all three libraries: 1024 new samples
// plus 384 of history form a 1408-sample span, cut into 8 frames of 512 at a
// hop of 128; each frame has 257 bins. Spectra are kept bin-major
// ([bin][frame]) in planes of 2056 floats ("spectrum blocks").
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vox {

constexpr int kBlockSamples = 1024;                            // new samples per call
constexpr int kHistorySamples = 384;                           // samples kept from the previous call
constexpr int kSpanSamples = kBlockSamples + kHistorySamples;  // 1408
constexpr int kFrameSamples = 512;                             // transform size
constexpr int kHopSamples = 128;
constexpr int kFramesPerBlock = 8;
constexpr int kBins = kFrameSamples / 2 + 1;           // 257
constexpr int kPlaneFloats = kBins * kFramesPerBlock;  // 2056

// The delay of every spectral path: output place q is span place q.
constexpr int kDelaySamples = kHistorySamples;

// One spectrum block: value of bin b, frame f at [b][f].
using SpectrumBlock = float[kBins][kFramesPerBlock];

// 16-bit sample to float: s * 2^-15, exact in single precision.
constexpr float kSampleToFloat = 1.0f / 32768.0f;

// Moves the last 384 samples of a span to its front and appends a new block,
// scaled to [-1, 1). `span` and `previous` may be the same buffer.
inline void advance_span(const float* previous, const int16_t* in, float* span) {
    for (int n = 0; n < kHistorySamples; ++n) span[n] = previous[kBlockSamples + n];
    for (int n = 0; n < kBlockSamples; ++n) span[kHistorySamples + n] = static_cast<float>(in[n]) * kSampleToFloat;
}

// Windows frame `frame` of a span into `frame_buf` (plain products).
inline void window_frame(const float* span, int frame, const float* window, float* frame_buf) {
    const float* src = span + kHopSamples * frame;
    for (int n = 0; n < kFrameSamples; ++n) frame_buf[n] = src[n] * window[n];
}

// Shifts the accumulator one hop left and overlap-adds one synthesised frame,
// windowed again, over its last 512 places (one fused multiply-add each); the
// last hop takes the windowed frame alone.
inline void overlap_add_frame(float* acc, const float* frame_buf, const float* window) {
    constexpr int kShifted = kSpanSamples - kFrameSamples;   // 896
    constexpr int kOverlapEnd = kSpanSamples - kHopSamples;  // 1280
    for (int j = 0; j < kShifted; ++j) acc[j] = acc[j + kHopSamples];
    for (int j = kShifted; j < kOverlapEnd; ++j)
        acc[j] = std::fmaf(frame_buf[j - kShifted], window[j - kShifted], acc[j + kHopSamples]);
    for (int j = kOverlapEnd; j < kSpanSamples; ++j) acc[j] = frame_buf[j - kShifted] * window[j - kShifted];
}

// The same overlap-add for a whole call without moving the accumulator eight
// times: overlap_add_begin moves it once by the 1024 places that the eight
// hops add up to, then overlap_add_at adds frame f (0..7, in order) where it
// ends up, places 128 f .. 128 f + 511. Every place sees the same values and
// the same operations in the same order as with overlap_add_frame: one fused
// multiply-add per frame that overlaps earlier ones (the first 384 samples
// of the frame) and a plain product where the frame is the first to arrive
// (its last 128 samples, which cover what the move left behind).
inline void overlap_add_begin(float* acc) {
    for (int j = 0; j < kHistorySamples; ++j) acc[j] = acc[j + kBlockSamples];
}

inline void overlap_add_at(float* acc, int frame, const float* frame_buf, const float* window) {
    constexpr int kOverlapping = kFrameSamples - kHopSamples;  // 384
    float* dst = acc + kHopSamples * frame;
    for (int n = 0; n < kOverlapping; ++n) dst[n] = std::fmaf(frame_buf[n], window[n], dst[n]);
    for (int n = kOverlapping; n < kFrameSamples; ++n) dst[n] = frame_buf[n] * window[n];
}

}  // namespace vox
