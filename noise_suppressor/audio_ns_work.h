// The noise suppressor's stream: everything that carries the audio from call
// to call in one trivially copyable struct, plus the per-call workspace. The
// designed entry points act on one static instance; the instance API
// (ns_instance.cpp) and the tests make their own.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "frame_geometry.h"
#include "nn_contract.h"
#include "nn_engine.h"
#include "nn_tensors.h"
#include "nn_start_state.h"
#include "quandel_NS_lib.h"
#include "synthesis.h"

namespace vox::ns {

constexpr int kInputCount = contract::kNsInputCount;        // input, h0, c0
constexpr int kFeatureValues = contract::kNsFeatureValues;  // magnitude and phase planes
constexpr float kFeatureScale = contract::kNsFeatureScale;
constexpr float kHiddenScale = contract::kNsHiddenScale;
constexpr float kCellScale = contract::kNsCellScale;
constexpr float kCellRescale = contract::kNsCellRescale;
// Where the 16-bit states saturate, as float values: an infinite float state
// is taken as this (NaN as 0) before it is fed back.
constexpr float kHiddenLimit = 32768.0f / kHiddenScale;  // 1
constexpr float kCellLimit = 32768.0f / kCellScale;      // 1024
constexpr int32_t kRescalePeriod = contract::kNsRescalePeriod;
// The successful-call counter wraps here, the largest multiple of the rescale
// period that int32 holds, so the float path (which never resets it) cannot
// overflow it and the 16-bit schedule stays exact.
constexpr int32_t kCallCounterWrap = (INT32_MAX / kRescalePeriod) * kRescalePeriod;

// The three input descriptors handed to nn_open_raw.
constexpr const NnInputConfig* in_cfg = contract::kNsInputs;

// Overlap-add normaliser: the squared-window sum at every accumulator place,
// rounded to six decimals (1.5 at places 0..1028).
extern const std::array<float, kSpanSamples> weight;

// Stream state, zero at construction except the recurrent states, which start
// from the fixed tables. Only successful calls change it (open and close
// change the engine pointer and the handle).
struct NsStreamState {
    NnEngine* s_nn_top = nullptr;           // engine given to the last open
    uint32_t nn_raw_handle = 0;             // open network; 0: none
    int32_t audio_clac = 0;                 // successful block calls, drives the rescaling
    float g_audio_data[kSpanSamples] = {};  // span of the last successful call
    float outbuffer[kSpanSamples] = {};     // overlap-add accumulator
    float h0_float[kStateValues] = {};      // float path: hidden state
    float c0_float[kStateValues] = {};      // float path: cell state
    int16_t h0[kStateValues] = {};          // 16-bit path: hidden state, Q15
    int16_t c0[kStateValues] = {};          // 16-bit path: cell state, Q5
};
static_assert(std::is_trivially_copyable_v<NsStreamState>, "state snapshots are byte copies");

// Rewritten by every block call; nothing in it carries over. The tensors lent
// to the engine are copies, so an engine that writes into its inputs cannot
// touch the stream state.
struct NsWorkspace {
    Denoise denoise;
    float span[kSpanSamples];
    int16_t features[kFeatureValues];      // "input", 16-bit path
    float features_float[kFeatureValues];  // "input", float path
    int16_t h0[kStateValues];
    int16_t c0[kStateValues];
    float h0_float[kStateValues];
    float c0_float[kStateValues];
    NnTensorRef refs[kInputCount];
    AnalysedFrames analysed;  // the full synthesis's bins
};

class NoiseSuppressor {
public:
    NoiseSuppressor();

    // audio_net_ns_open, audio_net_ns_prcess, audio_net_ns_prcess_float32,
    // audio_net_close: the designed results, failure lines included.
    int open(NnEngine* engine, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5);
    int process(const int16_t* in, int16_t* out, unsigned mix);
    int process_float32(const int16_t* in, int16_t* out, unsigned mix);
    int close();

    // The same four as statuses, printing nothing (the instance API).
    enum class Tensors { int16, float32 };
    NetStatus open_status(NnEngine* engine, const int32_t (&values)[5]);
    NetStatus run_block(Tensors tensors, const int16_t* in, int16_t* out, unsigned mix);
    NetStatus close_status();

    // Back to the state at construction, keeping the engine, the open
    // network and the synthesis.
    void reset();

    NsStreamState state;
    NsWorkspace work;
    // How the mask becomes the output spectrum (synthesis.h): designed or full.
    Synthesis synthesis = Synthesis::designed;
};

// One output sample: the accumulated value divided by its normaliser (taken
// undivided where that is 0) blended with the dry span value in the ratio r,
// truncated toward zero and clamped to -32767..32767. A NaN processed value
// counts as silence, and with r = 0 the processed value is not used at all,
// so mix 0 gives the input whatever the network returned.
int16_t blend_sample(float acc, float window_sum, float dry, float r);

// The blend of a whole block, vectorised: out[n] = blend_sample(acc[n],
// window_sum[n], dry[n], r) for n < 1024, bit for bit.
void blend_block(const float* acc, const float* window_sum, const float* dry, float r, int16_t* out);

// Mask value from a logit: the logistic function, expf in single precision,
// the sum and the division in double.
float logistic(float x);

}  // namespace vox::ns
