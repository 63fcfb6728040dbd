/*
 * Fills three output arrays with random values once, in the constructor, and answers each forward
 * call with pointers to them, in one of two orders. The constructor also wires the callbacks into
 * the function table; forward finds the object again through the core's self pointer. Since table,
 * core and outputs refer to the object's own members, it must not be copied or moved.
 */
#include "fixed_engine.h"
#include "nn_contract.h"

#include "test_signal.h"

namespace vox_bench {

FixedEngine::FixedEngine(size_t logit_count) : hidden_(384), cell_(384), logits_(logit_count) {
    vox_test::Lcg rng(77);
    for (float& v : hidden_) v = static_cast<float>(0.95 * rng.uniform());
    for (float& v : cell_) v = static_cast<float>(3.0 * rng.uniform());
    for (float& v : logits_) v = static_cast<float>(5.0 * rng.uniform() + 1.0);
    ops_.nn_open_raw = open_raw;
    ops_.nn_init_raw = init_raw;
    ops_.nn_forward = forward;
    ops_.nn_close_raw = close_raw;
    core_.base.ops = &ops_;
    core_.self = this;
    outputs_.out[0] = hidden_.data();
    outputs_.out[1] = cell_.data();
    outputs_.out[2] = logits_.data();
    float_outputs_.out[0] = logits_.data();
    float_outputs_.out[1] = hidden_.data();
    float_outputs_.out[2] = cell_.data();
}

int FixedEngine::open_raw(NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle) {
    *handle = 1;
    return 0;
}

int FixedEngine::init_raw(NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { return 0; }

NnOutputs* FixedEngine::forward(NnEngine* engine, uint32_t, NnTensorRef* refs) {
    // The cast holds because base is the first member of Core.
    FixedEngine* self = reinterpret_cast<Core*>(engine)->self;
    ++self->forward_calls_;
    // The noise suppressor's float path hands over float features.
    return refs[0].bytes == vox::contract::kNsFeatureBytesFloat32 ? &self->float_outputs_ : &self->outputs_;
}

int FixedEngine::close_raw(NnEngine*, uint32_t) { return 0; }

}  // namespace vox_bench
