#include "audio_ns_work.h"

#include <cmath>
#include <cstring>

#include "export.h"
#include "fail_report.h"
#include "nn_tensors.h"
#include "fma_clones.h"
#include "hannwin.h"
#include "lane_select.h"
#ifdef VOX_FAST_MATH
#include "sleef_math.h"
#endif
#include "noise_suppressor.h"
#include "ns_float_start_state.h"
#include "sample_convert.h"

namespace vox::ns {

static_assert(NS_BLOCK_SAMPLES == kBlockSamples, "public block size");
static_assert(NS_DELAY_SAMPLES == kDelaySamples, "public delay");
static_assert(kFeatureValues == 4112, "two planes of 257 x 8");
// No padding, so two snapshots of the same state compare equal byte for byte.
static_assert(sizeof(NsStreamState) == sizeof(NnEngine*) + 2 * sizeof(int32_t) +
                                           sizeof(float) * (2 * kSpanSamples + 2 * kStateValues) +
                                           sizeof(int16_t) * 2 * kStateValues,
              "stream state without padding");

namespace {

// Report places, one per failure.
constexpr int kPlaceNoEngine = 509;
constexpr int kPlaceOpenRaw = 515;
constexpr int kPlaceInitRaw = 522;
constexpr int kPlaceProcessNotOpen = 542;
constexpr int kPlaceForward = 574;
constexpr int kPlaceFloatNotOpen = 658;
constexpr int kPlaceFloatForward = 692;
constexpr int kPlaceCloseNotOpen = 764;

constexpr NetworkReports kReports = {"audio_net_ns_open", kPlaceNoEngine,    kPlaceOpenRaw,
                                     kPlaceInitRaw,       "audio_net_close", kPlaceCloseNotOpen};

// Entry n: the sum of hannwin[n - s]^2 over the frame starts s (multiples of
// 128 up to 896, negative ones included) whose frame covers n, accumulated in
// single precision from the smallest s, then rounded to six decimals.
std::array<float, kSpanSamples> make_weight() {
    std::array<float, kSpanSamples> w{};
    constexpr int kLastStart = kSpanSamples - kFrameSamples;  // 896
    for (int n = 0; n < kSpanSamples; ++n) {
        float sum = 0.0f;
        for (int s = -(kFrameSamples - kHopSamples); s <= kLastStart; s += kHopSamples) {
            if (n < s || n >= s + kFrameSamples) continue;
            const float h = hannwin[n - s];
            sum = sum + h * h;
        }
        // sum * 1e6 is exact in double, so this is the nearest six-place
        // decimal; it is then taken to the nearest float.
        w[n] = static_cast<float>(std::round(static_cast<double>(sum) * 1e6) / 1e6);
    }
    return w;
}

}  // namespace

const std::array<float, kSpanSamples> weight = make_weight();

int16_t blend_sample(float acc, float w, float dry, float r) {
    float wet = w != 0.0f ? acc / w : acc;
    // For a finite wet value both give the same y: wet * 0 adds a zero.
    if (std::isnan(wet) || r == 0.0f) wet = 0.0f;
    // Both products are exact in double, so the one rounding is the sum's.
    const double y = std::fma(static_cast<double>(wet) * 32768.0, static_cast<double>(r),
                              static_cast<double>(1.0f - r) * 32768.0 * static_cast<double>(dry));
    // The clamp is decided on y itself, so only in-range values are narrowed
    // to float (the float of an out-of-range y would decide the same way).
    if (y > 32767.0) return 32767;
    if (y < -32767.0) return -32767;
    return trunc_to_int16(static_cast<float>(y), -32767, 32767);
}

// blend_sample without branches: y is clamped first (NaN to 0), so the value
// narrowed to float and truncated is the same in-range y, or a limit. A NaN
// wet value is taken as 0, and so is every wet value when r is 0.
VOX_FMA_CLONES void blend_block(const float* __restrict acc, const float* __restrict w, const float* __restrict dry,
                                float r, int16_t* __restrict out) {
    const double wet_share = static_cast<double>(r);
    const double dry_scale = static_cast<double>(1.0f - r) * 32768.0;
    const bool wet_used = r != 0.0f;
    for (int n = 0; n < kBlockSamples; ++n) {
        // Divided by 1 where the sum is 0: the same value, without the
        // division by zero a host may trap.
        const float quotient = acc[n] / lane_select(w[n] != 0.0f, w[n], 1.0f);
        const float wet = lane_select(wet_used && quotient == quotient, quotient, 0.0f);
        const double y =
            std::fma(static_cast<double>(wet) * 32768.0, wet_share, dry_scale * static_cast<double>(dry[n]));
        double c = lane_select(y > 32767.0, 32767.0, y);
        c = lane_select(c < -32767.0, -32767.0, c);
        c = lane_select(c == c, c, 0.0);
        out[n] = static_cast<int16_t>(static_cast<int32_t>(static_cast<float>(c)));
    }
}

float logistic(float x) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(expf(-x)))); }

namespace {

// The load-time recurrent states.
void set_start_states(NsStreamState& state) {
    std::memcpy(state.h0, kStartH0, sizeof state.h0);
    std::memcpy(state.c0, kStartC0, sizeof state.c0);
    std::memcpy(state.h0_float, kStartH0Float, sizeof state.h0_float);
    std::memcpy(state.c0_float, kStartC0Float, sizeof state.c0_float);
}

}  // namespace

NoiseSuppressor::NoiseSuppressor() { set_start_states(state); }

void NoiseSuppressor::reset() { reset_keeping_network(state, set_start_states); }

NetStatus NoiseSuppressor::open_status(NnEngine* engine, const int32_t (&values)[5]) {
    return open_network(state.s_nn_top, state.nn_raw_handle, engine, kInputCount, in_cfg, values);
}

NetStatus NoiseSuppressor::close_status() { return close_network(state.s_nn_top, state.nn_raw_handle); }

int NoiseSuppressor::open(NnEngine* engine, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
    return report_open(open_status(engine, {v1, v2, v3, v4, v5}), kReports);
}

int NoiseSuppressor::close() { return report_close(close_status(), kReports); }

int NoiseSuppressor::process(const int16_t* in, int16_t* out, unsigned mix) {
    switch (run_block(Tensors::int16, in, out, mix)) {
        case NetStatus::ok: return 0;
        case NetStatus::not_open: report_failure("audio_net_ns_prcess", kPlaceProcessNotOpen, "not inited"); break;
        default: report_failure("audio_net_ns_prcess", kPlaceForward, "nn_t fail"); break;
    }
    return -1;
}

int NoiseSuppressor::process_float32(const int16_t* in, int16_t* out, unsigned mix) {
    switch (run_block(Tensors::float32, in, out, mix)) {
        case NetStatus::ok: return 0;
        case NetStatus::not_open:
            report_failure("audio_net_ns_prcess_float32", kPlaceFloatNotOpen, "not inited");
            break;
        default: report_failure("audio_net_ns_prcess_float32", kPlaceFloatForward, "nn_t fail"); break;
    }
    return -1;
}

NetStatus NoiseSuppressor::run_block(Tensors tensors, const int16_t* in, int16_t* out, unsigned mix) {
    const bool float_path = tensors == Tensors::float32;
    const bool full_synthesis = synthesis == Synthesis::full;
    const float r = static_cast<float>(mix) / 100.0f;
    Denoise& denoise = work.denoise;
    denoise.reset();
    if (state.nn_raw_handle == 0) return NetStatus::not_open;

    // The whole block is read here, so `out` may be `in`.
    advance_span(state.g_audio_data, in, work.span);
    denoise.preprocess(work.span, full_synthesis ? &work.analysed : nullptr);

    // Features: mask[0] and mask[1] hold copies of the magnitude and phase
    // planes, one after the other.
    const float* features = &denoise.mask[Denoise::kMagnitude][0][0];
    std::memset(work.refs, 0, sizeof work.refs);
    if (float_path) {
        std::memcpy(work.features_float, features, sizeof work.features_float);
        std::memcpy(work.h0_float, state.h0_float, sizeof work.h0_float);
        std::memcpy(work.c0_float, state.c0_float, sizeof work.c0_float);
        work.refs[0].data = work.features_float;
        work.refs[0].bytes = sizeof work.features_float;
        work.refs[1].data = work.h0_float;
        work.refs[1].bytes = sizeof work.h0_float;
        work.refs[2].data = work.c0_float;
        work.refs[2].bytes = sizeof work.c0_float;
    } else {
        quantise_n(features, kFeatureScale, work.features, kFeatureValues);
        std::memcpy(work.h0, state.h0, sizeof work.h0);
        std::memcpy(work.c0, state.c0, sizeof work.c0);
        work.refs[0].data = work.features;
        work.refs[0].bytes = sizeof work.features;
        work.refs[1].data = work.h0;
        work.refs[1].bytes = sizeof work.h0;
        work.refs[2].data = work.c0;
        work.refs[2].bytes = sizeof work.c0;
    }

    NnEngine* engine = state.s_nn_top;
    const NnOutputs* result = engine->ops->nn_forward(engine, state.nn_raw_handle, work.refs);
    if (!result || !result->out[0] || !result->out[1] || !result->out[2]) return NetStatus::forward;
    const float* logits = float_path ? result->out[0] : result->out[2];
    const float* hidden = float_path ? result->out[1] : result->out[0];
    const float* cell = float_path ? result->out[2] : result->out[1];

    // From here on the call succeeds and changes the stream state.
    int32_t counter = state.audio_clac;
    if (float_path) {
        keep_finite_n(hidden, kHiddenLimit, state.h0_float, kStateValues);
        keep_finite_n(cell, kCellLimit, state.c0_float, kStateValues);
    } else {
        const bool rescale = (counter + 1) % kRescalePeriod == 0;
        const float cell_scale = rescale ? kCellRescale : kCellScale;
        quantise_n(hidden, kHiddenScale, state.h0, kStateValues);
        quantise_n(cell, cell_scale, state.c0, kStateValues);
        if (rescale) counter = 0;
    }

    float* magnitude_mask = &denoise.mask[Denoise::kMagnitude][0][0];
    logistic_n(logits, magnitude_mask, kPlaneFloats);
    if (full_synthesis) {
        denoise.postprocess_full(work.analysed, state.outbuffer);
    } else {
        float* phase_multiplier = &denoise.mask[Denoise::kPhase][0][0];
        for (int i = 0; i < kPlaneFloats; ++i) phase_multiplier[i] = 1.0f;
        denoise.postprocess(state.outbuffer);
    }

    blend_block(state.outbuffer, weight.data(), work.span, r, out);

    counter = counter + 1 == kCallCounterWrap ? 0 : counter + 1;
    state.audio_clac = counter;
    std::memcpy(state.g_audio_data, work.span, sizeof state.g_audio_data);
    return NetStatus::ok;
}

}  // namespace vox::ns

namespace {
vox::ns::NoiseSuppressor g_stream;
}

extern "C" {

VOX_EXPORT int audio_net_ns_open(NnEngine* engine, int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5) {
    return g_stream.open(engine, v1, v2, v3, v4, v5);
}

VOX_EXPORT int audio_net_ns_prcess(const int16_t* in, int16_t* out, unsigned mix) {
    return g_stream.process(in, out, mix);
}

VOX_EXPORT int audio_net_ns_prcess_float32(const int16_t* in, int16_t* out, unsigned mix) {
    return g_stream.process_float32(in, out, mix);
}

VOX_EXPORT int audio_net_close(void) { return g_stream.close(); }

}  // extern "C"
