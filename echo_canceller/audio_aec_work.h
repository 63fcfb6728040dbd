// The echo canceller's stream: everything that carries the audio from call to
// call in one trivially copyable struct, plus the per-call workspace. The
// designed entry points act on one static instance; the instance API
// (aec_instance.cpp) and the tests make their own.
#pragma once

#include <cstdint>
#include <type_traits>

#include "frame_geometry.h"
#include "nn_contract.h"
#include "nn_engine.h"
#include "nn_tensors.h"
#include "nn_start_state.h"
#include "quandel_AEC_lib.h"

namespace vox {

constexpr int kInputCount = contract::kAecInputCount;        // mic, lpb, h0, c0
constexpr int kFeatureValues = contract::kAecFeatureValues;  // per signal
constexpr float kFeatureScale = contract::kAecFeatureScale;
constexpr float kHiddenScale = contract::kAecHiddenScale;
constexpr float kCellScale = contract::kAecCellScale;
constexpr float kCellRescale = contract::kAecCellRescale;  // every kRescalePeriod-th call
constexpr int32_t kRescalePeriod = contract::kAecRescalePeriod;
static_assert(kFeaturePlanes == contract::kAecFeaturePlanes, "the planes the network gets");
// The successful-call counter wraps here, the largest multiple of the rescale
// period that int32 holds, so it never overflows and the schedule stays exact.
constexpr int32_t kCallCounterWrap = (INT32_MAX / kRescalePeriod) * kRescalePeriod;

// The four input descriptors handed to nn_open_raw.
constexpr const NnInputConfig* in_cfg = contract::kAecInputs;

// Stream state. Zero-initialised except the recurrent state, which starts
// from the shared tables. Only successful calls change it.
struct AecStreamState {
    NnEngine* s_nn_top = nullptr;            // engine given to the last open
    uint32_t nn_raw_handle = 0;              // open network; 0: none
    int32_t audio_clac = 0;                  // successful block calls, modulo kCallCounterWrap
    float g_audio_input[kSpanSamples] = {};  // microphone span of the last successful call
    float g_audio_lb[kSpanSamples] = {};     // reference span of the last successful call
    float outbuffer[kSpanSamples] = {};      // overlap-add accumulator
    float weight[kSpanSamples] = {};         // squared synthesis windows per position
    int16_t h0[kStateValues] = {};           // hidden state, value * 32767
    int16_t c0[kStateValues] = {};           // cell state, value * 16
};
static_assert(std::is_trivially_copyable_v<AecStreamState>, "state snapshots are byte copies");

// Rewritten by every block call; nothing in it carries over.
struct AecWorkspace {
    AEC aec;
    float mic_span[kSpanSamples];
    float ref_span[kSpanSamples];
    int16_t mic[kFeatureValues];  // engine input "mic"
    int16_t lpb[kFeatureValues];  // engine input "lpb"
    int16_t h0[kStateValues];     // engine input "h0", a copy of the state
    int16_t c0[kStateValues];     // engine input "c0", a copy of the state
    NnTensorRef refs[kInputCount];
};

class EchoCanceller {
public:
    EchoCanceller();

    // audio_net_aec_open, audio_net_aec_prcess, audio_net_aec_close: the
    // designed results, failure lines included.
    int open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5);
    int process(const int16_t* mic_in, const int16_t* ref_in, int16_t* out);
    int close();

    // The same three as statuses, printing nothing (the instance API).
    NetStatus open_status(NnEngine* engine, const int32_t (&host)[5]);
    NetStatus run_block(const int16_t* mic_in, const int16_t* ref_in, int16_t* out);
    NetStatus close_status();

    // Back to the state at construction, keeping the engine and the open
    // network.
    void reset();

    AecStreamState state;
    AecWorkspace work;
};

// One output sample from an accumulated value and its window sum: the value
// divided by the sum (taken undivided where the sum is 0), times 32768,
// truncated toward zero and clamped to -32767..32767; NaN gives 0.
int16_t output_sample(float acc, float weight);

// The output of a whole block, vectorised: out[n] = output_sample(acc[n],
// weight[n]) for n < 1024, bit for bit.
void output_block(const float* acc, const float* weight, int16_t* out);

}  // namespace vox
