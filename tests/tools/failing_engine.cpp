// An engine library for voxproc's tests whose nn_forward fails on the call
// numbered by the second host value (1-based; 0: never), so that a run fails
// in the middle of a file. Its outputs are zero logits and zero states, sized
// for either network. It exports no destroy function: the engine is static.
#include <cstdint>

#include "engine_adapter.h"
#include "voxproc_engine.h"

namespace {

class FailingEngine : public vox_test::EngineAdapter {
protected:
    int open_raw(NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle) override {
        *handle = 1;
        return 0;
    }

    int init_raw(NnEngine*, uint32_t, int32_t fail_at, int32_t, int32_t, int32_t, int32_t) override {
        fail_at_ = fail_at;
        forward_calls_ = 0;
        return 0;
    }

    NnOutputs* forward(NnEngine*, uint32_t, NnTensorRef*) override {
        if (++forward_calls_ == fail_at_) return nullptr;
        // Entry order differs between the paths; all three arrays are big
        // enough for either role.
        outputs_ = {{logits_, logits_, logits_}};
        return &outputs_;
    }

    int close_raw(NnEngine*, uint32_t) override { return 0; }

private:
    int32_t fail_at_ = 0;
    int32_t forward_calls_ = 0;
    float logits_[3 * 257 * 8] = {};
    NnOutputs outputs_ = {};
};

FailingEngine g_engine;

}  // namespace

extern "C" __attribute__((visibility("default"))) NnEngine* voxproc_engine_create(void) { return g_engine.engine(); }
