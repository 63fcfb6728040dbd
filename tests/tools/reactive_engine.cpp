// An engine library for the tests that compare two hosts (voxproc and the
// Python package): its masks follow the signal the library hands it, so any
// difference in what reaches the engine shows in the output. For the noise
// suppressor the mask logits are the features scaled; for the echo canceller
// they are the reference's ("lpb") features scaled, so that the reference's
// conversion shows too. States are returned as zero. One engine object per
// create, so several streams may each have their own.
#include <cstdint>
#include <cstring>

#include "voxproc_engine.h"

namespace {

constexpr int kPlane = 257 * 8;
constexpr int kNsFloatFeatureBytes = 2 * kPlane * 4;

struct ReactiveEngine {
    NnEngine base;
    int32_t inputs = 0;  // 3: noise suppressor, 4: echo canceller
    float logits[3 * kPlane] = {};
    float hidden[384] = {};
    float cell[384] = {};
    NnOutputs outputs = {};
};

ReactiveEngine& self(NnEngine* engine) { return *reinterpret_cast<ReactiveEngine*>(engine); }

int open_raw(NnEngine* engine, int32_t, int32_t input_count, const NnInputConfig*, uint32_t* handle) {
    self(engine).inputs = input_count;
    *handle = 1;
    return 0;
}

int init_raw(NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }

NnOutputs* forward(NnEngine* engine, uint32_t, NnTensorRef* refs) {
    ReactiveEngine& e = self(engine);
    if (e.inputs == 4) {
        const auto* lpb = static_cast<const int16_t*>(refs[1].data);  // 3 planes, 14 fractional bits
        for (int i = 0; i < 3 * kPlane; ++i) e.logits[i] = 4.0f - static_cast<float>(lpb[i]) / 2048.0f;
        e.outputs = {{e.hidden, e.cell, e.logits}};
    } else if (refs[0].bytes == kNsFloatFeatureBytes) {
        const auto* features = static_cast<const float*>(refs[0].data);
        for (int i = 0; i < kPlane; ++i) e.logits[i] = 8.0f * features[i] - 2.0f;
        e.outputs = {{e.logits, e.hidden, e.cell}};
    } else {
        const auto* features = static_cast<const int16_t*>(refs[0].data);  // 13 fractional bits
        for (int i = 0; i < kPlane; ++i) e.logits[i] = static_cast<float>(features[i]) / 1024.0f - 2.0f;
        e.outputs = {{e.hidden, e.cell, e.logits}};
    }
    return &e.outputs;
}

int close_raw(NnEngine*, uint32_t) { return 0; }

const NnEngineOps kOps = {{}, open_raw, init_raw, forward, close_raw};

}  // namespace

extern "C" __attribute__((visibility("default"))) NnEngine* voxproc_engine_create(void) {
    auto* engine = new ReactiveEngine;
    engine->base.ops = &kOps;
    return &engine->base;
}

extern "C" __attribute__((visibility("default"))) void voxproc_engine_destroy(NnEngine* engine) {
    delete reinterpret_cast<ReactiveEngine*>(engine);
}
