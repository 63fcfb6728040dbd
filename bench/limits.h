// The limit of every path: the arithmetic the design makes unavoidable, done
// the cheapest way that still gives the library's bits. Each limit is a
// complete block function with a stream state of its own; vox_bench checks
// at start-up that it reproduces the library's output block for block, then
// times it next to the library.
//
// What a limit keeps: the same FFTW plans through audiofft::AudioFFT, every
// single-precision step and every C-library call the design makes per bin and
// frame (log1pf, powf, pow, expm1f, cosf, sinf, expf; GCC merges a cosf and a
// sinf of one value into one sincosf, which gives the same bits), each sum in
// its order, the fused steps as single instructions where the CPU has them.
// The fast approximations run in the vectorised batch forms of quandel_func,
// each step of a frame runs over all its bins before the next (the C-library
// calls of a step are independent and overlap in the processor), the rest of
// the arithmetic in vectorised loops. What a limit drops: work
// whose result is never observed (clearing buffers that are overwritten,
// copies between equal buffers, the accumulator's shift by one hop per frame,
// which it replaces by writing each frame at its final place), and it merges
// passes over the same data.
#pragma once

#include <cstdint>

#include "audio_fft.h"
#include "frame_geometry.h"
#include "nn_contract.h"
#include "nn_engine.h"

namespace vox_bench {

constexpr int kBlock = vox::kBlockSamples;
constexpr int kSpan = vox::kSpanSamples;
constexpr int kBins = vox::kBins;
constexpr int kPlane = vox::kPlaneFloats;
constexpr int kState = vox::contract::kStateValues;

enum class Voice { robot, joker, uncle, passthrough };

// ---------------------------------------------------------------- voice changer

struct VcLimit {
    VcLimit();
    void process(const int16_t* in, int16_t* out, Voice voice);

    // Stream state (as the library's).
    float span[kSpan] = {};
    float acc[kSpan] = {};
    float in_buffer[1596] = {};
    float ola[1312] = {};
    float ola_plain[1312] = {};
    float ideal[288] = {};
    float last_candidate[288] = {};  // the library's exported calculate_overlap

    // Tables, made once.
    float i_hann_win[288];
    int16_t interp_index[kBlock];  // j of output sample i
    float interp_w0[kBlock];       // xp[j] - x
    float interp_w1[kBlock];       // x - xp[j - 1]
    int16_t joker_source[kBins];   // trunc(j / 1.6f)
    float joker_gain[kBins];

    // Workspace.
    audiofft::AudioFFT fft;
    alignas(32) float planes[2][kPlane];
    alignas(32) float frame[512];
    alignas(32) float re[kBins + 7];
    alignas(32) float im[kBins + 7];
    alignas(32) float compressed[576];
    alignas(32) float shifted[kBlock];
};

// ---------------------------------------------------------------- noise suppressor

struct NsLimit {
    NsLimit();
    // The 16-bit and the float tensor path of audio_net_ns_prcess(_float32).
    int process(const int16_t* in, int16_t* out, unsigned mix, bool float_path);

    NnEngine* engine = nullptr;
    uint32_t handle = 1;
    int32_t counter = 0;
    float history[kSpan] = {};
    float acc[kSpan] = {};
    int16_t h0[kState] = {}, c0[kState] = {};
    float h0_float[kState] = {}, c0_float[kState] = {};

    float bin_gain[kBins];
    audiofft::AudioFFT fft;
    alignas(32) float span[kSpan];
    alignas(32) float magnitude[kPlane];
    alignas(32) float phase[kPlane];
    alignas(32) float mask[kPlane];
    alignas(32) float frame[512];
    alignas(32) float re[kBins + 7];
    alignas(32) float im[kBins + 7];
    alignas(32) float scratch[kBins + 7];
    alignas(32) float scratch2[kBins + 7];
    alignas(32) int16_t features[2 * kPlane];
    alignas(32) float features_float[2 * kPlane];
    int16_t h0_in[kState], c0_in[kState];
    float h0_float_in[kState], c0_float_in[kState];
    NnTensorRef refs[3];
};

// ---------------------------------------------------------------- echo canceller

struct AecLimit {
    AecLimit();
    int process(const int16_t* mic_in, const int16_t* ref_in, int16_t* out);

    NnEngine* engine = nullptr;
    uint32_t handle = 1;
    int32_t counter = 0;
    float mic_history[kSpan] = {};
    float ref_history[kSpan] = {};
    float acc[kSpan] = {};
    float weight[kSpan] = {};
    int16_t h0[kState] = {}, c0[kState] = {};

    audiofft::AudioFFT fft;
    alignas(32) float mic_span[kSpan];
    alignas(32) float ref_span[kSpan];
    alignas(32) float mic_planes[6][kPlane];  // re, im, mag, then the three masks
    alignas(32) float ref_planes[3][kPlane];
    alignas(32) float frame[512];
    alignas(32) float re[kBins + 7];
    alignas(32) float im[kBins + 7];
    alignas(32) float scratch[kBins + 7];
    alignas(32) float cos_phi[kBins + 7];
    alignas(32) float sin_phi[kBins + 7];
    alignas(32) float compressed[3 * kPlane];
    alignas(32) int16_t mic[3 * kPlane];
    alignas(32) int16_t lpb[3 * kPlane];
    NnTensorRef refs[4];
};

}  // namespace vox_bench
