#include "nn_tensors.h"

#include <cmath>

#include "fail_report.h"
#include "fma_clones.h"
#include "lane_select.h"
#include "sample_convert.h"
#ifdef VOX_FAST_MATH
#include "sleef_math.h"
#endif

namespace vox {

NetStatus open_network(NnEngine*& engine_slot, uint32_t& handle, NnEngine* engine, int32_t input_count,
                       const NnInputConfig* in_cfg, const int32_t (&host)[5]) {
    if (!engine_usable(engine)) return NetStatus::no_engine;
    NnEngine* const previous_engine = engine_slot;
    engine_slot = engine;
    if (engine->ops->nn_open_raw(engine, host[0], input_count, in_cfg, &handle) != 0) {
        handle = 0;
        engine_slot = previous_engine;
        return NetStatus::open_raw;
    }
    if (engine->ops->nn_init_raw(engine, handle, host[1], host[2], host[3], host[4], 1) != 0) {
        // The network nn_open_raw made is the engine's to release: left
        // open, every failed init would hold one of its networks for good.
        engine->ops->nn_close_raw(engine, handle);
        handle = 0;
        engine_slot = previous_engine;
        return NetStatus::init_raw;
    }
    return NetStatus::ok;
}

NetStatus close_network(NnEngine* engine, uint32_t& handle) {
    if (handle == 0) return NetStatus::not_open;
    engine->ops->nn_close_raw(engine, handle);
    handle = 0;
    return NetStatus::ok;
}

int report_open(NetStatus status, const NetworkReports& reports) {
    switch (status) {
        case NetStatus::ok: return 0;
        case NetStatus::no_engine: report_failure(reports.open_function, reports.no_engine, "nn_lib not inited"); break;
        case NetStatus::open_raw: report_failure(reports.open_function, reports.open_raw, "nn_raw_init failed"); break;
        default: report_failure(reports.open_function, reports.init_raw, "nn_raw_init failed"); break;
    }
    return -1;
}

int report_close(NetStatus status, const NetworkReports& reports) {
    if (status == NetStatus::ok) return 0;
    report_failure(reports.close_function, reports.close_not_open, "not inited");
    return -1;
}

VOX_FMA_CLONES void quantise_n(const float* __restrict values, float scale, int16_t* __restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = round_to_int16(values[i] * scale);
}

void keep_finite_n(const float* values, float limit, float* out, int n) {
    constexpr float kLargest = __FLT_MAX__;
    for (int i = 0; i < n; ++i) {
        const float v = values[i];
        float kept = lane_select(v > kLargest, limit, v);
        kept = lane_select(kept < -kLargest, -limit, kept);
        out[i] = lane_select(kept == kept, kept, 0.0f);
    }
}

VOX_FMA_CLONES void logistic_n(const float* logits, float* mask, int n) {
    // The C-library calls first, then the double-precision rest in one
    // vectorised pass. Beyond the largest float whose exponential is finite
    // expf gives +inf (and the mask 0): taken as such, without the overflow
    // a host may trap.
    constexpr float kLastFiniteExponent = 0x1.62e42ep6f;  // 88.7228317
    constexpr float kInf = __builtin_huge_valf();
#ifndef VOX_FAST_MATH
    for (int i = 0; i < n; ++i) mask[i] = -logits[i] > kLastFiniteExponent ? kInf : expf(-logits[i]);
#else
    // SLEEF's expf a vector at a time, in chunks through a local buffer, so
    // that `mask` may still be `logits`.
    constexpr int kChunk = 64;
    for (int at = 0; at < n; at += kChunk) {
        const int count = n - at < kChunk ? n - at : kChunk;
        float e[kChunk];
        for (int i = 0; i < count; ++i)
            e[i] = lane_select(-logits[at + i] > kLastFiniteExponent, 0.0f, -logits[at + i]);
        fast::expf_n(e, e, count);
        for (int i = 0; i < count; ++i) mask[at + i] = lane_select(-logits[at + i] > kLastFiniteExponent, kInf, e[i]);
    }
#endif
    for (int i = 0; i < n; ++i) mask[i] = static_cast<float>(1.0 / (1.0 + static_cast<double>(mask[i])));
}

}  // namespace vox
