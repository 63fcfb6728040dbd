// An inference engine that returns fixed outputs at once, so that a benchmark
// of a network library times the library alone. The outputs are varied values
// in the ranges a trained network gives (logits of both signs, states within
// the int16 range once scaled), the same on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nn_engine.h"

namespace vox_bench {

class FixedEngine {
public:
    // Output sizes in the order the library reads them: for the noise
    // suppressor's 16-bit path {384, 384, 2056}; for its float path (told
    // apart by the 16448-byte feature tensor) the same arrays are returned as
    // {logits, hidden, cell}; for the echo canceller {384, 384, 6168}.
    explicit FixedEngine(size_t logit_count);

    NnEngine* engine() { return &core_.base; }
    // Arrays in the 16-bit order (hidden, cell, logits).
    const float* hidden() const { return hidden_.data(); }
    const float* cell() const { return cell_.data(); }
    const float* logits() const { return logits_.data(); }
    size_t forward_calls() const { return forward_calls_; }

private:
    struct Core {
        NnEngine base;
        FixedEngine* self;
    };
    static int open_raw(NnEngine*, int32_t, int32_t, const NnInputConfig*, uint32_t* handle);
    static int init_raw(NnEngine*, uint32_t, int32_t, int32_t, int32_t, int32_t, int32_t);
    static NnOutputs* forward(NnEngine* engine, uint32_t, NnTensorRef* refs);
    static int close_raw(NnEngine*, uint32_t);

    NnEngineOps ops_{};
    Core core_{};
    std::vector<float> hidden_, cell_, logits_;
    NnOutputs outputs_{};        // hidden, cell, logits
    NnOutputs float_outputs_{};  // logits, hidden, cell
    size_t forward_calls_ = 0;
};

}  // namespace vox_bench
