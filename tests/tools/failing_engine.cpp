// An engine library for voxproc's tests whose nn_forward fails on the call
// numbered by the second host value (1-based; 0: never), so that a run fails
// in the middle of a file. Its outputs are zero logits and zero states, sized
// for either network. It exports no destroy function: the engine is static.
#include <cstdint>

#include "voxproc_engine.h"

namespace {

struct FailingEngine {
    NnEngine base;
    uint32_t handle;
    int32_t fail_at;
    int32_t forward_calls;
    float logits[3 * 257 * 8];
    float hidden[384];
    float cell[384];
    NnOutputs outputs;
};

FailingEngine g_engine;

int open_raw(NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle) {
    g_engine.handle = 1;
    *handle = g_engine.handle;
    return 0;
}

int init_raw(NnEngine*, uint32_t, int32_t fail_at, int32_t, int32_t, int32_t, int32_t) {
    g_engine.fail_at = fail_at;
    g_engine.forward_calls = 0;
    return 0;
}

NnOutputs* forward(NnEngine*, uint32_t, NnTensorRef*) {
    if (++g_engine.forward_calls == g_engine.fail_at) return nullptr;
    // Entry order differs between the paths; all three arrays are big enough
    // for either role.
    g_engine.outputs = {{g_engine.logits, g_engine.logits, g_engine.logits}};
    return &g_engine.outputs;
}

int close_raw(NnEngine*, uint32_t) { return 0; }

const NnEngineOps kOps = {{}, open_raw, init_raw, forward, close_raw};

}  // namespace

extern "C" __attribute__((visibility("default"))) NnEngine* voxproc_engine_create(void) {
    g_engine.base.ops = &kOps;
    return &g_engine.base;
}
