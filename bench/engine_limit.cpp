// One copy of the engine's limit (engine_limit.h), for the instruction set
// VOX_KERNEL_ISA; built like engine/mask_kernels.cpp.
#include "engine_limit.h"

#include <Eigen/Core>

namespace vox_bench {
namespace VOX_KERNEL_NAMESPACE {
namespace {

constexpr int kHidden = 192, kGates = 4 * kHidden, kFrames = 8;

class EngineLimit {
public:
    EngineLimit(int input_features, int output_features) {
        // Weights in a trained network's range; the values do not matter to
        // the time, only that none is subnormal.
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

    void run() {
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

    float checksum() const { return logits_(0, 0); }

private:
    using RowMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using ColMajor = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>;
    RowMajor w_ih_[2], w_hh_[2], w_out_;
    RowMajor input_;            // [F x 8], as the engine's first layer reads it
    ColMajor layer_output_[2];  // [192 x 8]
    RowMajor gates_;            // [768 x 8]
    Eigen::VectorXf recurrent_;
    RowMajor logits_;  // [O x 8]
};

void* create(int input_features, int output_features) { return new EngineLimit(input_features, output_features); }
void run(void* limit) { static_cast<EngineLimit*>(limit)->run(); }
float checksum(const void* limit) { return static_cast<const EngineLimit*>(limit)->checksum(); }
void destroy(void* limit) { delete static_cast<EngineLimit*>(limit); }

}  // namespace

extern const EngineLimitKernels limit;
const EngineLimitKernels limit = {VOX_KERNEL_ISA, create, run, checksum, destroy};

}  // namespace VOX_KERNEL_NAMESPACE
}  // namespace vox_bench
