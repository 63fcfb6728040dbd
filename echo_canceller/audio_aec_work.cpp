#include "audio_aec_work.h"

#include <cmath>
#include <cstring>

#include "echo_canceller.h"
#include "export.h"
#include "fail_report.h"
#include "nn_tensors.h"
#include "fma_clones.h"
#include "lane_select.h"
#ifdef VOX_FAST_MATH
#include "sleef_math.h"
#endif
#include "sample_convert.h"

namespace vox {

static_assert(AEC_BLOCK_SAMPLES == kBlockSamples, "public block size");
static_assert(AEC_DELAY_SAMPLES == kDelaySamples, "public delay");
static_assert(kFeatureValues == 6168, "three planes of 257 x 8");
// No padding, so two snapshots of the same state compare equal byte for byte.
static_assert(sizeof(AecStreamState) == sizeof(NnEngine*) + 2 * sizeof(int32_t) + 4 * sizeof(float) * kSpanSamples +
                                            2 * sizeof(int16_t) * kStateValues,
              "stream state without padding");

namespace {

// Report places, one per failure.
constexpr int kPlaceNoEngine = 205;
constexpr int kPlaceOpenRaw = 211;
constexpr int kPlaceInitRaw = 218;
constexpr int kPlaceProcessNotOpen = 239;
constexpr int kPlaceForward = 281;
constexpr int kPlaceCloseNotOpen = 354;

constexpr NetworkReports kReports = {"audio_net_aec_open", kPlaceNoEngine,        kPlaceOpenRaw,
                                     kPlaceInitRaw,        "audio_net_aec_close", kPlaceCloseNotOpen};

}  // namespace

int16_t output_sample(float acc, float weight) {
    const float v = weight != 0.0f ? acc / weight : acc;
    return trunc_to_int16(static_cast<double>(v) * 32768.0, -32767, 32767);
}

// output_sample without branches: the product is clamped (NaN to 0) before
// the truncating conversion, which then sees the same in-range value.
VOX_FMA_CLONES void output_block(const float* __restrict acc, const float* __restrict weight, int16_t* __restrict out) {
    for (int n = 0; n < kBlockSamples; ++n) {
        // Divided by 1 where the sum is 0: the same value, without the
        // division by zero a host may trap.
        const float v = acc[n] / lane_select(weight[n] != 0.0f, weight[n], 1.0f);
        const double s = static_cast<double>(v) * 32768.0;
        double c = lane_select(s > 32767.0, 32767.0, s);
        c = lane_select(c < -32767.0, -32767.0, c);
        c = lane_select(c == c, c, 0.0);
        out[n] = static_cast<int16_t>(static_cast<int32_t>(c));
    }
}

namespace {

// The load-time recurrent state.
void set_start_state(AecStreamState& state) {
    std::memcpy(state.h0, kStartH0, sizeof state.h0);
    std::memcpy(state.c0, kStartC0, sizeof state.c0);
}

}  // namespace

EchoCanceller::EchoCanceller() { set_start_state(state); }

void EchoCanceller::reset() { reset_keeping_network(state, set_start_state); }

NetStatus EchoCanceller::open_status(NnEngine* engine, const int32_t (&host)[5]) {
    return open_network(state.s_nn_top, state.nn_raw_handle, engine, kInputCount, in_cfg, host);
}

NetStatus EchoCanceller::close_status() { return close_network(state.s_nn_top, state.nn_raw_handle); }

int EchoCanceller::open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4, int32_t host5) {
    return report_open(open_status(engine, {host1, host2, host3, host4, host5}), kReports);
}

int EchoCanceller::close() { return report_close(close_status(), kReports); }

int EchoCanceller::process(const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    static constexpr const char* kFunction = "audio_net_aec_prcess";
    switch (run_block(mic_in, ref_in, out)) {
        case NetStatus::ok: return 0;
        case NetStatus::not_open: report_failure(kFunction, kPlaceProcessNotOpen, "not inited"); break;
        default: report_failure(kFunction, kPlaceForward, "nn_t fail"); break;
    }
    return -1;
}

NetStatus EchoCanceller::run_block(const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    AEC& aec = work.aec;
    aec.reset();
    if (state.nn_raw_handle == 0) return NetStatus::not_open;

    // Both inputs are read in full here, so `out` may be either of them.
    advance_span(state.g_audio_input, mic_in, work.mic_span);
    advance_span(state.g_audio_lb, ref_in, work.ref_span);
    aec.preprocess(work.mic_span, work.ref_span);

    const float* mic_features = &aec.mic_feat[kPlaneFeatRe][0][0];
    const float* lpb_features = &aec.lpb_feat[kPlaneFeatRe][0][0];
    quantise_n(mic_features, kFeatureScale, work.mic, kFeatureValues);
    quantise_n(lpb_features, kFeatureScale, work.lpb, kFeatureValues);

    std::memset(work.refs, 0, sizeof work.refs);
    work.refs[0].data = work.mic;
    work.refs[0].bytes = sizeof work.mic;
    work.refs[1].data = work.lpb;
    work.refs[1].bytes = sizeof work.lpb;
    // The engine gets copies of the states, so nothing it does to its inputs
    // can reach the stream state of a call that then fails.
    std::memcpy(work.h0, state.h0, sizeof work.h0);
    std::memcpy(work.c0, state.c0, sizeof work.c0);
    work.refs[2].data = work.h0;
    work.refs[2].bytes = sizeof work.h0;
    work.refs[3].data = work.c0;
    work.refs[3].bytes = sizeof work.c0;
    NnEngine* engine = state.s_nn_top;
    const NnOutputs* result = engine->ops->nn_forward(engine, state.nn_raw_handle, work.refs);
    // A missing output array is a failed run too: there is nothing to read.
    if (!result || !result->out[0] || !result->out[1] || !result->out[2]) return NetStatus::forward;
    const float* hidden = result->out[0];
    const float* cell = result->out[1];
    const float* logits = result->out[2];

    // From here on the call succeeds and may change the stream state. The
    // counter runs modulo kCallCounterWrap, a multiple of the rescale period,
    // so this never overflows, whatever value it holds.
    const int32_t call_number = state.audio_clac % kCallCounterWrap + 1;
    const float cell_scale = call_number % kRescalePeriod == 0 ? kCellRescale : kCellScale;
    quantise_n(hidden, kHiddenScale, state.h0, kStateValues);
    quantise_n(cell, cell_scale, state.c0, kStateValues);

    float* masks = &aec.mic_feat[kPlaneFeatRe][0][0];
    logistic_n(logits, masks, kFeatureValues);
    aec.postprocess(state.outbuffer, state.weight);

    output_block(state.outbuffer, state.weight, out);

    state.audio_clac = call_number == kCallCounterWrap ? 0 : call_number;
    std::memcpy(state.g_audio_input, work.mic_span, sizeof state.g_audio_input);
    std::memcpy(state.g_audio_lb, work.ref_span, sizeof state.g_audio_lb);
    return NetStatus::ok;
}

}  // namespace vox

namespace {
vox::EchoCanceller g_stream;
}

extern "C" {

VOX_EXPORT int audio_net_aec_open(NnEngine* engine, int32_t host1, int32_t host2, int32_t host3, int32_t host4,
                                  int32_t host5) {
    return g_stream.open(engine, host1, host2, host3, host4, host5);
}

VOX_EXPORT int audio_net_aec_prcess(const int16_t* mic_in, const int16_t* ref_in, int16_t* out) {
    return g_stream.process(mic_in, ref_in, out);
}

VOX_EXPORT int audio_net_aec_close(void) { return g_stream.close(); }

}  // extern "C"
