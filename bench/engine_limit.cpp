#include "engine_limit.h"

namespace vox_bench {
namespace {
constexpr int kHidden = 192, kGates = 4 * kHidden, kFrames = 8;
}

EngineLimit::EngineLimit(int input_features, int output_features) {
    // Weights in a trained network's range; the values do not matter to the
    // time, only that none is subnormal.
    for (int layer = 0; layer < 2; ++layer) {
        w_ih_[layer] = RowMajor::Random(kGates, layer == 0 ? input_features : kHidden) * 0.07f;
        w_hh_[layer] = RowMajor::Random(kGates, kHidden) * 0.07f;
        layer_output_[layer] = ColMajor::Random(kHidden, kFrames);
    }
    w_out_ = RowMajor::Random(output_features, kHidden) * 0.07f;
    input_ = RowMajor::Random(input_features, kFrames);
    gates_.resize(kGates, kFrames);
    recurrent_.resize(kGates);
    logits_.resize(output_features, kFrames);
}

void EngineLimit::run() {
    for (int layer = 0; layer < 2; ++layer) {
        if (layer == 0) {
            gates_.noalias() = w_ih_[0] * input_;
        } else {
            gates_.noalias() = w_ih_[1] * layer_output_[0];
        }
        for (int f = 0; f < kFrames; ++f) recurrent_.noalias() = w_hh_[layer] * layer_output_[layer].col(f);
    }
    logits_.noalias() = w_out_ * layer_output_[1];
}

}  // namespace vox_bench
